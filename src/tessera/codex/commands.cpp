// The bodies of the Codex configuration commands: `tessera_status` and `tessera_restore` work on the files
// alone; `tessera_apply` first asks the relay for the key's models.
#include "tessera/app/commands.h"
#include "tessera/app/state.h"
#include "tessera/codex/codex_config.h"
#include "tessera/codex/codex_files.h"
#include "tessera/platform/home.h"

namespace tessera {
namespace {

using codex::codex_status_to_json;

CommandResult answer(Result<codex::CodexStatus> status) {
  if (!status) return fail(std::move(status).error());
  return codex_status_to_json(*status);
}

}  // namespace

CommandResult run_status(const CommandContext& ctx, const NoArgs&) {
  auto config_lock = ctx.state.config_lock.lock();
  if (!config_lock) return fail(kConfigBusy);
  auto home = platform::home_dir();
  if (!home) return fail(std::move(home).error());
  return answer(codex::read_codex_status(*home));
}

CommandResult run_restore(const CommandContext& ctx, const RestoreArgs& args) {
  auto config_lock = ctx.state.config_lock.lock();
  if (!config_lock) return fail(kConfigBusy);
  auto home = platform::home_dir();
  if (!home) return fail(std::move(home).error());
  return answer(codex::restore_codex_config(*home, args.force));
}

}  // namespace tessera
