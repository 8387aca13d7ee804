// The site command `tessera_commerce`: its argument record and entry.
#pragma once

#include <span>
#include <string>

#include "tessera/command/command.h"

namespace tessera::commerce {

struct CommerceArgs {
  std::string kind;
  std::string proxy;
};

CommandResult run_commerce(const CommandContext& ctx, const CommerceArgs& args);

std::span<const CommandEntry> command_entries();

}  // namespace tessera::commerce
