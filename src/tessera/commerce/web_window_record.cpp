#include "tessera/commerce/web_window_record.h"

#include <utility>

#include "tessera/command/app_handle.h"

namespace tessera::commerce {

util::Status close_web_window(command::AppHandle* app, CommerceState& state, std::optional<std::uint64_t> bound) {
  std::shared_ptr<WebWindowRecord> record;
  {
    auto slot = state.web_window.lock();
    if (!slot) return util::fail(kWebWindowUnavailable);
    std::shared_ptr<WebWindowRecord>& current = **slot;
    // A window built after the caller's account change belongs to the newer session.
    if (bound && current && current->generation > *bound) return {};
    record = std::exchange(current, nullptr);
  }
  if (!record) return {};

  {
    auto handoff = record->handoff->lock();
    if (!handoff) return util::fail(kHandoffUnavailable);
    (**handoff).reset();
  }

  if (!app || !app->window_exists(record->label)) return {};
  // Hiding and wiping are best effort; only a window that stays is a failure.
  (void)app->hide_window(record->label);
  (void)app->clear_window_data(record->label);
  if (!app->destroy_window(record->label)) return util::fail(kWebWindowNotClosed);
  return {};
}

bool web_window_is_gone(const WebWindowRecord* record, command::AppHandle* app) {
  if (!record) return false;
  if (!app) return true;
  return !app->window_exists(record->label);
}

}  // namespace tessera::commerce
