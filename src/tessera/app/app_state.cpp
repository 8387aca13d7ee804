/*
 * Builds the state registry and runs the start-up sweep. The constructor registers each module's
 * part with `states_`, which `context` hands to every command. `remove_leftovers` calls each
 * module's cleanup in turn.
 */
#include "tessera/app/app_state.h"

#include <filesystem>
#include <utility>

#include "tessera/codex/codex_leftovers.h"
#include "tessera/command/app_handle.h"
#include "tessera/commerce/web_sessions.h"
#include "tessera/commerce/web_window_record.h"
#include "tessera/platform/home.h"
#include "tessera/update/hand_over.h"

namespace tessera::app {

AppState::AppState(std::shared_ptr<command::AppHandle> app) : app_(std::move(app)) {
  states_.add(shared);
  states_.add(auth);
  states_.add(codex);
  states_.add(commerce);
  states_.add(update);
  // The lambda captures `this`, so it must not outlive the `AppState`; it passes along the
  // generation whose session ended.
  auth.on_account_end = [this](std::uint64_t ended_generation) {
    return commerce::close_web_window(app_.get(), commerce, ended_generation);
  };
}

command::CommandContext AppState::context(const command::WindowInfo& window) {
  return command::CommandContext{window, app_.get(), states_};
}

void remove_leftovers(AppState& state) {
  // The temporary folder in the form the hand-over takes it.
  if (const auto temp_root = update::temporary_folder()) update::remove_stale_hand_overs(*temp_root);
  // Without a home folder the Codex and web-session sweeps are skipped; the hand-over sweep above
  // has already run.
  auto home = platform::home_dir();
  if (!home) return;
  codex::remove_interrupted_writes(*home);
  codex::remove_interrupted_installs(state.codex, *home);
  commerce::remove_stale_web_sessions(state.commerce, *home);
}

}  // namespace tessera::app
