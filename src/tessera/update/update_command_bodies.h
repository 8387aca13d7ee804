// The self-update commands `tessera_check_update` and `tessera_install_update`: their bodies.
// The module's own: the command table reaches the bodies through command_entries() (update_commands.h).
#pragma once

#include "tessera/command/command.h"

namespace tessera::update {

command::CommandResult run_check_update(const command::CommandContext& ctx, const command::ProxyArgs& args);
command::CommandResult run_install_update(const command::CommandContext& ctx, const command::ProxyArgs& args);

}  // namespace tessera::update
