// The command app/ answers itself: `tessera_open`, which opens one of a fixed set of pages in the user's
// default browser. Its argument record, body and entry.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessera/app/app_messages.h"
#include "tessera/command/command.h"
#include "tessera/util/result.h"

namespace tessera::app {

struct OpenArgs {
  std::string kind;
};

command::CommandResult run_open(const command::CommandContext& ctx, const OpenArgs& args);

std::span<const command::CommandEntry> command_entries();

}  // namespace tessera::app
