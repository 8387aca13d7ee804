// What the account module's files share and other modules do not use (they use auth.h): the end of a
// session, the remembered sign-in, reading the relay's sign-in answers, the token refresh itself and the
// resume; and, in `detail`, the helpers of the module's files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessera/auth/auth.h"
#include "tessera/auth/auth_messages.h"
#include "tessera/auth/session_store.h"
#include "tessera/net/relay.h"

namespace tessera::auth {

// An access token expiring within this many seconds is refreshed before use.
inline constexpr std::uint64_t kRefreshMarginSecs = 60;
// Longest token text accepted from the relay, in bytes.
inline constexpr std::size_t kMaxTokenTextBytes = 32768;

// ---- The end of a session and the remembered sign-in ----

// Ends the session if it is still the one of generation `expected`: raises the generation, clears the
// tokens, forgets the remembered sign-in and tells the account-end hook. The refresh token is dropped, not
// revoked (the relay already declared the sign-in lost).
util::Status invalidate_session(AuthState& state, std::uint64_t expected);

struct ForgetOutcome {
  enum class Kind { Cleared, Warning, Error };
  Kind kind = Kind::Cleared;
  std::string message;  // the warning or error text
};

// Clears the remembered sign-in of this profile and relay. Called under the session lock.
ForgetOutcome forget_remembered_login();

struct RememberOutcome {
  bool remembered = false;
  std::optional<std::string> warning;
};

// Offers a sign-in to the remembered-sign-in store. Never fails: a failure becomes the warning. Called
// under the session lock.
RememberOutcome remember_login(const SavedSession& session, bool remember);

// Asks the relay, best effort, to revoke a refresh token; every failure and the answer are ignored. The
// answer is read under a small cap and a 2 s time-out.
void revoke_refresh_token(const std::optional<std::string>& token, const net::ProxySetting& proxy);

// ---- Reading the relay's sign-in answers ----

// The text of a token value: a JSON string of 1 to 32,768 bytes without control characters.
std::optional<std::string> token_text(const Json& value);

// The page's account object {"id","username","email","balance","status"}, copied from the relay's user
// object (null for what is missing).
Json account_summary(const Json& user);

// As `account_summary`, after checking that the user has a positive 64-bit "id" and a text "email".
util::Result<Json> checked_account(const Json& user);

// The session record of a token answer: tokens, expiry counted from now, the trimmed proxy text and the
// relay origin.
util::Result<SavedSession> parse_token_response(const Json& answer, const net::ProxySetting& proxy);

// Checks a sign-in answer and writes it into the session if the generation is still `expected`.
// Answers the signed-in LoginOutcome.
util::Result<Json> commit_login(AuthState& state, std::uint64_t expected, const Json& answer,
                                const net::ProxySetting& proxy, bool remember);

// ---- Token refresh ----

// The single-flight token refresh: waits for the refresh lock and, unless another caller has already
// replaced `used_token` or failed to while this one waited (its failure is then this one's answer), asks
// the relay for new tokens. The caller must not hold the refresh lock.
util::Result<RefreshResult> refresh_session(AuthState& state, const net::ProxySetting& proxy,
                                            const std::string& used_token, std::uint64_t generation);

// The relay exchange that turns the record's refresh token into new tokens, through `proxy`.
util::Result<SavedSession, net::ServiceError> request_token_refresh(const SavedSession& record,
                                                                    const net::ProxySetting& proxy);

// ---- Resume ----

// Brings back a live or remembered sign-in; answers the ResumeOutcome object.
util::Result<Json> resume_session(AuthState& state, const std::optional<net::ProxySetting>& proxy);

}  // namespace tessera::auth

namespace tessera::auth::detail {

// A JSON member, or null when the value is no object or lacks it.
const Json& member(const Json& object, const char* key);
// What of a relay value goes into a page's record: a text, a number, a boolean or null as it is; an
// array or an object becomes null (the page reads no structure there).
Json scalar_member(const Json& object, const char* key);

// Writes a sign-in's record (tokens, expiry, proxy text) into the session, remembered or not. Called under
// the session lock.
void set_session(SessionState& session, const SavedSession& record, bool remembered);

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
// forgets the remembered sign-in. When the session holds no refresh token (after a resume that could not
// reach the relay, or at a start without a resume) the remembered sign-in's is taken in its place, so that
// no token forgotten here stays live at the relay.
util::Result<AccountReset> reset_account(AuthState& state);

}  // namespace tessera::auth::detail
