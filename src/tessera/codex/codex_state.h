// The Codex module's part of the program's state: the flag of a running command-line installation. The
// configuration-operation lock its commands hold is shared with update (command::SharedState).
#pragma once

#include <atomic>

namespace tessera::codex {

struct CodexState {
  std::atomic<bool> installing{false};
};

}  // namespace tessera::codex
