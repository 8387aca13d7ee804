// The part of the program's state that modules share which do not use each other: it lives in this layer,
// the lowest both can reach, and app/ adds it to the registry like a module's part.
#pragma once

#include <variant>

#include "tessera/util/guarded.h"

namespace tessera::command {

struct SharedState {
  // The configuration-operation lock: held by every Codex command that reads or writes Codex's files, and
  // by an update installation from just before its hand-over to the end of the process, so that no apply
  // or restore writes those files in between.
  util::Guarded<std::monostate> config_lock;
};

}  // namespace tessera::command
