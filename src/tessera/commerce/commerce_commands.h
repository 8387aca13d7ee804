// The web-window command `tessera_commerce`, as the command table takes it. Its argument record and body
// are the module's own (commerce_command_bodies.h).
#pragma once

#include <span>

#include "tessera/command/command.h"

namespace tessera::commerce {

std::span<const command::CommandEntry> command_entries();

}  // namespace tessera::commerce
