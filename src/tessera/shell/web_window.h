// The web window: a window of its own with a web view over its own web context and data folder, its main
// frame kept on the sites its owner allows (frames load as in a browser, but move the window or start a
// download only by the user's click), never opening a second window, never granting a site a
// permission, never writing a download the user has not placed with the save dialog, and never sent
// through a proxy of the assistant's. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "tessera/command/app_handle.h"
#include "tessera/net/cookie.h"
#include "tessera/platform/gobject_ptr.h"
#include "tessera/shell/shell_window.h"
#include "tessera/util/result.h"

namespace tessera::shell {

class ShellHandle;
struct WebWindow;

// A download of the window, from its start to its end; while `chooser` is set the save dialog asks where
// it goes, and the download waits (the dialog is lent to the download: web_window.cpp keeps the dialogs).
// One that is not offered (the window's own load, a click, the shown page for a file of its own origin or
// of the window's sites, or a blob: file the shown page made) is refused.
struct WebWindowDownload {
  WebWindow* site = nullptr;
  platform::GObjectPtr<WebKitDownload> download;
  bool offered = false;
  GtkFileChooserNative* chooser = nullptr;  // held while set
};

struct WebWindow {
  ShellHandle* owner = nullptr;
  ShellWindow shell;
  command::WebWindowOptions options;
  platform::GObjectPtr<WebKitWebContext> context;
  WebKitWebsiteDataManager* data = nullptr;  // belongs to `context`

  // The rules that keep the main frame's requests on `options.main_frame_hosts` are compiled when the
  // window is built. Until they are in place a load waits in `waiting_load` (a later one replaces it); when
  // they cannot be set up, loads fail.
  enum class Guard { Compiling, Ready, Failed } guard = Guard::Compiling;
  std::optional<std::string> waiting_load;
  // The main frame's last load failed before its page changed: its "finished" is not a page that finished.
  bool provisional_failure = false;

  // Who may move the main frame (web_window.cpp, "Who moves the window"). What the latest navigation of an
  // address earned (of any frame: the shown page, a click, or a return to a page of the window's own
  // history), the oldest dropped beyond a bound; the addresses the owner asked to load that the main frame
  // has not started yet (a load that takes one drops the older ones); the shown page's origin.
  enum class Earned { Nothing, Fresh, Clicked, Return };
  std::deque<std::pair<std::string, Earned>> navigations;
  std::deque<std::string> owner_loads;
  std::string shown_origin;
  // The main frame's load under way, from its start: the address of its main resource (its server's
  // redirects followed; empty until the resource is asked for, and for a page without one until it is
  // shown) and what the load took at that address (Nothing: it is not shown). `answer_checked`: its answer
  // has been looked at (pages without one, such as about: pages, are looked at when shown).
  // `redirected_from`: the address whose server's redirect brought the load to `address` (empty: none).
  struct MainLoad {
    std::string address;
    Earned earned = Earned::Nothing;
    bool answer_checked = false;
    std::string redirected_from;
  };
  std::optional<MainLoad> main_load;
  // The main frame's load that was shown, until it has finished: a return to a page of the window's own
  // history (back, forward, reload) or a new page, and the address its server's redirect came from.
  Earned shown_load = Earned::Nothing;
  std::string shown_redirected_from;
  // The main frame's own answer that was let through and not shown as a page: a download of the window's
  // own load.
  std::optional<std::string> own_download;
  // The page shown was refused, and its "finished" is no page.
  bool shown_page_refused = false;
  // Of the cookies the owner asked to set that have not landed yet, by name, domain and path (ShellHandle's
  // cookie_key): the serial of the latest asked for and how many are still under way; and the last serial
  // given. A cookie that lands after its owner stopped waiting is removed again only while no newer one of
  // the same name, domain and path has been asked for. A name goes once all of its cookies have landed.
  struct CookieSets {
    std::uint64_t newest = 0;
    std::size_t under_way = 0;
  };
  std::map<std::string, CookieSets> cookie_sets;
  std::uint64_t cookie_serial = 0;
  std::vector<std::unique_ptr<WebWindowDownload>> downloads;
  // Points at this window until it is destroyed; what answers later (the rules' compilation) holds a copy.
  std::shared_ptr<WebWindow*> self;
};

// Builds the window, hidden, and starts loading `options.first_address`. When the window is destroyed it
// tells `owner` (forget_web_window), and once its web context is finalised it calls `options.on_gone`.
std::unique_ptr<WebWindow> build_web_window(ShellHandle& owner, command::WebWindowOptions options);

// Loads `address` in the window's main frame (waiting for the main-frame rules, see WebWindow). Fails
// when the rules could not be set up, or when the owner's navigation filter refuses the address.
util::Status load_web_window_page(WebWindow& site, const std::string& address);

// The content rules, in WebKit's content-blocker form, that refuse every page of the main frame whose
// address does not begin with "https://<host>/" for one of `hosts`, before its request is sent.
std::string main_frame_rules(const std::vector<std::string>& hosts);

// A cookie for the store, and one of the store as the sign-on code reads it: the store marks a domain
// cookie (one not host-only) with a leading dot on its domain.
SoupCookie* soup_cookie_from(const net::StoreCookie& cookie);
net::StoreCookie store_cookie_from(SoupCookie* cookie);

}  // namespace tessera::shell
