// The self-update commands `tessera_check_update` and `tessera_install_update`: their entries.
#pragma once

#include <span>

#include "tessera/command/command.h"

namespace tessera::update {

CommandResult run_check_update(const CommandContext& ctx, const ProxyArgs& args);
CommandResult run_install_update(const CommandContext& ctx, const ProxyArgs& args);

std::span<const CommandEntry> command_entries();

}  // namespace tessera::update
