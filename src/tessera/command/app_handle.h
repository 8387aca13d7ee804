// What command bodies may ask of the running application. The shell implements it over GTK; the bridge
// driver of the test build implements it without a display.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessera/net/cookie.h"
#include "tessera/util/result.h"

namespace tessera::command {

// A page of the web window's main frame started loading, or finished: as a new page, or as one the window
// returned to (back, forward, reload), which starts no sign-on.
enum class PageLoadEvent { Started, Finished, FinishedAgain };

// One event of the main frame's loads. For a finished page, `redirected_from` is the address whose server
// answered the main frame's own load with the redirect that brought it to the page (the last of its
// redirects; without fragment); none when that load was not redirected, and for a page the window
// returned to.
struct PageLoad {
  PageLoadEvent event = PageLoadEvent::Started;
  std::optional<std::string> redirected_from;
};

// An extra window with a web view of its own (the web window), as its owner asks the shell to build it.
// The handlers run on the main thread, in the window's event handling; none of them may wait for a worker
// or for a lock that a worker holds while it waits for the main thread.
struct WebWindowOptions {
  std::string label;
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::string first_address;
  // A folder of the window's own, for what the shell keeps of it while it lives. Its web data (cookies,
  // storage, caches) is shared with no other view and ends with the window: WebKit keeps it in memory, in a
  // network session of the window's own. Its traffic takes the system's default proxy settings, never one
  // of the assistant's.
  std::filesystem::path data_folder;
  // Asked for every page the window's main frame is about to show (redirects included), once its answer
  // has arrived; false cancels it and the window stays on its page. Frames load as in a browser.
  std::function<bool(const std::string& address)> allow_navigation;
  // The hosts whose https pages (default port, no user name or password) the main frame may ask for: the
  // request of a main-frame page of any other http or https address is never sent. Must agree with
  // allow_navigation, which also decides every other kind of address.
  std::vector<std::string> main_frame_hosts;
  // A download asks the user where to save it with the desktop's save dialog, which proposes the name this
  // gives for the site's suggested name, in the user's Downloads folder. Nothing is written before the user
  // has chosen, nor after a cancel. Without it every download is refused.
  std::function<std::string(const std::string& suggested)> download_name;
  // A page asked for a new window with this address. No new window is ever opened; an answer moves this
  // window there (from a later turn of the main loop).
  std::function<std::optional<std::string>(const std::string& address)> new_window_target;
  // A page of the window's main frame started or finished loading (PageLoad).
  std::function<void(const PageLoad& load)> on_page_load;
  // The window has been destroyed and its web view has let go of `data_folder`.
  std::function<void()> on_gone;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Runs `task` on the thread that owns the windows, after the tasks posted before it. Never waits.
  virtual void run_on_main(std::function<void()> task) = 0;

  // Runs `task` on a worker thread, for work a window handler starts and does not wait for. Without
  // workers of its own, an implementation runs it at once on the calling thread.
  virtual void run_in_background(std::function<void()> task) {
    const std::function<void()> run = std::move(task);
    run();
  }

  // Opens `url` with the user's default program for it. Waits until the program has been started (not
  // until it ends). Safe to call from any thread.
  virtual util::Status open_url(const std::string& url) = 0;

  // Ends the application with `status` as soon as the main thread gets to it.
  virtual void exit(int status) = 0;

  // The assistant's extra windows, found by label. Safe to call from any thread: from another thread each
  // waits for the main thread, for a bounded time, and fails when it runs out (window_exists then answers
  // yes: a window that may still be there is never forgotten).
  // Without a window implementation no such window exists.
  virtual bool window_exists(const std::string& label) {
    (void)label;
    return false;
  }
  virtual util::Status hide_window(const std::string& label) { return missing_window(label); }
  // Wipes everything the window's web view stored: cookies, caches, local storage. Waits until it is done.
  virtual util::Status clear_window_data(const std::string& label) { return missing_window(label); }
  virtual util::Status destroy_window(const std::string& label) { return missing_window(label); }

  // Builds the window hidden, on `options.first_address`.
  virtual util::Status create_web_window(WebWindowOptions options) { return missing_window(std::move(options.label)); }
  // The address the window's web view shows; none when there is no such window or it cannot be read.
  virtual std::optional<std::string> window_address(const std::string& label) {
    (void)label;
    return std::nullopt;
  }
  virtual util::Status navigate_window(const std::string& label, const std::string& address) {
    (void)address;
    return missing_window(label);
  }
  virtual util::Status show_window(const std::string& label) { return missing_window(label); }
  virtual util::Status focus_window(const std::string& label) { return missing_window(label); }
  // Runs `script` in the page world of the window's main frame; does not wait for it to run.
  virtual util::Status evaluate_script(const std::string& label, const std::string& script) {
    (void)script;
    return missing_window(label);
  }
  // Sets one cookie in the window's cookie store as it is given. Waits until it is set.
  virtual util::Status set_window_cookie(const std::string& label, const net::StoreCookie& cookie) {
    (void)cookie;
    return missing_window(label);
  }
  // The cookies the window's store would send to `address`, in the store's order, as the store keeps them.
  // Fails with the store's own text, or the shell's when the request or its answer cannot be carried.
  virtual util::Result<std::vector<net::StoreCookie>> window_cookies(const std::string& label,
                                                                     const std::string& address) {
    (void)address;
    return util::fail("no window " + label);
  }

 private:
  static util::Status missing_window(std::string label) { return util::fail("no window " + std::move(label)); }
};

}  // namespace tessera::command
