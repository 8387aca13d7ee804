// Opening one of a fixed set of pages in the user's default browser (`tessera_open`), the command app/
// answers itself.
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

// The entries of the commands app/ answers itself.
std::span<const command::CommandEntry> app_command_entries();

}  // namespace tessera::app
