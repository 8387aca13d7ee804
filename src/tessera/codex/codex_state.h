// The Codex module's part of the program's state: the configuration-operation lock, held by every command
// that reads or writes Codex's files, and the flag of a running command-line installation.
#pragma once

#include <atomic>
#include <variant>

#include "tessera/codex/codex_messages.h"
#include "tessera/util/guarded.h"

namespace tessera::codex {

struct CodexState {
  util::Guarded<std::monostate> config_lock;
  std::atomic<bool> installing{false};
};

}  // namespace tessera::codex
