// A relay account on the fake relay, a private home folder and a fresh application state, for the
// account module's integration tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/fake_relay.h"
#include "support/fake_relay_auth.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "tessera/app/app_state.h"
#include "tessera/auth/account_operations.h"
#include "tessera/auth/internal.h"

namespace tessera::testing {

using auth::Json;

inline constexpr const char* kEmail = "alice@example.com";
inline constexpr const char* kPassword = "correct horse";

class AuthTest : public ::testing::Test {
 protected:
  AuthTest() : home_env_("HOME", home_.path().string()) {
    accounts_.install(relay_);
    alice_ = accounts_.add_user(kEmail, kPassword);
  }

  // Signs in as alice (not remembered unless asked); fails the test when the sign-in fails.
  Json sign_in(bool remember = false, const std::string& proxy = "") {
    auto answer = auth::login(state_, kEmail, kPassword, net::ProxySetting(proxy), remember);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : Json();
  }

  // A copy of the session as it stands.
  auth::SessionState session() {
    auto s = state_.session->lock();
    return s ? **s : auth::SessionState{};
  }

  template <class F>
  void edit_session(F edit) {
    auto s = state_.session->lock();
    edit(**s);
  }

  // The message of a failed result, or a marker when it succeeded.
  template <class R>
  static std::string message_of(const R& result) {
    return result ? std::string("<success>") : result.error();
  }

  TempDir home_;
  ScopedEnv home_env_;
  FakeAccounts accounts_;  // outlives the server that calls into it
  FakeRelay relay_;
  // The program's whole state, so that the end of an account reaches the web window as it does in the
  // program; the account module's part is what the tests call with.
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  app::AppState whole_{app_};
  auth::AuthState& state_ = whole_.auth;
  std::int64_t alice_ = 0;
};

}  // namespace tessera::testing
