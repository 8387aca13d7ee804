// The Codex module's part of the program's state: the configuration-operation lock, held by every command
// that reads or writes Codex's files, and the flag of a running command-line installation.
#pragma once

#include <atomic>
#include <variant>

#include "tessera/util/guarded.h"

namespace tessera::codex {

// The message of a configuration lock found broken.
inline constexpr const char* kConfigBusy = "配置操作繁忙";

struct CodexState {
  util::Guarded<std::monostate> config_lock;
  std::atomic<bool> installing{false};
};

}  // namespace tessera::codex
