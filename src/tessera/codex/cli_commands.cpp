// Command bodies of `tessera_install`, `tessera_runtime`, `tessera_launch` and `tessera_launch_cli`. The
// dispatcher has already checked the calling window and runs each body on a worker thread.
#include <atomic>
#include <exception>

#include "tessera/app/commands.h"
#include "tessera/app/state.h"
#include "tessera/codex/cli_install.h"
#include "tessera/codex/launch.h"

namespace tessera {

namespace {

// Gives the installing flag back when the installation ends, however it ends.
class InstallingFlag {
 public:
  explicit InstallingFlag(std::atomic<bool>& flag) : flag_(flag) {}
  ~InstallingFlag() { flag_.store(false); }
  InstallingFlag(const InstallingFlag&) = delete;
  InstallingFlag& operator=(const InstallingFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

CommandResult tessera_install(const CommandContext& ctx, const ProxyArgs& args) {
  if (ctx.state.installing.exchange(true)) return fail(codex::kInstallRunning);
  InstallingFlag flag(ctx.state.installing);
  auto installed = codex::install_codex_cli(args.proxy);
  if (!installed) return fail(installed.error());
  return codex::install_result_to_json(*installed);
}

CommandResult tessera_runtime(const CommandContext&, const NoArgs&) {
  try {
    return codex::serialize_runtime_status(codex::probe_runtime());
  } catch (const std::exception&) {
    return fail(codex::kCannotProbe);
  }
}

CommandResult tessera_launch(const CommandContext&, const NoArgs&) {
  try {
    if (auto launched = codex::launch_desktop_app(); !launched) return fail(launched.error());
    return nlohmann::ordered_json(nullptr);
  } catch (const std::exception&) {
    return fail(codex::kCannotStartDesktopApp);
  }
}

CommandResult run_launch_cli(const CommandContext&, const NoArgs&) {
  if (auto opened = codex::open_codex_terminal(); !opened) return fail(opened.error());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace tessera
