// Helpers shared by the account module's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessera/auth/auth.h"

namespace tessera::auth::detail {

inline constexpr const char* kSignInLost = "登录已失效，请重新登录";
inline constexpr const char* kAccountSwitched = "账号已切换，请重新操作";
inline constexpr const char* kNotSignedIn = "请先登录青禾云栈账号";

// Seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
inline std::uint64_t now_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// A JSON member, or null when the value is no object or lacks it.
const Json& member(const Json& object, const char* key);
// What of a relay value goes into a page's record: a text, a number, a boolean or null as it is; an
// array or an object becomes null (the page reads no structure there).
Json scalar_member(const Json& object, const char* key);

// What the account reset of sign-in and sign-out leaves to do after the session lock is released.
struct AccountReset {
  std::optional<std::string> old_refresh_token;
  std::string old_proxy;
  std::uint64_t old_generation = 0;  // the generation before the reset raised it
  ForgetOutcome forget;
};

// Tells the account-end hook, if any, that the session of `ended_generation` ended. Called without the
// session lock.
util::Status end_account(AuthState& state, std::uint64_t ended_generation);

// Under the session lock: takes the refresh token out, raises the generation, clears the session and
// forgets the remembered sign-in.
util::Result<AccountReset> reset_account(AuthState& state);

}  // namespace tessera::auth::detail
