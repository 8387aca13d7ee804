#include "tessera/app/worker_pool.h"

#include <chrono>
#include <system_error>
#include <utility>

namespace tessera::app {

namespace {

// How long a thread that has just finished stays awake for the next task.
constexpr auto kStayAwake = std::chrono::milliseconds(2);

}  // namespace

WorkerPool::WorkerPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ending_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

Pickup WorkerPool::submit(std::function<void()> task) {
  Pickup pickup = Pickup::Queued;
  bool notify = true;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    queued_ = queue_.size();
    if (idle_ >= queue_.size()) {
      pickup = Pickup::Free;
      // The thread that is awake takes a lone task: it looks at the queue under the lock before it
      // sleeps, so no wake-up is lost, and none is spent on a sleeping thread.
      notify = !(awake_ && queue_.size() == 1);
    } else if (threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { work(); });
        return Pickup::Queued;  // a new thread takes a moment to start
      } catch (const std::system_error&) {
        // No thread to spare: the task waits for one of the threads already running.
      }
    }
  }
  if (notify) wake_.notify_one();
  return pickup;
}

bool WorkerPool::wanted() const { return queued_.load() > 0 || ending_.load(); }

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool expected = false;
    if (queue_.empty() && !stopping_ && awake_.compare_exchange_strong(expected, true)) {
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kStayAwake;
      while (!wanted() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      awake_ = false;
      lock.lock();
    }
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left to run
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    queued_ = queue_.size();
    lock.unlock();
    task();
    task = nullptr;  // release what the task held before taking the lock again
    lock.lock();
  }
}

}  // namespace tessera::app
