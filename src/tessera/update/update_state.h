// The self-update module's part of the program's state: the update found by the last check, the lock of
// the update operations, the flag of a running installation, and what a handed-over installation keeps.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <variant>

#include "tessera/update/update_messages.h"
#include "tessera/util/guarded.h"

namespace tessera::update {

// Defined in update_check.h.
struct PendingUpdate;

// The locks an installation holds once it has handed the package over: kept in the state, which lives as
// long as the process, so that nothing (a check, an installation, a token refresh, an apply or restore
// writing Codex's files) starts between the hand-over and the process's end.
struct HandedOver {
  util::TaskLock::Hold operation;                     // the update-operation lock
  util::TaskLock::Hold refresh;                       // the refresh lock
  util::Guarded<std::monostate>::Lock configuration;  // the configuration-operation lock
};

struct UpdateState {
  util::Guarded<std::shared_ptr<PendingUpdate>> pending_update;
  util::TaskLock update_lock;
  std::atomic<bool> updating{false};
  // Set once, by the installation that handed over (it holds the update-operation lock while it does).
  // Declared after the lock it holds, so that a state that is torn down (only tests do) releases it first.
  std::optional<HandedOver> handed_over;
};

}  // namespace tessera::update
