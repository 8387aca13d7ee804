#include "tessera/shell/web_window.h"

#include <algorithm>
#include <cstdint>
#include <optional>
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

// How many navigations a window keeps in mind until its main frame starts a load of their address, and
// how many of the owner's loads.
constexpr std::size_t kNavigationsKept = 64;
constexpr std::size_t kOwnerLoadsKept = 8;

using Earned = WebWindow::Earned;

const char* request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  return request ? webkit_uri_request_get_uri(request) : nullptr;
}

// ---- Who moves the window ----
//
// Frames of other hosts load and draw, but only the shown page, the user's click, the window's own history
// and the owner move the main frame (or open a download). WebKitGTK does not tell which frame a navigation
// is for before its answer. What it tells of the main frame alone: its load ("load-changed": started,
// redirected, committed), the load's main resource (the view's main resource, whose request
// "resource-load-started" gives and whose address follows the server's redirects), and its history (the
// back-forward list, whose entries are the main frame's addresses). The view's own address is no witness:
// while a load starts it may still name the page before. Of every navigation, of any frame, WebKit gives
// the request (with the Referer of the document that started it), the kind and whether a click started it.
//
// So each navigation is noted by its address, and a later navigation of the same address replaces the
// note. It earned Clicked when a click started it (a click anywhere in the window, a frame's too, moves it
// as a browser lets it), and Fresh when the shown page's origin started it (its Referer) as a new
// navigation: a reload, a move in history and a server's redirect carry the Referer of the load they
// repeat or continue, so they earn nothing by it. It earned Return when it reloads the view's address or
// moves back or forward to an entry of the window's own list. Anything else earns nothing.
//
// When the main frame's load asks for its main resource, the load takes the note of that address and uses
// it up (an address the owner asked to load counts as Fresh, kept apart so that frames cannot push it out).
// The main frame's own navigation was the latest of that address, so a note a frame earned before it is
// replaced; one a frame earns between that navigation and the request can only be a click, the shown page
// or a return, each of which could move the window by itself. The load keeps what it took through its
// server's redirects, and its page is shown only when it took something and the owner's filter allows the
// address it reached: checked when its answer arrives, or, for a page with no resource or answer (about:
// pages, pages from the back-forward cache), when it is shown, by the note of the address it shows. A page
// the window returned to starts no sign-on (PageLoadEvent::FinishedAgain). A site whose pages send no
// Referer moves the window only by a click. What moved the window is no proof of who wanted it there: the
// owner's handler is told, for each finished page, the address whose server's redirect brought the main
// frame's own load to it (PageLoad::redirected_from), and decides its sign-ons by that.

std::string without_fragment(std::string_view uri) { return std::string(uri.substr(0, uri.find('#'))); }

void note(WebWindow& site, std::string_view uri, Earned earned) {
  std::string key = without_fragment(uri);
  auto& notes = site.navigations;
  std::erase_if(notes, [&](const auto& held) { return held.first == key; });
  notes.emplace_back(std::move(key), earned);
  if (notes.size() > kNavigationsKept) notes.pop_front();
}

// What the latest navigation of `uri` earned; the note is used up.
Earned take_note(WebWindow& site, std::string_view uri) {
  const std::string key = without_fragment(uri);
  auto& notes = site.navigations;
  const auto it = std::find_if(notes.begin(), notes.end(), [&](const auto& held) { return held.first == key; });
  if (it == notes.end()) return Earned::Nothing;
  const Earned earned = it->second;
  notes.erase(it);
  return earned;
}

// Whether the owner asked to load `uri`. The load that takes it is the latest asked for at that address,
// and it overtook every older one: they go with it, so that none of them is left to let a frame's
// navigation through later.
bool take_owner_load(WebWindow& site, std::string_view uri) {
  const std::string key = without_fragment(uri);
  auto& loads = site.owner_loads;
  const auto latest = std::find(loads.rbegin(), loads.rend(), key);
  if (latest == loads.rend()) return false;
  loads.erase(loads.begin(), latest.base());
  return true;
}

bool same_address(std::string_view a, std::string_view b) { return without_fragment(a) == without_fragment(b); }

// Whether `uri` is the view's address or an entry of the window's own back-forward list.
bool in_own_history(const WebWindow& site, std::string_view uri) {
  WebKitWebView* view = site.shell.view;
  if (const char* current = webkit_web_view_get_uri(view); current && same_address(current, uri)) return true;
  WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(view);
  // WebKit may have made the entry it is moving to the current one already.
  if (WebKitBackForwardListItem* item = webkit_back_forward_list_get_current_item(list)) {
    if (const char* entry = webkit_back_forward_list_item_get_uri(item); entry && same_address(entry, uri)) return true;
  }
  bool found = false;
  for (GList* entries :
       {webkit_back_forward_list_get_back_list(list), webkit_back_forward_list_get_forward_list(list)}) {
    for (GList* item = entries; item && !found; item = item->next) {
      const char* entry = webkit_back_forward_list_item_get_uri(WEBKIT_BACK_FORWARD_LIST_ITEM(item->data));
      found = entry && same_address(entry, uri);
    }
    g_list_free(entries);
  }
  return found;
}

// Whether the request's Referer names the shown page's origin: the shown page (or one of its own origin's
// frames) started it.
bool from_shown_page(const WebWindow& site, WebKitURIRequest* request) {
  SoupMessageHeaders* headers = request ? webkit_uri_request_get_http_headers(request) : nullptr;
  const char* referer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
  const std::string origin = app::page_origin(referer);
  return !origin.empty() && origin == site.shown_origin;
}

void note_navigation(WebWindow& site, WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri) return;
  Earned earned = Earned::Nothing;
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      if (!webkit_navigation_action_is_redirect(action) && in_own_history(site, uri)) earned = Earned::Return;
      break;
    default:
      if (webkit_navigation_action_is_redirect(action)) break;
      if (webkit_navigation_action_is_user_gesture(action)) {
        earned = Earned::Clicked;
      } else if (from_shown_page(site, request)) {
        earned = Earned::Fresh;
      }
      break;
  }
  note(site, uri, earned);
}

void start_load(WebWindow& site, const std::string& address) {
  site.owner_loads.push_back(without_fragment(address));
  if (site.owner_loads.size() > kOwnerLoadsKept) site.owner_loads.pop_front();
  webkit_web_view_load_uri(site.shell.view, address.c_str());
}

// The main frame's load under way is at `uri`: it takes the note of the address and uses it up (the main
// frame's own navigation was the latest of the address either way).
void take_address(WebWindow& site, const char* uri) {
  WebWindow::MainLoad& load = *site.main_load;
  load.address = without_fragment(uri);
  const Earned noted = take_note(site, load.address);
  load.earned = take_owner_load(site, load.address) ? Earned::Fresh : noted;
}

// Whether the main frame may show the page at `uri` as its load under way: the load took something at its
// start, reached `uri`, and the owner's filter allows it.
bool may_show(const WebWindow& site, const char* uri) {
  return uri && site.main_load && site.main_load->earned != Earned::Nothing &&
         same_address(uri, site.main_load->address) && site.options.allow_navigation &&
         site.options.allow_navigation(uri);
}

// Every navigation of every frame is noted, and goes ahead (frames load as in a browser). The main frame's
// page is decided once its answer has arrived (WebKitGTK tells the main frame from a frame only there): the
// main frame's load under way may show it, or it is not shown, for every kind of address. The content rules
// have refused other hosts' http and https pages before their requests. New-window requests go on to
// "create", which opens none.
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
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (may_show(*site, uri)) {
    site->main_load->answer_checked = true;
    site->main_load->address = without_fragment(uri);
    // Shown as a page, or saved: a download of the window's own load.
    site->own_download = without_fragment(uri);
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

// A page without an answer (an about: page, a page from the back-forward cache) that the load under way may
// not show is refused once it is shown: the window goes back to the page it showed before (or to
// about:blank).
void refuse_shown_page(WebWindow& site) {
  site.shown_page_refused = true;
  site.main_load.reset();
  if (webkit_web_view_can_go_back(site.shell.view)) {
    webkit_web_view_go_back(site.shell.view);
  } else {
    start_load(site, "about:blank");
  }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* site = static_cast<WebWindow*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      site->provisional_failure = false;
      site->shown_page_refused = false;
      site->own_download.reset();
      // Its address comes with its main resource (on_resource_load_started), or, for a page without one
      // (an about: page, a page from the back-forward cache), when it is shown.
      site->main_load = WebWindow::MainLoad{};
      break;
    case WEBKIT_LOAD_REDIRECTED:
      // The server's redirect of the main frame's own load: the load goes on with what it took.
      if (site->main_load && !site->main_load->address.empty()) {
        site->main_load->redirected_from = site->main_load->address;
        WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
        const char* now = resource ? webkit_web_resource_get_uri(resource) : nullptr;
        site->main_load->address = now ? without_fragment(now) : std::string();
        if (site->main_load->address.empty()) site->main_load->earned = Earned::Nothing;
      }
      break;
    case WEBKIT_LOAD_COMMITTED: {
      if (site->main_load && site->main_load->address.empty() && uri) take_address(*site, uri);
      if (!site->main_load || !site->main_load->answer_checked) {
        if (!may_show(*site, uri)) return refuse_shown_page(*site);
      }
      // Shown: the page is the one whose origin now starts navigations.
      site->shown_load = site->main_load->earned;
      site->shown_redirected_from = site->main_load->redirected_from;
      site->shown_origin = app::page_origin(site->main_load->address.c_str());
      site->main_load.reset();
      site->own_download.reset();
      break;
    }
    case WEBKIT_LOAD_FINISHED:
      break;
  }
  // A page refused or failed before it replaced the shown one, or refused once shown: the shown page did
  // not load again.
  if (event == WEBKIT_LOAD_FINISHED &&
      (std::exchange(site->provisional_failure, false) || std::exchange(site->shown_page_refused, false))) {
    return;
  }
  if (!site->options.on_page_load) return;
  if (event == WEBKIT_LOAD_STARTED) site->options.on_page_load({command::PageLoadEvent::Started, std::nullopt});
  if (event == WEBKIT_LOAD_FINISHED) {
    command::PageLoad load{command::PageLoadEvent::Finished, std::nullopt};
    if (site->shown_load == Earned::Return) {
      load.event = command::PageLoadEvent::FinishedAgain;
    } else if (!site->shown_redirected_from.empty()) {
      load.redirected_from = site->shown_redirected_from;
    }
    site->options.on_page_load(load);
  }
}

// The main frame's load under way asks for its main resource: the address the load is for.
void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                              gpointer data) {
  auto* site = static_cast<WebWindow*>(data);
  if (resource != webkit_web_view_get_main_resource(view) || !site->main_load) return;
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && *uri) take_address(*site, uri);
}

// A page the filter or the content rules refused leaves the window on its page, without an error page.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, const char*, GError* error, gpointer data) {
  auto* site = static_cast<WebWindow*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) {
    site->provisional_failure = true;
    site->main_load.reset();
  }
  return error && error->domain == WEBKIT_POLICY_ERROR;
}

// Location, camera, microphone, notifications and whatever else a site asks for: refused.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// ---- Downloads: nothing is written before the user has chosen where ----

// The save dialogs no download holds, hidden, for the next one that asks (of any window). A save dialog
// is never destroyed while the program runs: GTK's file chooser starts a timer when its name is set that
// it stops only once the chooser is freed, and a chooser destroyed before the timer ran but still held
// elsewhere in GTK (its own file work holds it for a while) meets its destroyed file list when the timer
// runs. So there are as many as dialogs were ever open at once, one per window at most.
std::vector<GtkFileChooserNative*>& spare_choosers() {
  static auto* const spare = new std::vector<GtkFileChooserNative*>;  // main thread only; kept to the end
  return *spare;
}

// Lets go of the download's save dialog: hidden (an open one emits no answer), bound to no window, and
// kept for the next download.
void release_chooser(WebWindowDownload& entry) {
  GtkFileChooserNative* chooser = std::exchange(entry.chooser, nullptr);
  if (!chooser) return;
  g_signal_handlers_disconnect_by_data(chooser, &entry);
  gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser));
  gtk_native_dialog_set_transient_for(GTK_NATIVE_DIALOG(chooser), nullptr);
  spare_choosers().push_back(chooser);
}

// A spare save dialog, or a new one.
GtkFileChooserNative* take_chooser() {
  auto& spare = spare_choosers();
  if (!spare.empty()) {
    GtkFileChooserNative* chooser = spare.back();
    spare.pop_back();
    return chooser;
  }
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(kSaveDialogTitle, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  return chooser;
}

// The download has ended (WebKit may end it while its dialog is still open): the dialog goes first, so
// that no answer of it reaches the entry, then the entry.
void forget_download(WebWindowDownload* entry) {
  release_chooser(*entry);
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
  release_chooser(*entry);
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
// that is not offered (on_download_started), or that comes while a save dialog is open, is refused.
gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer data) {
  auto* entry = static_cast<WebWindowDownload*>(data);
  const command::WebWindowOptions& options = entry->site->options;
  if (!options.download_name || !entry->offered || save_dialog_open(*entry->site)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const char* folder = downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR) ? downloads : g_get_home_dir();
  entry->chooser = take_chooser();
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(entry->chooser);
  gtk_native_dialog_set_transient_for(GTK_NATIVE_DIALOG(entry->chooser), entry->site->shell.window);
  gtk_file_chooser_set_current_folder(chooser, folder);
  gtk_file_chooser_set_current_name(chooser, options.download_name(suggested ? suggested : "").c_str());
  g_signal_connect(entry->chooser, "response", G_CALLBACK(on_save_chosen), entry);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(entry->chooser));
  return TRUE;
}

// Also after a failure or a cancel ("failed" comes first).
void on_download_finished(WebKitDownload*, gpointer data) { forget_download(static_cast<WebWindowDownload*>(data)); }

// Whether `uri` is on the shown page's origin or on one of the window's sites.
bool on_shown_origin_or_sites(const WebWindow& site, const char* uri) {
  const std::string origin = app::page_origin(uri);
  if (origin.empty()) return false;
  if (origin == site.shown_origin) return true;
  const auto& hosts = site.options.main_frame_hosts;
  return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& host) { return origin == "https://" + host; });
}

// A download is judged by its own request: the window's own load (the main frame's answer that its load
// under way let through and that became no page), the latest navigation of its address when a click
// started it, or when the shown page started it for a file on its own origin or one of the window's sites
// (the note is used up either way), or a file the shown page made itself (a blob: address whose origin is
// the shown page's; a data: file is refused). A frame of another host gets nothing by the shown page's
// Referer its first load carries, and a frame's reload, history move or redirect answered as a download
// earned nothing, whatever Referer it carries.
bool offered(WebWindow& site, WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri) return false;
  if (std::string_view(uri).starts_with("data:")) return false;
  if (std::string_view(uri).starts_with("blob:")) {
    const std::string origin = app::page_origin(uri);
    return !origin.empty() && origin == site.shown_origin;
  }
  if (site.own_download && same_address(*site.own_download, uri)) {
    site.own_download.reset();
    return true;
  }
  const Earned earned = take_note(site, uri);
  return earned == Earned::Clicked || (earned == Earned::Fresh && on_shown_origin_or_sites(site, uri));
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* site = static_cast<WebWindow*>(data);
  auto entry = std::make_unique<WebWindowDownload>();
  entry->site = site;
  entry->download = retain(download);
  entry->offered = offered(*site, download);
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), entry.get());
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), entry.get());
  site->downloads.push_back(std::move(entry));
}

// A window that goes ends its downloads: the data of the session it belonged to is being wiped.
void end_downloads(WebWindow& site) {
  auto downloads = std::move(site.downloads);
  for (auto& entry : downloads) {
    g_signal_handlers_disconnect_by_data(entry->download.get(), entry.get());
    release_chooser(*entry);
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

std::unique_ptr<WebWindow> build_web_window(ShellHandle& owner, command::WebWindowOptions options) {
  auto site = std::make_unique<WebWindow>();
  site->owner = &owner;
  site->options = std::move(options);
  site->self = std::make_shared<WebWindow*>(site.get());
  const command::WebWindowOptions& s = site->options;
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
  g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load_started), raw);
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

SoupCookie* soup_cookie_from(const net::StoreCookie& cookie) {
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
      case net::SameSite::Strict:
        soup_cookie_set_same_site_policy(out, SOUP_SAME_SITE_POLICY_STRICT);
        break;
      case net::SameSite::Lax:
        soup_cookie_set_same_site_policy(out, SOUP_SAME_SITE_POLICY_LAX);
        break;
      case net::SameSite::None:
        soup_cookie_set_same_site_policy(out, SOUP_SAME_SITE_POLICY_NONE);
        break;
    }
  }
  return out;
}

net::StoreCookie store_cookie_from(SoupCookie* cookie) {
  net::StoreCookie out;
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
      out.same_site = net::SameSite::Strict;
      break;
    case SOUP_SAME_SITE_POLICY_LAX:
      out.same_site = net::SameSite::Lax;
      break;
    case SOUP_SAME_SITE_POLICY_NONE:
      out.same_site = net::SameSite::None;
      break;
  }
  return out;
}

}  // namespace tessera::shell
