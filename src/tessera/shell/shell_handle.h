// The running application as command bodies reach it: the main window, the web windows by label, and the
// threads. GTK and WebKit are touched on the main thread only (the thread that built the handle); a call
// from any other thread is posted to the main loop and waited for, for a bounded time, so that a worker
// holding a lock never waits forever for a main thread that is busy or gone. A call the worker gave up on
// before the main thread got to it never runs: the failure the worker reported stays true. The one
// exception is a window's destruction, which runs late rather than never. One the main thread has started
// is waited for to its end (WebKit's answer to it, for a second bound); a cookie that WebKit sets after
// that bound is removed again as soon as its answer comes, unless a newer one of the same name, domain and
// path has been asked for meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tessera/command/app_handle.h"
#include "tessera/net/cookie.h"
#include "tessera/shell/shell_window.h"

namespace tessera::app {
class WorkerPool;
}

namespace tessera::shell {

struct WebWindow;

class ShellHandle final : public command::AppHandle {
 public:
  // How long a worker waits for the main thread to start one window operation.
  static constexpr std::chrono::milliseconds kMainThreadWait{20000};
  // How long a worker then waits for WebKit to answer an operation the main thread has started.
  static constexpr std::chrono::milliseconds kWebKitAnswerWait{20000};

  // Call on the thread that runs the main loop; `workers` runs what the windows' handlers start.
  explicit ShellHandle(app::WorkerPool* workers);
  ~ShellHandle() override;
  ShellHandle(const ShellHandle&) = delete;
  ShellHandle& operator=(const ShellHandle&) = delete;

  void run_on_main(std::function<void()> task) override;
  void run_in_background(std::function<void()> task) override;
  util::Status open_url(const std::string& url) override;
  void exit(int status) override;

  bool window_exists(const std::string& label) override;
  util::Status hide_window(const std::string& label) override;
  util::Status clear_window_data(const std::string& label) override;
  util::Status destroy_window(const std::string& label) override;
  util::Status create_web_window(command::WebWindowOptions options) override;
  std::optional<std::string> window_address(const std::string& label) override;
  util::Status navigate_window(const std::string& label, const std::string& address) override;
  util::Status show_window(const std::string& label) override;
  util::Status focus_window(const std::string& label) override;
  util::Status evaluate_script(const std::string& label, const std::string& script) override;
  util::Status set_window_cookie(const std::string& label, const net::StoreCookie& cookie) override;
  util::Result<std::vector<net::StoreCookie>> window_cookies(const std::string& label,
                                                             const std::string& address) override;

  // ---- Main thread only ----
  void quit(int status);
  int exit_status() const { return exit_status_; }
  // The window of that label, if it exists.
  ShellWindow* window(const std::string& label);
  // The web window of that label, if it exists.
  WebWindow* web_window(const std::string& label);
  // The web windows' labels, in label order.
  std::vector<std::string> web_window_labels() const;
  // Drops the web window of that label; called by its "destroy" handler.
  void forget_web_window(const std::string& label);

  ShellWindow main_window;

#ifdef PATHWELL_TESTING
  // Shortens (or restores) how long a worker waits for the main thread to start an operation, so that a
  // test can show a stalled main thread without waiting kMainThreadWait.
  void set_main_thread_wait_for_test(std::chrono::milliseconds wait) { main_thread_wait_ = wait; }
  // The same for the wait for WebKit's answer (kWebKitAnswerWait), for a test that holds WebKit back.
  void set_webkit_answer_wait_for_test(std::chrono::milliseconds wait) { webkit_answer_wait_ = wait; }
#endif

 private:
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // What a call given up on before the main thread got to it becomes: never run, or run late all the same.
  enum class WhenLate { Cancelled, RunsLate };
  // Runs `work` on the main thread and answers its result, or `fallback` when the main thread does not
  // get to it in time.
  template <class T>
  T on_main(std::function<T()> work, T fallback, WhenLate late = WhenLate::Cancelled);
  // As on_main, for work that answers later through the callback it is given (exactly once). The callback
  // tells whether the worker still waited for the answer: false when it had stopped waiting and reported
  // `fallback`, and what landed is the caller's to undo.
  template <class T>
  T on_main_async(std::function<void(std::function<bool(T)>)> start, T fallback);

  const std::thread::id main_thread_;
  app::WorkerPool* workers_;
  std::atomic<std::chrono::milliseconds> main_thread_wait_{kMainThreadWait};
  std::atomic<std::chrono::milliseconds> webkit_answer_wait_{kWebKitAnswerWait};
  std::map<std::string, std::unique_ptr<WebWindow>> web_windows_;
  int exit_status_ = 0;
  bool quitting_ = false;
};

}  // namespace tessera::shell
