// The relay account: the in-memory session with its account generation, sign-in, authorised requests
// with single-flight token refresh, the remembered sign-in and its resume, sign-out with revocation.
//
// Every operation here blocks its calling worker thread across network waits. The session lock is never
// held across one; the refresh lock is (see `refresh_session`). Lock order: refresh lock, session lock,
// remembered-sign-in store lock; the account-end hook (which closes the web window) runs only after the
// session lock has been released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessera/auth/session_store.h"
#include "tessera/auth/auth_state.h"
#include "tessera/net/relay.h"
#include "tessera/util/result.h"

namespace tessera::auth {

using Json = nlohmann::ordered_json;

// An access token expiring within this many seconds is refreshed before use.
inline constexpr std::uint64_t kRefreshMarginSecs = 60;
// Longest token text accepted from the relay, in bytes.
inline constexpr std::size_t kMaxTokenTextBytes = 32768;

// ---- Account generation and the end of a session ----

// Fails kAccountSwitched when the session's generation is no longer `expected`.
util::Status check_session_generation(AuthState& state, std::uint64_t expected);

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

// ---- Authorised requests and token refresh ----

struct AuthorizedAnswer {
  Json value;
  std::uint64_t generation = 0;  // the account generation the answer was obtained under
};

// A relay call for the signed-in account: refreshes an expiring token first, and once more (with one
// retry) when the relay says the sign-in is lost; ends the session when the retry is refused too.
util::Result<AuthorizedAnswer> authorized_request(AuthState& state, std::string_view method,
                                            std::string_view path, const std::optional<Json>& body,
                                            const net::ProxySetting& proxy,
                                            std::optional<std::uint64_t> expected_generation = {});

struct RefreshResult {
  std::string access_token;
  std::uint64_t generation = 0;
};

// The single-flight token refresh: waits for the refresh lock and, unless another caller has already
// replaced `used_token`, asks the relay for new tokens. The caller must not hold the refresh lock.
util::Result<RefreshResult> refresh_session(AuthState& state, const net::ProxySetting& proxy,
                                      const std::string& used_token, std::uint64_t generation);

// The session's access token, refreshed first through refresh_session when it expires within
// kRefreshMarginSecs. Fails when the session lock is broken, nobody is signed in, the account generation
// is not `expected_generation` (when given) or the refresh fails.
util::Result<RefreshResult> fresh_access_token(AuthState& state, const net::ProxySetting& proxy,
                                         std::optional<std::uint64_t> expected_generation = {});

// The relay exchange that turns the record's refresh token into new tokens, through `proxy`.
util::Result<SavedSession, net::ServiceError> request_token_refresh(const SavedSession& record,
                                                              const net::ProxySetting& proxy);

// ---- The key list's keys, for other modules ----

// A key as the last key list delivered it, with the account generation that list belongs to.
struct SelectedKey {
  std::string text;
  std::uint64_t generation = 0;
};

enum class KeyError {
  SessionUnavailable,  // the session lock is broken
  NotSignedIn,
  NotListed,           // no active key of that id in the last key list
  Changed,             // the account or the key list changed since the key was read
};

// The key `key_id` of the last key list (active keys only).
util::Result<SelectedKey, KeyError> selected_key(AuthState& state, std::int64_t key_id);

// Holds the session lock while alive: no sign-in, sign-out, refresh, resume or key list lands meanwhile.
class SessionPin {
 public:
  explicit SessionPin(SessionSlot::Lock lock) : lock_(std::move(lock)) {}

 private:
  SessionSlot::Lock lock_;
};

// Pins the session while `key` is still the key `key_id` of its account generation; Changed otherwise.
util::Result<SessionPin, KeyError> pin_selected_key(AuthState& state, std::int64_t key_id, const SelectedKey& key);

// ---- Before the program is replaced by an update ----

// The refresh lock, tried without waiting: none while a token refresh or a resume runs. While the hold
// lives, neither can start.
std::optional<util::TaskLock::Hold> try_hold_refresh_lock(AuthState& state);

// Ends the session's in-memory access: raises the generation, drops the access and second-factor tokens
// and empties the key cache. The refresh token, the expiry, the proxy text, the remembered flag and the
// remembered sign-in on disk stay, so that a resume can bring the sign-in back. Nobody is told (the
// caller closes the web window itself). Fails kSessionUnavailable when the session lock is broken.
util::Status end_session_access(AuthState& state);

// ---- The session as other modules see it ----

// The access token and the account generation, copied under one hold of the session lock.
struct SessionSnapshot {
  std::optional<std::string> access_token;
  std::uint64_t generation = 0;
};

// Fails kSessionUnavailable when the session lock is broken.
util::Result<SessionSnapshot> session_snapshot(AuthState& state);

enum class PinError {
  SessionUnavailable,  // the session lock is broken
  Changed,             // another generation, or another (or no) access token, than the snapshot's
};

// Pins the session while its generation and access token are still those of `snapshot`.
util::Result<SessionPin, PinError> pin_session(AuthState& state, const SessionSnapshot& snapshot);

// ---- Resume ----

// Brings back a live or remembered sign-in; answers the ResumeOutcome object.
util::Result<Json> resume_session(AuthState& state, const std::optional<net::ProxySetting>& proxy);

}  // namespace tessera::auth
