#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/event_wait.h"
#include "tessera/app/worker_pool.h"

namespace tessera {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace tessera
