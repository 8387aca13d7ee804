// The threads on which command bodies run. A few threads stay ready; when all are busy (a body may wait
// minutes on the network or for a lock) another one is started, up to a limit, so that a long command
// never holds up a quick one.
//
// One thread that has just finished a task stays awake for a moment before it sleeps: a page often sends
// its next call right after an answer, and waking a sleeping thread costs more than a quick command.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessera::app {

// Whether a thread was free for a task when it was submitted (so that it starts at once) or it waits in
// the queue.
enum class Pickup { Free, Queued };

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads = 32);
  // Runs every task already submitted, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  Pickup submit(std::function<void()> task);

 private:
  void work();
  // Without the lock: whether to stop waiting for a task, as it has come or the pool is ending.
  bool wanted() const;

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  // Read without the lock by the thread that stays awake.
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> ending_{false};
  std::atomic<bool> awake_{false};  // one thread at a time stays awake
};

}  // namespace tessera::app
