// The account module's part of the program's state: the session with its account generation, and the
// refresh lock. Only the account module reads or writes it; other modules use the functions of auth.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "tessera/auth/auth_messages.h"
#include "tessera/util/guarded.h"
#include "tessera/util/result.h"

namespace tessera::auth {

struct SessionState {
  std::string proxy;                        // trimmed proxy text of the current sign-in
  std::optional<std::string> access_token;  // none = signed out
  std::optional<std::string> refresh_token;
  std::optional<std::string> temp_token;                    // pending second factor
  std::unordered_map<std::int64_t, std::string> key_cache;  // key id -> key text
  std::uint64_t expires_at = 0;                             // Unix seconds; 0 = unknown
  std::uint64_t generation = 0;                             // never goes down
  bool remembered = false;
};

using SessionSlot = util::Guarded<SessionState>;

// Told that the session of `ended_generation` has ended (sign-in, sign-out, a lost sign-in), after the
// session lock was released. A failure's text becomes the answer of the command that ended the session.
using AccountEndHook = std::function<util::Status(std::uint64_t ended_generation)>;

// How the last token refresh that went as far as the relay ended, for the callers that waited for it.
struct RefreshAttempt {
  std::uint64_t number = 0;      // attempts count from 1; 0 = none yet
  std::uint64_t generation = 0;  // the account it refreshed
  std::string used_token;        // the access token it was to replace
  // What the attempt answered when the session kept `used_token`; none when the session took new tokens.
  std::optional<std::string> failure;
};

struct AuthState {
  // Starts empty: no tokens, generation 0, not remembered.
  std::unique_ptr<SessionSlot> session = std::make_unique<SessionSlot>();
  util::TaskLock refresh_lock;
  // The refresh attempts ended so far: read without any lock by a caller before it waits for the refresh
  // lock, written with it held.
  std::atomic<std::uint64_t> refresh_attempts_ended{0};
  // Read and written only with the refresh lock held.
  RefreshAttempt last_refresh;
  // Set once, before the first command runs, by whoever holds what must end with an account (the web
  // window); none = nothing to tell.
  AccountEndHook on_account_end;
};

}  // namespace tessera::auth
