#include "tessera/shell/site_window.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "tessera/shell/command_channel.h"
#include "tessera/shell/shell_handle.h"
#include "tessera/shell/web_view_settings.h"

namespace tessera::shell {

using platform::adopt;

namespace {

// GDateTime covers the years 1 to 9999.
constexpr std::int64_t kLatestExpiry = 253402300799;

const char* request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  return request ? webkit_uri_request_get_uri(request) : nullptr;
}

// The navigation filter: every navigation of the main frame and of every frame, redirects included, goes
// through the owner's rule. New-window requests go on to "create", which opens none.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* site = static_cast<SiteWindow*>(data);
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = request_uri(action);
  if (uri && site->options.allow_navigation && site->options.allow_navigation(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// No second window: the new window is refused, and an allowed address moves this window, from a later
// turn of the main loop (not from inside WebKit's own handling of the request).
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* site = static_cast<SiteWindow*>(data);
  const char* uri = request_uri(action);
  if (!uri || !site->options.new_window_target) return nullptr;
  if (auto target = site->options.new_window_target(uri)) {
    ShellHandle* owner = site->owner;
    owner->run_on_main([owner, label = site->shell.label, target = *target] {
      (void)owner->navigate_window(label, target);
    });
  }
  return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* site = static_cast<SiteWindow*>(data);
  if (!site->options.on_page_load) return;
  if (event == WEBKIT_LOAD_STARTED) site->options.on_page_load(PageLoadEvent::Started);
  if (event == WEBKIT_LOAD_FINISHED) site->options.on_page_load(PageLoadEvent::Finished);
}

// Location, camera, microphone, notifications and whatever else a site asks for: refused.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* site = static_cast<SiteWindow*>(data);
  // The view goes with the window; nothing of it may reach the record being freed.
  if (site->shell.view) g_signal_handlers_disconnect_by_data(site->shell.view, site);
  site->owner->forget_site_window(site->shell.label);  // frees `site`
}

void on_context_finalized(gpointer data, GObject*) {
  auto* gone = static_cast<std::function<void()>*>(data);
  if (*gone) (*gone)();
  delete gone;
}

}  // namespace

std::unique_ptr<SiteWindow> build_site_window(ShellHandle& owner, WebWindowOptions options) {
  auto site = std::make_unique<SiteWindow>();
  site->owner = &owner;
  site->options = std::move(options);
  const WebWindowOptions& s = site->options;
  site->shell.label = s.label;

  const std::string data_dir = (s.data_folder / "data").string();
  const std::string cache_dir = (s.data_folder / "cache").string();
  auto data = adopt(webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                    cache_dir.c_str(), nullptr));
  // The system's own settings, never the proxy the user gave the assistant for its own requests.
  webkit_website_data_manager_set_network_proxy_settings(data.get(), WEBKIT_NETWORK_PROXY_MODE_DEFAULT, nullptr);
  site->context = adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  site->data = data.get();
  g_object_weak_ref(G_OBJECT(site->context.get()), on_context_finalized, new std::function<void()>(s.on_gone));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  site->shell.window = GTK_WINDOW(window);
  gtk_window_set_title(site->shell.window, s.title.c_str());
  gtk_window_set_default_size(site->shell.window, s.width, s.height);
  GdkGeometry hints{};
  hints.min_width = s.min_width;
  hints.min_height = s.min_height;
  gtk_window_set_geometry_hints(site->shell.window, nullptr, &hints, GDK_HINT_MIN_SIZE);

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  apply_web_view_settings(site->context.get(), settings, WebContent::RemoteSites);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // No window is ever opened ("create" answers none and at most moves this one), and a page can move its
  // own window anyway: a new-window request made by script goes to "create" like one made by a click.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", site->context.get(),
                                            "user-content-manager", manager, "settings", settings, nullptr));
  g_object_unref(settings);
  // A site page that posts to the command channel gets the refusal of a window that is not "main".
  attach_refusing_channel(manager, s.label);
  g_object_unref(manager);  // the view keeps it
  site->shell.view = WEBKIT_WEB_VIEW(view);

  SiteWindow* raw = site.get();
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(view, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);

  webkit_web_view_load_uri(site->shell.view, s.first_address.c_str());
  return site;
}

SoupCookie* soup_cookie_from(const net::StoreCookie& cookie) {
  std::string domain = cookie.domain;
  domain.erase(0, domain.find_first_not_of('.'));  // a leading dot would make it a domain cookie
  SoupCookie* out = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), domain.c_str(), cookie.path.c_str(), -1);
  if (cookie.expires) {
    GDateTime* when = g_date_time_new_from_unix_utc(std::clamp<std::int64_t>(*cookie.expires, 0, kLatestExpiry));
    soup_cookie_set_expires(out, when);
    g_date_time_unref(when);
  }
  soup_cookie_set_secure(out, cookie.secure);
  soup_cookie_set_http_only(out, cookie.http_only);
  if (cookie.same_site) {
    switch (*cookie.same_site) {
      case net::SameSite::Strict: soup_cookie_set_same_site_policy(out, SOUP_SAME_SITE_POLICY_STRICT); break;
      case net::SameSite::Lax: soup_cookie_set_same_site_policy(out, SOUP_SAME_SITE_POLICY_LAX); break;
      case net::SameSite::None: soup_cookie_set_same_site_policy(out, SOUP_SAME_SITE_POLICY_NONE); break;
    }
  }
  return out;
}

net::Cookie cookie_from_soup(SoupCookie* cookie) {
  net::Cookie out;
  out.name = soup_cookie_get_name(cookie) ? soup_cookie_get_name(cookie) : "";
  out.value = soup_cookie_get_value(cookie) ? soup_cookie_get_value(cookie) : "";
  if (const char* domain = soup_cookie_get_domain(cookie)) out.domain = domain;
  if (const char* path = soup_cookie_get_path(cookie)) out.path = path;
  if (GDateTime* expires = soup_cookie_get_expires(cookie)) out.expires = g_date_time_to_unix(expires);
  out.secure = soup_cookie_get_secure(cookie);
  out.http_only = soup_cookie_get_http_only(cookie);
  switch (soup_cookie_get_same_site_policy(cookie)) {
    case SOUP_SAME_SITE_POLICY_STRICT: out.same_site = net::SameSite::Strict; break;
    case SOUP_SAME_SITE_POLICY_LAX: out.same_site = net::SameSite::Lax; break;
    case SOUP_SAME_SITE_POLICY_NONE: out.same_site = net::SameSite::None; break;
  }
  return out;
}

}  // namespace tessera::shell
