// Helpers shared by the account module's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessera/auth/auth.h"
#include "tessera/auth/auth_messages.h"

namespace tessera::auth::detail {

// A JSON member, or null when the value is no object or lacks it.
const Json& member(const Json& object, const char* key);
// What of a relay value goes into a page's record: a text, a number, a boolean or null as it is; an
// array or an object becomes null (the page reads no structure there).
Json scalar_member(const Json& object, const char* key);

// What the account reset of sign-in and sign-out leaves to do after the session lock is released.
struct AccountReset {
  std::optional<std::string> old_refresh_token;
  net::ProxySetting old_proxy;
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
