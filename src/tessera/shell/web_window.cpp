#include "tessera/shell/web_window.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "tessera/app/origin_guard.h"
#include "tessera/shell/command_channel.h"
#include "tessera/shell/shell_handle.h"
#include "tessera/shell/shell_messages.h"
#include "tessera/shell/web_view_settings.h"

namespace tessera::shell {

using platform::adopt;
using platform::retain;

namespace {

// GDateTime covers the years 1 to 9999.
constexpr std::int64_t kLatestExpiry = 253402300799;

// How many navigations started by a click or the shown page, and how many of the owner's loads, a window
// keeps in mind until its main frame shows them.
constexpr std::size_t kPageNavigationsKept = 64;
constexpr std::size_t kOwnerLoadsKept = 8;

const char* request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  return request ? webkit_uri_request_get_uri(request) : nullptr;
}

// ---- Who moves the window ----
//
// Frames of other hosts load and draw, but only the shown page, the user's click and the owner move the
// main frame (or open a download). WebKitGTK does not tell which frame started a navigation, nor, before
// the answer, which frame it is for; it does give each navigation's request, with the Referer of the
// document that started it (a page cannot choose another document's address as its Referer, only to
// send none), and whether a click started it. So every navigation of any frame that a click started,
// whose Referer has the shown page's origin, or that the owner asked for (its server's redirects
// included) is noted, and the main frame shows only a page whose navigation was noted: checked when its
// answer arrives, or when it is shown for a page that has no answer (about: pages). Showing a page uses
// its note up; the notes of frames' navigations stay, the oldest dropped beyond a bound (the owner's
// loads are kept apart, so that frames cannot push them out). Reloading the
// page and going back or forward in the window's own history return to pages it has shown. A site whose
// pages send no Referer can move the window only by a click.

std::string without_fragment(std::string_view uri) { return std::string(uri.substr(0, uri.find('#'))); }

void note(std::deque<std::string>& notes, std::size_t kept, std::string_view uri) {
  notes.push_back(without_fragment(uri));
  if (notes.size() > kept) notes.pop_front();
}

void forget_started(WebWindow& site, std::string_view uri) {
  const std::string key = without_fragment(uri);
  for (auto* notes : {&site.started_by_owner, &site.started_by_page_or_click}) {
    if (const auto it = std::find(notes->begin(), notes->end(), key); it != notes->end()) notes->erase(it);
  }
}

bool was_started(const WebWindow& site, std::string_view uri) {
  const std::string key = without_fragment(uri);
  const auto holds = [&](const std::deque<std::string>& notes) {
    return std::find(notes.begin(), notes.end(), key) != notes.end();
  };
  return holds(site.started_by_owner) || holds(site.started_by_page_or_click);
}

// Whether the request's Referer names the shown page's origin: the shown page (or one of its own
// origin's frames) started it.
bool from_shown_page(const WebWindow& site, WebKitURIRequest* request) {
  SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
  const char* referer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  const std::string origin = app::page_origin(referer);
  return !origin.empty() && origin == site.shown_origin;
}

void start_load(WebWindow& site, const std::string& address) {
  note(site.started_by_owner, kOwnerLoadsKept, address);
  site.owner_load_under_way = true;
  webkit_web_view_load_uri(site.shell.view, address.c_str());
}

// Whether the main frame may show the page at `uri`: started by a click, the shown page or the owner, and
// allowed by the owner's filter.
bool may_show(const WebWindow& site, const char* uri) {
  return uri && was_started(site, uri) && site.options.allow_navigation && site.options.allow_navigation(uri);
}

void note_navigation(WebWindow& site, WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri) return;
  const WebKitNavigationType type = webkit_navigation_action_get_navigation_type(action);
  if (webkit_navigation_action_is_user_gesture(action) || from_shown_page(site, request) ||
      type == WEBKIT_NAVIGATION_TYPE_RELOAD || type == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD ||
      (webkit_navigation_action_is_redirect(action) && site.owner_load_under_way)) {
    note(site.started_by_page_or_click, kPageNavigationsKept, uri);
  }
}

// Every navigation of every frame is noted when it was started as above, and goes ahead (frames load as
// in a browser). The main frame's page is decided once its answer has arrived (WebKitGTK tells the main
// frame from a frame only there): one that was not started so, or that the owner's filter refuses, is
// not shown, for every kind of address. The content rules have refused other hosts' http and https pages
// before their requests. New-window requests go on to "create", which opens none.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* site = static_cast<WebWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    note_navigation(
        *site, webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
    return FALSE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
  if (may_show(*site, request ? webkit_uri_request_get_uri(request) : nullptr)) {
    site->answer_checked = true;
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// No second window: the new window is refused, and an allowed address moves this window, from a later
// turn of the main loop (not from inside WebKit's own handling of the request), when the user's click or
// the shown page asked for it. (WebKit itself opens none for a script without a click.)
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* site = static_cast<WebWindow*>(data);
  const char* uri = request_uri(action);
  if (!uri || !site->options.new_window_target) return nullptr;
  if (!webkit_navigation_action_is_user_gesture(action) &&
      !from_shown_page(*site, webkit_navigation_action_get_request(action))) {
    return nullptr;
  }
  if (auto target = site->options.new_window_target(uri)) {
    ShellHandle* owner = site->owner;
    owner->run_on_main(
        [owner, label = site->shell.label, target = *target] { (void)owner->navigate_window(label, target); });
  }
  return nullptr;
}

// A page without an answer (an about: page) that was not started so, or that the filter refuses, is
// refused once it is shown: the window goes back to the page it showed before (or to about:blank).
void refuse_shown_page(WebWindow& site) {
  site.shown_page_refused = true;
  if (webkit_web_view_can_go_back(site.shell.view)) {
    webkit_web_view_go_back(site.shell.view);
  } else {
    start_load(site, "about:blank");
  }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* site = static_cast<WebWindow*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    site->provisional_failure = false;
    site->answer_checked = false;
    site->shown_page_refused = false;
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    if (!site->answer_checked && !may_show(*site, uri)) return refuse_shown_page(*site);
    // Shown: its navigation is used up, and the page is the one whose origin now starts navigations.
    site->owner_load_under_way = false;
    forget_started(*site, uri);
    site->shown_origin = app::page_origin(uri);
  }
  // A page refused or failed before it replaced the shown one, or refused once shown: the shown page did
  // not load again.
  if (event == WEBKIT_LOAD_FINISHED &&
      (std::exchange(site->provisional_failure, false) || std::exchange(site->shown_page_refused, false))) {
    return;
  }
  if (!site->options.on_page_load) return;
  if (event == WEBKIT_LOAD_STARTED) site->options.on_page_load(app::PageLoadEvent::Started);
  if (event == WEBKIT_LOAD_FINISHED) site->options.on_page_load(app::PageLoadEvent::Finished);
}

// A page the filter or the content rules refused leaves the window on its page, without an error page.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, const char*, GError* error, gpointer data) {
  auto* site = static_cast<WebWindow*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) {
    site->provisional_failure = true;
    site->owner_load_under_way = false;
  }
  return error && error->domain == WEBKIT_POLICY_ERROR;
}

// Location, camera, microphone, notifications and whatever else a site asks for: refused.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// ---- Downloads: nothing is written before the user has chosen where ----

// Lets go of the save dialog; `destroy` when it is still open (it hides itself before it answers).
void release_chooser(WebWindowDownload& entry, bool destroy) {
  if (!entry.chooser) return;
  g_signal_handlers_disconnect_by_data(entry.chooser, &entry);
  if (destroy) gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(entry.chooser));
  g_object_unref(entry.chooser);
  entry.chooser = nullptr;
}

// The download has ended (WebKit may end it while its dialog is still open): the dialog goes first, so
// that no answer of it reaches the entry, then the entry.
void forget_download(WebWindowDownload* entry) {
  release_chooser(*entry, true);
  g_signal_handlers_disconnect_by_data(entry->download.get(), entry);
  auto& list = entry->site->downloads;
  std::erase_if(list, [entry](const std::unique_ptr<WebWindowDownload>& held) { return held.get() == entry; });
}

bool save_dialog_open(const WebWindow& site) {
  return std::any_of(site.downloads.begin(), site.downloads.end(),
                     [](const std::unique_ptr<WebWindowDownload>& held) { return held->chooser != nullptr; });
}

void on_save_chosen(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* entry = static_cast<WebWindowDownload*>(data);
  char* path = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
  release_chooser(*entry, false);
  // A cancelled download ends at once, and its entry with it.
  const auto download = retain(entry->download.get());
  if (path) {
    // The dialog has asked before replacing a file.
    webkit_download_set_allow_overwrite(download.get(), TRUE);
    webkit_download_set_destination(download.get(), path);
    g_free(path);
  } else {
    webkit_download_cancel(download.get());
  }
}

// The download waits (the signal is answered later) until the user has chosen in the save dialog. One
// that a frame of another host started without a click, or that comes while a save dialog is open, is
// refused.
gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer data) {
  auto* entry = static_cast<WebWindowDownload*>(data);
  const app::WebWindowOptions& options = entry->site->options;
  if (!options.download_name || !entry->from_page_or_click || save_dialog_open(*entry->site)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const char* folder = downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR) ? downloads : g_get_home_dir();
  entry->chooser = gtk_file_chooser_native_new(kSaveDialogTitle, entry->site->shell.window,
                                               GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(entry->chooser);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(entry->chooser), TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, folder);
  gtk_file_chooser_set_current_name(chooser, options.download_name(suggested ? suggested : "").c_str());
  g_signal_connect(entry->chooser, "response", G_CALLBACK(on_save_chosen), entry);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(entry->chooser));
  return TRUE;
}

// Also after a failure or a cancel ("failed" comes first).
void on_download_finished(WebKitDownload*, gpointer data) { forget_download(static_cast<WebWindowDownload*>(data)); }

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* site = static_cast<WebWindow*>(data);
  auto entry = std::make_unique<WebWindowDownload>();
  entry->site = site;
  entry->download = retain(download);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  entry->from_page_or_click = (uri && was_started(*site, uri)) || from_shown_page(*site, request);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), entry.get());
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), entry.get());
  site->downloads.push_back(std::move(entry));
}

// A window that goes ends its downloads: the data of the session it belonged to is being wiped.
void end_downloads(WebWindow& site) {
  auto downloads = std::move(site.downloads);
  for (auto& entry : downloads) {
    g_signal_handlers_disconnect_by_data(entry->download.get(), entry.get());
    release_chooser(*entry, true);
    webkit_download_cancel(entry->download.get());
  }
}

// ---- The main-frame rules ----

// What the compilation of the rules holds until it answers: the window, while it lives, and its context,
// so that the window's folder is not let go while the compiled rules are still being written into it.
struct Compiling {
  std::shared_ptr<WebWindow*> self;
  platform::GObjectPtr<WebKitWebContext> context;
};

void on_rules_compiled(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Compiling> compiling(static_cast<Compiling*>(data));
  platform::GErrorHolder error;
  // A boxed type with its own reference count, not a GObject.
  const std::unique_ptr<WebKitUserContentFilter, decltype(&webkit_user_content_filter_unref)> filter(
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, error.out()),
      &webkit_user_content_filter_unref);
  WebWindow* site = *compiling->self;
  if (!site) return;  // the window went meanwhile
  if (!filter) {
    site->guard = WebWindow::Guard::Failed;
    site->waiting_load.reset();
    return;
  }
  webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(site->shell.view), filter.get());
  site->guard = WebWindow::Guard::Ready;
  if (auto address = std::exchange(site->waiting_load, std::nullopt)) start_load(*site, *address);
}

void compile_main_frame_rules(WebWindow& site) {
  const std::string folder = (site.options.data_folder / "rules").string();
  auto store = adopt(webkit_user_content_filter_store_new(folder.c_str()));
  const std::string rules = main_frame_rules(site.options.main_frame_hosts);
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(store.get(), "main-frame", source, nullptr, on_rules_compiled,
                                        new Compiling{site.self, retain(site.context.get())});
  g_bytes_unref(source);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* site = static_cast<WebWindow*>(data);
  *site->self = nullptr;
  // The view goes with the window; nothing of it may reach the record being freed.
  if (site->shell.view) g_signal_handlers_disconnect_by_data(site->shell.view, site);
  g_signal_handlers_disconnect_by_data(site->context.get(), site);
  end_downloads(*site);
  site->owner->forget_web_window(site->shell.label);  // frees `site`
}

void on_context_finalized(gpointer data, GObject*) {
  auto* gone = static_cast<std::function<void()>*>(data);
  if (*gone) (*gone)();
  delete gone;
}

}  // namespace

std::string main_frame_rules(const std::vector<std::string>& hosts) {
  using Json = nlohmann::ordered_json;
  const auto rule = [](std::string filter, const char* action) {
    return Json{{"trigger",
                 {{"url-filter", std::move(filter)},
                  {"resource-type", Json::array({"document"})},
                  {"load-context", Json::array({"top-frame"})}}},
                {"action", {{"type", action}}}};
  };
  Json rules = Json::array({rule(".*", "block")});
  for (const std::string& host : hosts) {
    // Addresses come serialised: a default port is left out, user name and password sit before the host.
    std::string filter = "^https://";
    for (char c : host) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!plain) filter += '\\';
      filter += c;
    }
    rules.push_back(rule(filter + "/", "ignore-previous-rules"));
  }
  return rules.dump();
}

std::unique_ptr<WebWindow> build_web_window(ShellHandle& owner, app::WebWindowOptions options) {
  auto site = std::make_unique<WebWindow>();
  site->owner = &owner;
  site->options = std::move(options);
  site->self = std::make_shared<WebWindow*>(site.get());
  const app::WebWindowOptions& s = site->options;
  site->shell.label = s.label;

  // The sites' cookies, storage and caches live in the window's own network session, in memory, as long as
  // its context: WebKit's network process writes a persistent session's files for a while after the
  // context has gone, so a folder it used could not be removed once the window had closed.
  auto data = adopt(webkit_website_data_manager_new_ephemeral());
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
  // A script opens no window without the user's click (WebKit refuses it before "create"), in the page or
  // in a frame; "create" itself opens none and at most moves this window.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", site->context.get(),
                                            "user-content-manager", manager, "settings", settings, nullptr));
  g_object_unref(settings);
  // A site page that posts to the command channel gets the refusal of a window that is not "main".
  attach_refusing_channel(manager, s.label);
  g_object_unref(manager);  // the view keeps it
  site->shell.view = WEBKIT_WEB_VIEW(view);

  WebWindow* raw = site.get();
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(view, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), raw);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), raw);
  g_signal_connect(site->context.get(), "download-started", G_CALLBACK(on_download_started), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show(view);

  compile_main_frame_rules(*site);
  start_load(*site, s.first_address);
  return site;
}

util::Status load_web_window_page(WebWindow& site, const std::string& address) {
  // An address the filter refuses is not even asked for (WebKit asks nothing about an about: page).
  if (!site.options.allow_navigation || !site.options.allow_navigation(address)) {
    return util::fail("the window's navigation filter refuses the address");
  }
  switch (site.guard) {
    case WebWindow::Guard::Ready:
      start_load(site, address);
      return {};
    case WebWindow::Guard::Compiling:
      site.waiting_load = address;
      return {};
    case WebWindow::Guard::Failed:
      break;
  }
  return util::fail("the window's main-frame rules could not be set up");
}

SoupCookie* soup_cookie_from(const app::StoreCookie& cookie) {
  // The store tells a domain cookie from a host-only one by a leading dot.
  const std::size_t bare = cookie.domain.find_first_not_of('.');
  const std::string host = bare == std::string::npos ? std::string() : cookie.domain.substr(bare);
  const std::string domain = cookie.host_only ? host : "." + host;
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
      case app::SameSite::Strict:
        soup_cookie_set_same_site_policy(out, SOUP_SAME_SITE_POLICY_STRICT);
        break;
      case app::SameSite::Lax:
        soup_cookie_set_same_site_policy(out, SOUP_SAME_SITE_POLICY_LAX);
        break;
      case app::SameSite::None:
        soup_cookie_set_same_site_policy(out, SOUP_SAME_SITE_POLICY_NONE);
        break;
    }
  }
  return out;
}

app::StoreCookie store_cookie_from(SoupCookie* cookie) {
  app::StoreCookie out;
  out.name = soup_cookie_get_name(cookie) ? soup_cookie_get_name(cookie) : "";
  out.value = soup_cookie_get_value(cookie) ? soup_cookie_get_value(cookie) : "";
  const std::string domain = soup_cookie_get_domain(cookie) ? soup_cookie_get_domain(cookie) : "";
  out.host_only = domain.empty() || domain.front() != '.';
  out.domain = domain.substr(out.host_only ? 0 : 1);
  out.path = soup_cookie_get_path(cookie) ? soup_cookie_get_path(cookie) : "/";
  if (GDateTime* expires = soup_cookie_get_expires(cookie)) out.expires = g_date_time_to_unix(expires);
  out.secure = soup_cookie_get_secure(cookie);
  out.http_only = soup_cookie_get_http_only(cookie);
  switch (soup_cookie_get_same_site_policy(cookie)) {
    case SOUP_SAME_SITE_POLICY_STRICT:
      out.same_site = app::SameSite::Strict;
      break;
    case SOUP_SAME_SITE_POLICY_LAX:
      out.same_site = app::SameSite::Lax;
      break;
    case SOUP_SAME_SITE_POLICY_NONE:
      out.same_site = app::SameSite::None;
      break;
  }
  return out;
}

}  // namespace tessera::shell
