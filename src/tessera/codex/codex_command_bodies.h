// The Codex commands: their argument records and bodies. `tessera_status` and `tessera_restore`
// work on the files alone; `tessera_apply` first asks the relay for the key's models; `tessera_runtime`,
// `tessera_launch`, `tessera_launch_cli` and `tessera_install` look for, start and install the programs.
// The module's own: the command table reaches the bodies through command_entries() (codex_commands.h).
#pragma once

#include <cstdint>
#include <string>

#include "tessera/command/command.h"

namespace tessera::codex {

struct RestoreArgs {
  bool force = false;
};
struct ApplyArgs {
  std::int64_t key_id = 0;
  net::ProxySetting proxy;
  bool force = false;
  bool automatic = false;  // the page's `auto`
};

command::CommandResult run_status(const command::CommandContext& ctx, const command::NoArgs& args);
command::CommandResult run_restore(const command::CommandContext& ctx, const RestoreArgs& args);
command::CommandResult run_apply(const command::CommandContext& ctx, const ApplyArgs& args);
command::CommandResult run_diagnose(const command::CommandContext& ctx, const command::ProxyArgs& args);
command::CommandResult run_runtime(const command::CommandContext& ctx, const command::NoArgs& args);
command::CommandResult run_launch(const command::CommandContext& ctx, const command::NoArgs& args);
command::CommandResult run_launch_cli(const command::CommandContext& ctx, const command::NoArgs& args);
command::CommandResult run_install(const command::CommandContext& ctx, const command::ProxyArgs& args);

}  // namespace tessera::codex
