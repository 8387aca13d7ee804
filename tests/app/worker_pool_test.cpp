#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <thread>

#include "support/event_wait.h"
#include "tessera/app/worker_pool.h"

namespace tessera {
namespace {

using namespace std::chrono_literals;

// The threads of this process: the test's own and the pool's.
std::ptrdiff_t process_threads() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
}

TEST(WorkerPoolTest, LongTasksDoNotHoldUpLaterOnes) {
  app::WorkerPool pool(8);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Several tasks that wait, as bodies waiting on the network or on a lock do.
  for (int i = 0; i < 4; ++i) pool.submit([released] { released.wait(); });
  std::promise<void> quick;
  auto quick_done = quick.get_future();
  pool.submit([&quick] { quick.set_value(); });
  EXPECT_EQ(quick_done.wait_for(testing::kEventWait), std::future_status::ready);
  release.set_value();
}

TEST(WorkerPoolTest, AtTheLimitTasksQueueAndAllRunBeforeTheEnd) {
  std::atomic<int> ran{0};
  {
    app::WorkerPool pool(2);
    for (int i = 0; i < 50; ++i) {
      pool.submit([&ran] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran.load(), 50);
}

// At the limit a task waits in the queue for a busy thread: no thread is added beyond it.
TEST(WorkerPoolTest, AtTheLimitATaskWaitsForABusyThread) {
  app::WorkerPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(pool.submit([&started, released] {
      ++started;
      released.wait();
    }),
              app::Pickup::Queued);
  }
  const bool both_busy = testing::eventually([&started] { return started.load() == 2; });
  const std::ptrdiff_t threads = process_threads();
  std::promise<void> third;
  auto third_ran = third.get_future();
  const app::Pickup pickup = pool.submit([&third] { third.set_value(); });
  const std::ptrdiff_t threads_after = process_threads();
  release.set_value();
  ASSERT_TRUE(both_busy);
  EXPECT_EQ(pickup, app::Pickup::Queued);
  EXPECT_EQ(threads_after, threads);
  EXPECT_EQ(third_ran.wait_for(testing::kEventWait), std::future_status::ready);
}

}  // namespace
}  // namespace tessera
