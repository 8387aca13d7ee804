#include "tessera/commerce/page_load.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "tessera/commerce/page_sign_on.h"

namespace tessera::commerce {

namespace {

// A usable access token for the window's account: refreshed when it expires within the margin. None ends
// the task (no account, another account, a broken lock or a failed refresh).
std::optional<std::pair<net::ProxySetting, std::string>> prepare(const WebWindowBinding& window) {
  net::ProxySetting proxy;
  {
    auto slot = window.proxy->lock();
    if (!slot) return std::nullopt;
    proxy = **slot;
  }
  // A refresh is serialised with every other by the refresh lock; whatever it does to the session stays.
  auto fresh = auth::fresh_access_token(*window.auth, proxy);
  if (!fresh || fresh->generation != window.generation) return std::nullopt;
  return std::pair{std::move(proxy), std::move(fresh->access_token)};
}

// Applies the exchange's outcome while the web-window lock is held, the account unchanged and the window
// still on the page the exchange started from.
void apply(const WebWindowBinding& window, const std::string& page_address, util::Result<SignOnResult> outcome) {
  auto slot = window.commerce->web_window.lock();
  if (!slot) return;
  if (!auth::check_session_generation(*window.auth, window.generation)) return;
  const std::shared_ptr<WebWindowRecord> record = **slot;
  if (!record || record->label != window.label) return;
  command::AppHandle& app = *window.app;
  const auto current = app.window_address(window.label);
  if (!current || *current != page_address) return;

  // The relay's page shows only the message, as text: a failure never leaves it waiting.
  const auto show = [&](const std::string& message) {
    (void)app.evaluate_script(window.label, sign_on_error_script(message));
  };
  if (!outcome) return show(outcome.error());
  SignOnResult& result = *outcome;
  if (result.cookies) {
    auto installed = install_cookies(app, window.label, *result.cookies);
    if (!installed) return show(installed.error());
    auto handoff = record->handoff->lock();
    if (!handoff) return show(kHandoffUnavailable);
    **handoff = std::move(result.handoff);
  }
  if (!app.navigate_window(window.label, result.target.href())) show(kNavigationFailed);
}

// Marks the page's transaction state as used by this window: false when it was used before (a window never
// authorises the same state twice) or the record of states is broken.
bool claim_sign_on_state(const WebWindowBinding& window, const std::string& state) {
  auto states = window.sign_on_states->lock();
  if (!states) return false;
  if (std::find((*states)->begin(), (*states)->end(), state) != (*states)->end()) return false;
  (*states)->push_back(state);
  if ((*states)->size() > kSignOnStatesKept) (*states)->pop_front();
  return true;
}

}  // namespace

void on_web_page_load(const WebWindowBinding& window, const command::PageLoad& load) {
  if (load.event == command::PageLoadEvent::Started) return;
  PageLoadAction action;
  std::optional<std::string> address;
  {
    auto slot = window.handoff->lock();
    if (!slot) return;
    address = window.app->window_address(window.label);
    if (!address) return;
    action = decide_page_load(load, *address, **slot);
    if (std::holds_alternative<InjectHandoffScript>(action)) (**slot).reset();  // taken, at most once
  }
  if (std::holds_alternative<StartSignOnTask>(action)) {
    window.app->run_in_background([window, page = *address] { complete_web_sign_on(window, page); });
  } else if (const auto* handoff = std::get_if<InjectHandoffScript>(&action)) {
    (void)window.app->evaluate_script(window.label, handoff->script);
  } else if (std::holds_alternative<InjectDestinationScript>(action)) {
    (void)window.app->evaluate_script(window.label, destination_script());
  }
}

void complete_web_sign_on(const WebWindowBinding& window, const std::string& page_address) {
  const auto page = net::parse_url(page_address);
  if (!page) return;
  auto ready = prepare(window);
  if (!ready) return;
  const auto& [proxy, token] = *ready;
  const WebCookieReader read_cookies = [&window](const net::Url& address) {
    return window.app->window_cookies(window.label, address.href());
  };
  auto checked = check_sign_on_page(read_cookies, *page);
  if (!checked) return apply(window, page_address, util::Err(std::move(checked).error()));
  if (!claim_sign_on_state(window, checked->state)) return;
  apply(window, page_address, authorise_sign_on_page(read_cookies, *checked, token, proxy));
}

}  // namespace tessera::commerce
