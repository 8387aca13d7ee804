// The self-update commands `tessera_check_update` and `tessera_install_update`: their bodies and entries.
#pragma once

#include <span>

#include "tessera/command/command.h"

namespace tessera::update {

command::CommandResult run_check_update(const command::CommandContext& ctx, const command::ProxyArgs& args);
command::CommandResult run_install_update(const command::CommandContext& ctx, const command::ProxyArgs& args);

std::span<const command::CommandEntry> command_entries();

}  // namespace tessera::update
