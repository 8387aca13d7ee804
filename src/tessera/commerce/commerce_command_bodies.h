// The web-window command `tessera_commerce`: its argument record and body. The body's work is
// open_web_window (open_web_window.h).
// The module's own: the command table reaches the bodies through command_entries() (commerce_commands.h).
#pragma once

#include <string>

#include "tessera/command/command.h"

namespace tessera::commerce {

struct CommerceArgs {
  std::string kind;
  net::ProxySetting proxy;
};

command::CommandResult run_commerce(const command::CommandContext& ctx, const CommerceArgs& args);

}  // namespace tessera::commerce
