// The relay account as other modules use it: the account generation, authorised requests with
// single-flight token refresh, the key list's keys, the session's snapshot and pins, and what an update
// needs before it replaces the program. The rest of the account (sign-in, refresh, resume, the remembered
// sign-in) is the module's own: internal.h.
//
// Every operation here blocks its calling worker thread across network waits. The session lock is never
// held across one; the refresh lock is (see `refresh_session` in internal.h). Lock order: refresh lock, session lock,
// remembered-sign-in store lock; the account-end hook (which closes the web window) runs only after the
// session lock has been released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessera/auth/auth_state.h"
#include "tessera/net/relay.h"
#include "tessera/util/result.h"

namespace tessera::auth {

using Json = nlohmann::ordered_json;

// ---- Account generation ----

// Fails kAccountSwitched when the session's generation is no longer `expected`.
util::Status check_session_generation(AuthState& state, std::uint64_t expected);

// ---- Authorised requests and token refresh ----

struct AuthorizedAnswer {
  Json value;
  std::uint64_t generation = 0;  // the account generation the answer was obtained under
};

// A relay call for the signed-in account: refreshes an expiring token first, and once more (with one
// retry) when the relay says the sign-in is lost; ends the session when the retry is refused too.
util::Result<AuthorizedAnswer> authorized_request(AuthState& state, std::string_view method, std::string_view path,
                                                  const std::optional<Json>& body, const net::ProxySetting& proxy,
                                                  std::optional<std::uint64_t> expected_generation = {});

struct RefreshResult {
  std::string access_token;
  std::uint64_t generation = 0;
};

// The session's access token, refreshed first through refresh_session when it expires within a minute. Fails when the
// session lock is broken, nobody is signed in, the account generation is not `expected_generation` (when given) or the
// refresh fails.
util::Result<RefreshResult> fresh_access_token(AuthState& state, const net::ProxySetting& proxy,
                                               std::optional<std::uint64_t> expected_generation = {});

// ---- The key list's keys, for other modules ----

// A key as the last key list delivered it, with the account generation that list belongs to.
struct SelectedKey {
  std::string text;
  std::uint64_t generation = 0;
};

enum class KeyError {
  SessionUnavailable,  // the session lock is broken
  NotSignedIn,
  NotListed,  // no active key of that id in the last key list
  Changed,    // the account or the key list changed since the key was read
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

}  // namespace tessera::auth
