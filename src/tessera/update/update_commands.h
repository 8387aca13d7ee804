// The self-update commands `tessera_check_update` and `tessera_install_update`, as the command table takes
// them. Their bodies are the module's own (update_command_bodies.h).
#pragma once

#include <span>

#include "tessera/command/command.h"

namespace tessera::update {

std::span<const command::CommandEntry> command_entries();

}  // namespace tessera::update
