// What command bodies may ask of the running application. The shell implements it over GTK; the bridge
// driver of the test build implements it without a display.
#pragma once

#include <functional>
#include <string>

#include "tessera/util/result.h"

namespace tessera {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Runs `task` on the thread that owns the windows, after the tasks posted before it. Never waits.
  virtual void run_on_main(std::function<void()> task) = 0;

  // Opens `url` with the user's default program for it. Waits until the program has been started (not
  // until it ends). Safe to call from any thread.
  virtual Status open_url(const std::string& url) = 0;

  // Ends the application with `status` as soon as the main thread gets to it.
  virtual void exit(int status) = 0;

  // The assistant's extra windows, found by label. Safe to call from any thread; each waits for the main
  // thread. Without a window implementation no such window exists.
  virtual bool window_exists(const std::string& label) {
    (void)label;
    return false;
  }
  virtual Status hide_window(const std::string& label) { return missing_window(label); }
  // Wipes everything the window's web view stored: cookies, caches, local storage.
  virtual Status clear_window_data(const std::string& label) { return missing_window(label); }
  virtual Status destroy_window(const std::string& label) { return missing_window(label); }

 private:
  static Status missing_window(const std::string& label) { return fail("no window " + label); }
};

}  // namespace tessera
