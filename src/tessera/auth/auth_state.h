// The account module's part of the program's state: the session with its account generation, and the
// refresh lock. Only the account module reads or writes it; other modules use the functions of auth.h.
#pragma once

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

struct AuthState {
  // Starts empty: no tokens, generation 0, not remembered.
  std::unique_ptr<SessionSlot> session = std::make_unique<SessionSlot>();
  util::TaskLock refresh_lock;
  // Set once, before the first command runs, by whoever holds what must end with an account (the web
  // window); none = nothing to tell.
  AccountEndHook on_account_end;
};

}  // namespace tessera::auth
