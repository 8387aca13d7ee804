#include "tessera/commerce/open_web_window.h"

#include <utility>

#include "tessera/commerce/community_sign_on.h"
#include "tessera/commerce/page_load.h"
#include "tessera/commerce/shop_sign_on.h"
#include "tessera/commerce/site_rules.h"
#include "tessera/commerce/web_sessions.h"
#include "tessera/platform/home.h"
#include "tessera/util/uuid.h"

namespace tessera::commerce {

util::Status install_cookies(command::AppHandle& app, const std::string& label,
                             const std::vector<net::StoreCookie>& cookies) {
  for (const net::StoreCookie& cookie : cookies) {
    // What a browser would never have kept is not set either.
    if (!net::keeps_prefix_rules(cookie) || !app.set_window_cookie(label, cookie)) return util::fail(kCookieNotSet);
  }
  return {};
}

namespace {

enum class SignOnKind { None, Shop, Community };

SignOnKind sign_on_kind(std::string_view kind) {
  if (kind == "shop" || kind == "orders" || kind == "account") return SignOnKind::Shop;
  if (kind == "forum") return SignOnKind::Community;
  return SignOnKind::None;
}

// The window as it is built: title, sizes, "about:blank", the navigation filter of its main frame, the
// new-window handler, the page-load handler, the name a download proposes, and the removal of its data
// folder once it is gone.
command::WebWindowOptions web_window_options(const WebWindowBinding& binding, const std::filesystem::path& home,
                                             const std::filesystem::path& data_folder) {
  command::WebWindowOptions options;
  options.label = binding.label;
  options.title = kWebWindowTitle;
  options.width = kWebWindowWidth;
  options.height = kWebWindowHeight;
  options.min_width = kWebWindowMinWidth;
  options.min_height = kWebWindowMinHeight;
  options.first_address = kWebWindowFirstAddress;
  options.data_folder = data_folder;
  options.allow_navigation = [](const std::string& address) {
    const auto url = net::parse_url(address);
    return url && allow_web_navigation(*url);
  };
  options.main_frame_hosts = web_window_hosts();
  options.download_name = [](const std::string& suggested) { return safe_download_name(suggested); };
  options.new_window_target = [](const std::string& address) -> std::optional<std::string> {
    const auto url = net::parse_url(address);
    if (!url) return std::nullopt;
    auto target = new_window_redirect(*url);
    if (!target) return std::nullopt;
    return target->href();
  };
  options.on_page_load = [binding](const command::PageLoad& load) { on_web_page_load(binding, load); };
  const std::string uuid = binding.label.substr(std::string_view(kWebWindowLabelPrefix).size());
  options.on_gone = [app = binding.app, home, uuid] {
    // The folder holds what the sites stored; it goes once nothing uses it any more.
    app->run_in_background([home, uuid] { (void)remove_web_session_folder(home, uuid); });
  };
  return options;
}

// Builds a new window for the slot: a new label and data folder, the record stored once the window
// stands. Called with both locks of the window step held.
util::Status build_window(const command::CommandContext& ctx, std::shared_ptr<WebWindowRecord>& slot,
                          const net::ProxySetting& proxy, std::uint64_t generation) {
  auto uuid = util::new_uuid_v4();
  if (!uuid) return util::fail(kWindowNotOpened);
  auto record = std::make_shared<WebWindowRecord>();
  record->label = kWebWindowLabelPrefix + *uuid;
  record->generation = generation;
  **record->proxy->lock() = proxy;  // nobody else holds the new slot yet

  WebWindowBinding binding{ctx.app,
                           &ctx.state<auth::AuthState>(),
                           &ctx.state<CommerceState>(),
                           record->label,
                           record->handoff,
                           record->proxy,
                           generation};
  auto home = platform::home_dir();
  if (!home) return util::fail(std::move(home).error());
  auto folder = create_web_session_folder(*home, *uuid);
  if (!folder) return util::fail(kNoWebSession);
  if (!ctx.app || !ctx.app->create_web_window(web_window_options(binding, *home, *folder))) {
    return util::fail(kWindowNotOpened);
  }
  slot = std::move(record);
  return {};
}

// The window step: with both locks held, checks that the session still holds the snapshot's generation
// and token, reuses the window or builds one, installs the sign-on result (or drops a pending hand-off
// when there is none) and sends the window to `entry` or the result's target, shown and focused.
util::Status open_window_step(const command::CommandContext& ctx, const net::Url& entry, const net::ProxySetting& proxy,
                              const auth::SessionSnapshot& snapshot, std::optional<SignOnResult> sign_on) {
  auto slot = ctx.state<CommerceState>().web_window.lock();
  if (!slot) return util::fail(kWebWindowUnavailable);
  // Held to the end with the web-window lock: no sign-in, sign-out or refresh lands meanwhile.
  auto pin = auth::pin_session(ctx.state<auth::AuthState>(), snapshot);
  if (!pin)
    return util::fail(pin.error() == auth::PinError::SessionUnavailable ? auth::kSessionUnavailable : kSignOnCancelled);

  std::shared_ptr<WebWindowRecord>& current = **slot;
  if (current && web_window_is_gone(current.get(), ctx.app)) current.reset();
  if (!current) {
    if (auto built = build_window(ctx, current, proxy, snapshot.generation); !built) return built;
  }
  const WebWindowRecord& record = *current;
  command::AppHandle& app = *ctx.app;  // a window was built, so the application is there
  if (!app.window_exists(record.label)) return util::fail(kWindowMissing);

  {
    auto proxy_slot = record.proxy->lock();
    if (!proxy_slot) return util::fail(kProxyUnavailable);
    **proxy_slot = proxy;
  }

  std::string target;
  if (!sign_on) {
    auto handoff = record.handoff->lock();
    if (!handoff) return util::fail(kHandoffUnavailable);
    (**handoff).reset();
    target = entry.href();
  } else {
    // A result without cookies leaves the cookie store and the pending hand-off alone.
    if (sign_on->cookies) {
      if (auto installed = install_cookies(app, record.label, *sign_on->cookies); !installed) return installed;
      auto handoff = record.handoff->lock();
      if (!handoff) return util::fail(kHandoffUnavailable);
      **handoff = std::move(sign_on->handoff);
    }
    target = sign_on->target.href();
  }
  // The hand-off slot is free again before the window moves: the page-load handler takes it.

  if (!app.navigate_window(record.label, target)) return util::fail(kNavigationFailed);
  if (!app.show_window(record.label)) return util::fail(kShowFailed);
  (void)app.focus_window(record.label);
  return {};
}

}  // namespace

util::Status open_web_window(const command::CommandContext& ctx, std::string_view kind,
                             const net::ProxySetting& proxy) {
  auto entry = entry_url(kind);
  if (!entry) return util::fail(std::move(entry).error());
  const SignOnKind sign_on = sign_on_kind(kind);
  if (sign_on != SignOnKind::None) {
    // The relay confirms the session first (refreshing it when needed); its answer is not used.
    auto me = auth::authorized_request(ctx.state<auth::AuthState>(), "GET", "/api/v1/auth/me", std::nullopt, proxy);
    if (!me) return util::fail(std::move(me).error());
  }
  auto snapshot = auth::session_snapshot(ctx.state<auth::AuthState>());
  if (!snapshot) return util::fail(std::move(snapshot).error());

  std::optional<SignOnResult> result;
  if (sign_on != SignOnKind::None) {
    if (!snapshot->access_token) return util::fail(kNoAccessToken);
    auto signed_on = sign_on == SignOnKind::Shop ? shop_sign_on(proxy, *snapshot->access_token, *entry)
                                                 : community_sign_on(proxy, *snapshot->access_token, *entry);
    if (!signed_on) return util::fail(std::move(signed_on).error());
    result = std::move(signed_on).value();
  }
  return open_window_step(ctx, *entry, proxy, *snapshot, std::move(result));
}

}  // namespace tessera::commerce
