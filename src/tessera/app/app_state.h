// The program's state: one part per module, each defined and used by its own module, and the running
// application. Built once at start-up; app/ hands each command its context from here.
#pragma once

#include <memory>

#include "tessera/auth/auth_state.h"
#include "tessera/codex/codex_state.h"
#include "tessera/command/command.h"
#include "tessera/command/shared_state.h"
#include "tessera/commerce/commerce_state.h"
#include "tessera/update/update_state.h"

namespace tessera::app {

struct AppState {
  // `app` is the running application (the shell's, or a stand-in without a display); null only in tests
  // that run no application. Adds each module's part to the registry the commands find it in, and wires
  // the modules' hooks: the end of an account's session closes the web window.
  explicit AppState(std::shared_ptr<command::AppHandle> app = nullptr);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  command::AppHandle* app() const { return app_.get(); }
  // The context of a command called from `window`.
  command::CommandContext context(const command::WindowInfo& window);

  command::SharedState shared;
  auth::AuthState auth;
  codex::CodexState codex;
  commerce::CommerceState commerce;
  update::UpdateState update;

 private:
  std::shared_ptr<command::AppHandle> app_;
  command::ModuleStates states_;  // every part above, by its type
};

// The start-up sweep of the only instance, one call for every module's: what earlier runs left behind
// holds secrets or room and goes. Interrupted writes' temporary files are named after their dead process,
// so no write of this one is touched; web-window data of an earlier run (its window is gone with that run)
// holds the sites' tokens. Staging folders and downloads of interrupted installations of the Codex tool go
// unless an installation of this run already holds the installing flag. Update packages of hand-overs that
// no running helper holds (one killed during the authorisation prompt) go too: up to 100 MiB each in the
// temporary folder. Blocks on the disk; run it off the main thread.
void remove_leftovers(AppState& state);

}  // namespace tessera::app
