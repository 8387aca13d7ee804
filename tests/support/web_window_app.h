// An application handle with web windows but no display: each window keeps the options it was built with,
// its address, its cookie store and the scripts it was given; every operation is recorded and each kind
// may be told to fail. "Main thread" work runs at once on the calling thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tessera/command/app_handle.h"
#include "tessera/net/cookie.h"

namespace tessera::testing {

class WebWindowApp final : public command::AppHandle {
 public:
  struct Window {
    command::WebWindowOptions options;
    std::string address;
    std::vector<net::StoreCookie> cookies;
    std::vector<std::string> scripts;
    bool shown = false;
  };

  void run_on_main(std::function<void()> task) override { task(); }
  util::Status open_url(const std::string&) override { return {}; }
  void exit(int) override {}

  bool window_exists(const std::string& label) override {
    std::lock_guard lock(mutex_);
    return windows.count(label) > 0;
  }
  util::Status hide_window(const std::string& label) override {
    return with(label, "hide", [](Window&) {});
  }
  util::Status clear_window_data(const std::string& label) override {
    return with(label, "clear", [](Window& w) { w.cookies.clear(); });
  }
  util::Status destroy_window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    calls.push_back("destroy");
    if (windows.erase(label) == 0) return util::fail("no window");
    return {};
  }
  util::Status create_web_window(command::WebWindowOptions options) override {
    std::lock_guard lock(mutex_);
    calls.push_back("create");
    if (failing.count("create")) return util::fail("create failed");
    const std::string label = options.label;
    Window& w = windows[label];
    w.address = options.first_address;
    w.options = std::move(options);
    return {};
  }
  std::optional<std::string> window_address(const std::string& label) override {
    std::lock_guard lock(mutex_);
    auto it = windows.find(label);
    if (it == windows.end()) return std::nullopt;
    return it->second.address;
  }
  util::Status navigate_window(const std::string& label, const std::string& address) override {
    return with(label, "navigate", [&](Window& w) { w.address = address; });
  }
  util::Status show_window(const std::string& label) override {
    return with(label, "show", [](Window& w) { w.shown = true; });
  }
  util::Status focus_window(const std::string& label) override {
    return with(label, "focus", [](Window&) {});
  }
  util::Status evaluate_script(const std::string& label, const std::string& script) override {
    return with(label, "script", [&](Window& w) { w.scripts.push_back(script); });
  }
  util::Status set_window_cookie(const std::string& label, const net::StoreCookie& cookie) override {
    std::lock_guard lock(mutex_);
    calls.push_back("cookie");
    if (cookies_before_failure && (*cookies_before_failure)-- == 0) return util::fail("cookie refused");
    auto it = windows.find(label);
    if (it == windows.end()) return util::fail("no window");
    it->second.cookies.push_back(cookie);
    return {};
  }
  util::Result<std::vector<net::StoreCookie>> window_cookies(const std::string& label, const std::string&) override {
    std::lock_guard lock(mutex_);
    auto it = windows.find(label);
    if (it == windows.end()) return util::fail("no window");
    return it->second.cookies;
  }

  // The one window there is (tests that build more look them up by label).
  Window& only() {
    std::lock_guard lock(mutex_);
    return windows.begin()->second;
  }
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls, {});
  }

  std::map<std::string, Window> windows;
  std::vector<std::string> calls;
  std::set<std::string> failing;              // operation names: "create", "navigate", "show", …
  std::optional<int> cookies_before_failure;  // that many cookies are set, then one fails

 private:
  template <class F>
  util::Status with(const std::string& label, const std::string& what, F change) {
    std::lock_guard lock(mutex_);
    calls.push_back(what);
    if (failing.count(what)) return util::fail(what + " failed");
    auto it = windows.find(label);
    if (it == windows.end()) return util::fail("no window");
    change(it->second);
    return {};
  }
  std::mutex mutex_;
};

}  // namespace tessera::testing
