// The Codex commands, as the command table takes them: one entry per command. Their argument records and
// bodies are the module's own (codex_command_bodies.h).
#pragma once

#include <span>

#include "tessera/command/command.h"

namespace tessera::codex {

std::span<const command::CommandEntry> command_entries();

}  // namespace tessera::codex
