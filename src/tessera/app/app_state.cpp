#include "tessera/app/app_state.h"

#include <utility>

#include "tessera/command/app_handle.h"
#include "tessera/commerce/web_window_record.h"

namespace tessera {

TesseraState::TesseraState(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {
  states_.add(auth);
  states_.add(codex);
  states_.add(commerce);
  states_.add(update);
  auth.on_account_end = [this](std::uint64_t ended_generation) {
    return commerce::close_web_window(app_.get(), commerce, ended_generation);
  };
}

CommandContext TesseraState::context(const WindowInfo& window) {
  return CommandContext{window, app_.get(), states_};
}

}  // namespace tessera
