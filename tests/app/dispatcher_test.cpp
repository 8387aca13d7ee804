#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/event_wait.h"
#include "tessera/app/app_state.h"
#include "tessera/app/dispatcher.h"
#include "tessera/app/worker_pool.h"
#include "tessera/command/app_handle.h"

namespace tessera {
namespace {

using namespace std::chrono_literals;

// The main thread of these tests: posted tasks run when the test asks for them. Opening an address takes
// a few milliseconds, longer than the main thread waits for an answer.
class TestApp final : public command::AppHandle {
 public:
  void run_on_main(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }
  util::Status open_url(const std::string&) override {
    std::this_thread::sleep_for(3ms);
    return {};
  }
  void exit(int) override {}

  // Runs posted tasks until `done` holds.
  void run_until(const std::function<bool()>& done) {
    while (!done()) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(wake_.wait_for(lock, testing::kEventWait, [this] { return !tasks_.empty(); }))
            << "an answer never came";
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  // Runs every task posted so far, waiting for none.
  void run_posted() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
};

// Notes the thread its last copy goes away on: a reply may hold the window's objects, which only the main
// thread may let go.
struct Witness {
  std::thread::id* released_on;
  ~Witness() { *released_on = std::this_thread::get_id(); }
};

TEST(DispatcherTest, QuickAndSlowCallsAtOnceAreEachAnsweredOnceOnTheMainThread) {
  auto app = std::make_shared<TestApp>();
  app::AppState state(app);
  auto pool = std::make_unique<app::WorkerPool>(8);
  app::Dispatcher dispatcher(state, *pool);
  const command::WindowInfo window{"main", std::string("pathwell://localhost/")};
  const auto main_thread = std::this_thread::get_id();

  constexpr int kCalls = 400;
  std::vector<int> answers(kCalls, 0);
  std::vector<std::string> texts(kCalls);
  std::vector<std::thread::id> answered_on(kCalls), released_on(kCalls);
  int answered = 0;
  for (int round = 0; round < 2; ++round) {
    // One after another, then all at once: the main thread answers itself or leaves it to the post.
    for (int i = round; i < kCalls; i += 2) {
      // Every fourth call is slow (it opens an address), the others answer at once.
      const std::string kind = i % 4 < 2 ? "nowhere" : "shop";
      auto witness = std::make_shared<Witness>(Witness{&released_on[i]});
      dispatcher.handle_message(window, R"({"command":"tessera_open","args":{"kind":")" + kind + R"("}})",
                                [&, i, witness](std::string text) {
                                  ++answers[i];
                                  ++answered;
                                  texts[i] = std::move(text);
                                  answered_on[i] = std::this_thread::get_id();
                                });
      if (round == 0) app->run_until([&] { return answers[i] == 1; });
    }
  }
  app->run_until([&] { return answered == kCalls; });
  // Every worker has ended: a second answer, were there one, has been posted by now.
  pool.reset();
  app->run_posted();

  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i], 1);
    EXPECT_EQ(texts[i], i % 4 < 2 ? R"({"ok":false,"error":"未知网站入口"})" : R"({"ok":true,"value":null})");
    EXPECT_EQ(answered_on[i], main_thread);
    EXPECT_EQ(released_on[i], main_thread);
  }
}

}  // namespace
}  // namespace tessera
