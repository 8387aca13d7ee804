// An application handle without a display: tasks for the main thread queue up until the thread that owns
// them runs them (`run`); addresses open through GIO; windows do not exist.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "tessera/command/app_handle.h"
#include "tessera/platform/open_uri.h"

namespace tessera::testing {

class QueuedApp final : public command::AppHandle {
 public:
  void run_on_main(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

  util::Status open_url(const std::string& url) override { return platform::launch_default_for_uri(url, nullptr); }

  void exit(int status) override {
    run_on_main([status] {
      std::fflush(stdout);
      std::_Exit(status);
    });
  }

  // Runs posted tasks on the calling thread until `done` holds after a task.
  void run(const std::function<bool()>& done) {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      if (done()) return;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace tessera::testing
