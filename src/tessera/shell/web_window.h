// The web window: a window of its own with a web view over its own web context and data folder, its main
// frame kept on the sites its owner allows (frames load as in a browser, but move the window or start a
// download only after the user's click), never opening a second window, never granting a site a
// permission, never writing a download the user has not placed with the save dialog, and never sent
// through a proxy of the assistant's. Main thread only.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "tessera/app/window_handle.h"
#include "tessera/platform/gobject_ptr.h"
#include "tessera/shell/shell_window.h"
#include "tessera/util/result.h"

namespace tessera::shell {

class ShellHandle;
struct WebWindow;

// A download of the window, from its start to its end; while `chooser` is set the save dialog asks where
// it goes, and the download waits. One the window did not start for the shown page or the user's click
// is refused.
struct WebWindowDownload {
  WebWindow* site = nullptr;
  platform::GObjectPtr<WebKitDownload> download;
  bool from_page_or_click = false;
  GtkFileChooserNative* chooser = nullptr;  // owned while set
};

struct WebWindow {
  ShellHandle* owner = nullptr;
  ShellWindow shell;
  app::WebWindowOptions options;
  platform::GObjectPtr<WebKitWebContext> context;
  WebKitWebsiteDataManager* data = nullptr;  // belongs to `context`

  // The rules that keep the main frame's requests on `options.main_frame_hosts` are compiled when the
  // window is built. Until they are in place a load waits in `waiting_load` (a later one replaces it); when
  // they cannot be set up, loads fail.
  enum class Guard { Compiling, Ready, Failed } guard = Guard::Compiling;
  std::optional<std::string> waiting_load;
  // The main frame's last load failed before its page changed: its "finished" is not a page that finished.
  bool provisional_failure = false;

  // Who may move the main frame (web_window.cpp, "Who moves the window"): the addresses (without their
  // fragment, the oldest dropped beyond a bound) of the loads the owner asked for and of the navigations
  // that a click or the shown page started, that the main frame has not shown yet; the shown page's
  // origin; whether a load the owner asked for is under way (its server's redirects are its own).
  std::deque<std::string> started_by_owner;
  std::deque<std::string> started_by_page_or_click;
  std::string shown_origin;
  bool owner_load_under_way = false;
  // The main frame's load under way has had its answer looked at (pages without one, such as about:
  // pages, are looked at when shown); the page it showed was refused, and its "finished" is no page.
  bool answer_checked = false;
  bool shown_page_refused = false;
  std::vector<std::unique_ptr<WebWindowDownload>> downloads;
  // Points at this window until it is destroyed; what answers later (the rules' compilation) holds a copy.
  std::shared_ptr<WebWindow*> self;
};

// Builds the window, hidden, and starts loading `options.first_address`. When the window is destroyed it
// tells `owner` (forget_web_window), and once its web context is finalised it calls `options.on_gone`.
std::unique_ptr<WebWindow> build_web_window(ShellHandle& owner, app::WebWindowOptions options);

// Loads `address` in the window's main frame (waiting for the main-frame rules, see WebWindow). Fails
// when the rules could not be set up, or when the owner's navigation filter refuses the address.
util::Status load_web_window_page(WebWindow& site, const std::string& address);

// The content rules, in WebKit's content-blocker form, that refuse every page of the main frame whose
// address does not begin with "https://<host>/" for one of `hosts`, before its request is sent.
std::string main_frame_rules(const std::vector<std::string>& hosts);

// A cookie for the store, and one of the store as the sign-on code reads it: the store marks a domain
// cookie (one not host-only) with a leading dot on its domain.
SoupCookie* soup_cookie_from(const app::StoreCookie& cookie);
app::StoreCookie store_cookie_from(SoupCookie* cookie);

}  // namespace tessera::shell
