// Command bodies of `tessera_runtime`, `tessera_launch` and `tessera_launch_cli`. The dispatcher has
// already checked the calling window and runs each body on a worker thread.
#include <exception>

#include "tessera/app/commands.h"
#include "tessera/codex/launch.h"

namespace tessera {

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
