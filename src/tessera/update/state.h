// The self-update module's part of the program's state: the update found by the last check, the lock of
// the update operations and the flag of a running installation.
#pragma once

#include <atomic>
#include <memory>

#include "tessera/util/guarded.h"

namespace tessera::update {

inline constexpr const char* kPendingUpdateBusy = "更新操作繁忙";

// Defined in update_check.h.
struct PendingUpdate;

struct UpdateState {
  Guarded<std::shared_ptr<PendingUpdate>> pending_update;
  TaskLock update_lock;
  std::atomic<bool> updating{false};
};

}  // namespace tessera::update
