// The relay, the shop and the forum on loopback (FakeSites), reached through the built-in https origins,
// with a signed-in relay account whose access token the exchanges use.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/fake_relay_auth.h"
#include "support/fake_sites.h"
#include "tessera/build_config.h"
#include "tessera/net/url.h"

namespace tessera::testing {

class SignOnTest : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;

  SignOnTest();

  // Signs in through the relay's own endpoint and answers the access token.
  std::string sign_in(const std::string& email, const std::string& password);
  static net::Url url(const std::string& text);

  const std::string relay_origin = std::string("https://") + build::kRelayHost;
  const std::string shop_origin = std::string("https://") + build::kShopHost;
  const std::string forum_origin = std::string("https://") + build::kForumHost;

  FakeAccounts accounts;
  FakeSites sites{accounts};
  std::int64_t alice = 0;
  std::string token;
};

// The requests a fake saw for one host, method and path.
std::vector<RecordedRequest> requests_to(const FakeServer& server, const std::string& host, const std::string& method,
                                         const std::string& path);

}  // namespace tessera::testing
