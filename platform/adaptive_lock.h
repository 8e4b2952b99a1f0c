// A re-entrant lock that spins briefly before it sleeps, for locks held for a
// few hundred instructions by many threads at once (the worker pool's lock):
// a waiter that would otherwise sleep in the kernel and be woken again gets
// the lock in user space. Any thread; BasicLockable.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace zor {

class AdaptiveCritSec {
 public:
  AdaptiveCritSec() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveCritSec() { pthread_mutex_destroy(&mutex_); }
  AdaptiveCritSec(const AdaptiveCritSec&) = delete;
  AdaptiveCritSec& operator=(const AdaptiveCritSec&) = delete;

  void lock() {
    pthread_t self = pthread_self();
    // Only this thread ever stores its own id, so a relaxed read that sees it
    // means this thread holds the lock.
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    pthread_mutex_lock(&mutex_);
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }
  void unlock() {
    if (--depth_ == 0) {
      owner_.store(pthread_t{}, std::memory_order_relaxed);
      pthread_mutex_unlock(&mutex_);
    }
  }
  bool try_lock() {
    pthread_t self = pthread_self();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return true;
    }
    if (pthread_mutex_trylock(&mutex_) != 0) return false;
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }
  void Enter() { lock(); }
  void Leave() { unlock(); }

 private:
  pthread_mutex_t mutex_;
  std::atomic<pthread_t> owner_{};
  unsigned depth_ = 0;  // touched only by the owner
};

}  // namespace zor

namespace zor {

// A lock of one word for sections of a few dozen instructions that are
// rarely contended (a virtual thread's job queue: its posters against its
// worker). Taking and letting go of a free lock is one atomic operation each;
// a waiter spins briefly, then sleeps in the kernel, and a holder that leaves
// makes a futex call only when someone sleeps. Not re-entrant. Any thread;
// Lockable.
class ShortLock {
 public:
  void lock() {
    uint32_t expected = kFree;
    if (!word_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                       std::memory_order_relaxed))
      LockSlow();
  }
  bool try_lock() {
    uint32_t expected = kFree;
    return word_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                         std::memory_order_relaxed);
  }
  void unlock() {
    if (word_.exchange(kFree, std::memory_order_release) == kSleepers) WakeOne();
  }

 private:
  static constexpr uint32_t kFree = 0, kLocked = 1, kSleepers = 2;
  static constexpr int kSpins = 100;
  void LockSlow();
  void WakeOne();
  std::atomic<uint32_t> word_{kFree};
};
static_assert(sizeof(ShortLock) == sizeof(uint32_t));

}  // namespace zor
