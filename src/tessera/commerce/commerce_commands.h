// The site command `tessera_commerce`: its argument record and entry.
#pragma once

#include <span>
#include <string>

#include "tessera/command/command.h"

namespace tessera::commerce {

struct CommerceArgs {
  std::string kind;
  net::ProxySetting proxy;
};

std::span<const command::CommandEntry> command_entries();

}  // namespace tessera::commerce
