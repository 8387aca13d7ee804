// The program's commands: the entries every module exports, joined into one table.
#pragma once

#include <span>
#include <string_view>

#include "tessera/command/command.h"

namespace tessera::app {

// Every command, each module's entries after one another; no name twice.
std::span<const command::CommandEntry> command_table();

// The command of exactly this name (case-sensitive); null for any other name.
const command::CommandEntry* find_command(std::string_view name);

}  // namespace tessera::app
