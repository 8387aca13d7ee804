// A value behind a plain lock that can be found broken: when a holder ends abnormally (its scope is left
// by an exception) the lock is marked broken, and every later taker gets nothing and answers its own fixed
// message instead of using a value that may be half-changed.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace tessera::util {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() { release(); }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // Releases early; the lock object is empty afterwards.
    void release() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->broken_.store(true);
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int exceptions_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock. Empty when the lock is broken.
  std::optional<Lock> lock() {
    waiting_.fetch_add(1);
    mutex_.lock();
    waiting_.fetch_sub(1);
    return held();
  }

  bool broken() const { return broken_.load(); }
#ifdef PATHWELL_TESTING
  // For tests: behave as if a holder had ended abnormally.
  void mark_broken_for_test() { broken_.store(true); }
  // For tests: how many takers wait for the lock, so that a test sees a taker wait without a guess at time.
  int waiting_for_test() const { return waiting_.load(); }
  // For tests: the lock only when it is free (and not broken), to see whether someone holds it.
  std::optional<Lock> try_lock_for_test() {
    if (!mutex_.try_lock()) return std::nullopt;
    return held();
  }
#endif

 private:
  // With the mutex taken: the lock, or nothing (and the mutex released) when the lock is broken.
  std::optional<Lock> held() {
    if (broken_.load()) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Lock(this);
  }

  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  // Takers waiting for the lock, counted in every build so that tests see the path a release takes.
  std::atomic<int> waiting_{0};
  T value_{};
};

// A lock with one holder and no data, held by a worker thread across network waits. Waiters are served one
// at a time; `try_take` never waits.
class TaskLock {
 public:
  using Hold = std::unique_lock<std::mutex>;
  Hold take() {
    waiting_.fetch_add(1);
    Hold hold(mutex_);
    waiting_.fetch_sub(1);
    return hold;
  }
  std::optional<Hold> try_take() {
    Hold hold(mutex_, std::try_to_lock);
    if (!hold.owns_lock()) return std::nullopt;
    return hold;
  }
#ifdef PATHWELL_TESTING
  // For tests: how many takers wait for the lock, so that a test sees a taker wait without a guess at time.
  int waiting_for_test() const { return waiting_.load(); }
#endif

 private:
  std::mutex mutex_;
  // Takers waiting for the lock, counted in every build so that tests see the path a release takes.
  std::atomic<int> waiting_{0};
};

}  // namespace tessera::util
