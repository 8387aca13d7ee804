// Command bodies of `tessera_install`, `tessera_runtime`, `tessera_launch` and `tessera_launch_cli`. The
// dispatcher has already checked the calling window and runs each body on a worker thread.
#include <atomic>
#include <exception>

#include "tessera/codex/cli_install.h"
#include "tessera/codex/codex_commands.h"
#include "tessera/codex/launch.h"
#include "tessera/codex/codex_state.h"

namespace tessera::codex {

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

command::CommandResult run_install(const command::CommandContext& ctx, const command::ProxyArgs& args) {
  CodexState& codex = ctx.state<CodexState>();
  if (codex.installing.exchange(true)) return util::fail(kInstallRunning);
  InstallingFlag flag(codex.installing);
  auto installed = install_codex_cli(args.proxy);
  if (!installed) return util::fail(installed.error());
  return install_result_to_json(*installed);
}

command::CommandResult run_runtime(const command::CommandContext&, const command::NoArgs&) {
  try {
    return serialize_runtime_status(probe_runtime());
  } catch (const std::exception&) {
    return util::fail(kCannotProbe);
  }
}

command::CommandResult run_launch(const command::CommandContext&, const command::NoArgs&) {
  try {
    if (auto launched = launch_desktop_app(); !launched) return util::fail(launched.error());
    return nlohmann::ordered_json(nullptr);
  } catch (const std::exception&) {
    return util::fail(kCannotStartDesktopApp);
  }
}

command::CommandResult run_launch_cli(const command::CommandContext&, const command::NoArgs&) {
  if (auto opened = open_codex_terminal(); !opened) return util::fail(opened.error());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace tessera::codex
