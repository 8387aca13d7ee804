#include "tessera/app/app_state.h"

#include <utility>

#include "tessera/command/app_handle.h"
#include "tessera/commerce/web_window_record.h"

namespace tessera::app {

AppState::AppState(std::shared_ptr<command::AppHandle> app) : app_(std::move(app)) {
  states_.add(shared);
  states_.add(auth);
  states_.add(codex);
  states_.add(commerce);
  states_.add(update);
  auth.on_account_end = [this](std::uint64_t ended_generation) {
    return commerce::close_web_window(app_.get(), commerce, ended_generation);
  };
}

command::CommandContext AppState::context(const command::WindowInfo& window) {
  return command::CommandContext{window, app_.get(), states_};
}

}  // namespace tessera::app
