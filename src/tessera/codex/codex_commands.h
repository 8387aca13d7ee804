// The Codex commands: their argument records, bodies and entries. `tessera_status` and `tessera_restore`
// work on the files alone; `tessera_apply` first asks the relay for the key's models; `tessera_runtime`,
// `tessera_launch`, `tessera_launch_cli` and `tessera_install` look for, start and install the programs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tessera/command/command.h"

namespace tessera::codex {

struct RestoreArgs {
  bool force = false;
};
struct ApplyArgs {
  std::int64_t key_id = 0;
  std::string proxy;
  bool force = false;
  bool automatic = false;  // the page's `auto`
};

CommandResult run_status(const CommandContext& ctx, const NoArgs& args);
CommandResult run_restore(const CommandContext& ctx, const RestoreArgs& args);
CommandResult run_apply(const CommandContext& ctx, const ApplyArgs& args);
CommandResult run_diagnose(const CommandContext& ctx, const ProxyArgs& args);
CommandResult run_runtime(const CommandContext& ctx, const NoArgs& args);
CommandResult run_launch(const CommandContext& ctx, const NoArgs& args);
CommandResult run_launch_cli(const CommandContext& ctx, const NoArgs& args);
CommandResult run_install(const CommandContext& ctx, const ProxyArgs& args);

std::span<const CommandEntry> command_entries();

}  // namespace tessera::codex
