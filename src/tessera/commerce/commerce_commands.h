// The web-window command `tessera_commerce`: its argument record, body and entry. The body's work is
// open_web_window (open_web_window.h).
#pragma once

#include <span>
#include <string>

#include "tessera/command/command.h"

namespace tessera::commerce {

struct CommerceArgs {
  std::string kind;
  net::ProxySetting proxy;
};

command::CommandResult run_commerce(const command::CommandContext& ctx, const CommerceArgs& args);

std::span<const command::CommandEntry> command_entries();

}  // namespace tessera::commerce
