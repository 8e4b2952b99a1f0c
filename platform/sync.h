// Thin wrappers of the platform's lock and event objects. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zor {

// Re-entrant critical section: the owning thread may enter again; each Enter
// is matched by one Leave.
class TZorCritSec {
 public:
  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  bool TryEnter() { return mutex_.try_lock(); }
  // BasicLockable, for std::lock_guard / std::unique_lock.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  std::recursive_mutex mutex_;
};

// Event object with manual or automatic reset and an initial state.
class TZorEvent {
 public:
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  explicit TZorEvent(bool manual_reset = false, bool initial_state = false)
      : manual_reset_(manual_reset), signalled_(initial_state) {}
  TZorEvent(const TZorEvent&) = delete;
  TZorEvent& operator=(const TZorEvent&) = delete;

  // A waiter that waits on something besides the event (WaitWithMessages:
  // its thread's message loop) and is woken through it. Lives on the
  // waiter's stack between AddWaker and RemoveWaker.
  struct Waker {
    void (*wake)(void* arg) = nullptr;
    void* arg = nullptr;
    Waker* next = nullptr;
  };

  // Notifies under the lock: a waiter that returns may destroy the event at
  // once, so nothing may touch it after the lock is let go. Each waker is
  // called under the lock too, so its waiter is still there.
  void SetEvent() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    if (manual_reset_)
      cond_.notify_all();
    else
      cond_.notify_one();
    for (Waker* w = wakers_; w != nullptr; w = w->next) w->wake(w->arg);
  }
  // From now until RemoveWaker, SetEvent calls waker.wake(waker.arg).
  void AddWaker(Waker& waker) {
    std::lock_guard<std::mutex> lock(mutex_);
    waker.next = wakers_;
    wakers_ = &waker;
  }
  // Once it returns, waker is called no more.
  void RemoveWaker(Waker& waker) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Waker** link = &wakers_; *link != nullptr; link = &(*link)->next) {
      if (*link == &waker) {
        *link = waker.next;
        return;
      }
    }
  }
  void ResetEvent() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
  }
  // Waits up to timeout_ms (kInfinite: without limit). Answers true when the
  // event was signalled; an auto-reset event is reset by the wait it ends.
  bool WaitFor(uint32_t timeout_ms = kInfinite) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (timeout_ms == kInfinite) {
      cond_.wait(lock, [this] { return signalled_; });
    } else if (!cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [this] { return signalled_; })) {
      return false;
    }
    if (!manual_reset_) signalled_ = false;
    return true;
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return signalled_;
  }

 private:
  const bool manual_reset_;
  bool signalled_;
  std::mutex mutex_;
  std::condition_variable cond_;
  Waker* wakers_ = nullptr;  // guarded by mutex_
};

}  // namespace zor
