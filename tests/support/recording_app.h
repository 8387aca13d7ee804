// An application handle whose windows exist by label; every window operation is recorded and may be
// told to fail.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tessera/command/app_handle.h"

namespace tessera::testing {

// Every window call is appended to `calls` under the mutex, so a test can check which operations
// ran and in what order. The public set and flags are set by the test beforehand: `windows`
// decides what exists, and each `*_fails` flag turns its operation into a failure.
class RecordingApp final : public command::AppHandle {
 public:
  // Runs the task at once on the calling thread, so posted work is done before the call returns.
  void run_on_main(std::function<void()> task) override { task(); }
  util::Status open_url(const std::string&) override { return {}; }
  void exit(int) override {}

  // Logged as "exists <label>" and answered from `windows`.
  bool window_exists(const std::string& label) override {
    std::lock_guard lock(mutex_);
    calls.push_back("exists " + label);
    return windows.count(label) > 0;
  }
  util::Status hide_window(const std::string& label) override { return record("hide", label, hide_fails); }
  util::Status clear_window_data(const std::string& label) override { return record("clear", label, clear_fails); }
  util::Status destroy_window(const std::string& label) override {
    // The call is logged even when it fails, and the label leaves `windows` only when it does not
    // fail; a failing destroy leaves the window existing for later `window_exists` calls.
    auto done = record("destroy", label, destroy_fails);
    if (done) windows.erase(label);
    return done;
  }

  std::set<std::string> windows;
  std::vector<std::string> calls;
  bool hide_fails = false;
  bool clear_fails = false;
  bool destroy_fails = false;

 private:
  // Logs "<what> <label>", for example "hide main", then returns a failure reading "<what> failed"
  // when `fails` is set.
  util::Status record(const std::string& what, const std::string& label, bool fails) {
    std::lock_guard lock(mutex_);
    calls.push_back(what + " " + label);
    if (fails) return util::fail(what + " failed");
    return {};
  }
  std::mutex mutex_;
};

}  // namespace tessera::testing
