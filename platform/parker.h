// Parker: a wake-up event with automatic reset for one waiting thread, in one
// word. A wake is one atomic exchange, plus one futex call only when the
// waiter sleeps in the kernel; the waiter never yields in a loop. Wake: any
// thread (what the waker wrote before it is seen by the thread it wakes).
// WakePending and Park: the waiting thread only.
#pragma once

#include <atomic>
#include <cstdint>

namespace zor {

class Parker {
 public:
  void Wake() {
    if (word_.exchange(kWakePending, std::memory_order_acq_rel) == kSleeping) WakeSleeper();
  }
  // For a waiter that spins a little before it parks.
  bool WakePending() const { return word_.load(std::memory_order_relaxed) == kWakePending; }
  // Returns once a wake is pending (at once when one already is) and takes it.
  void Park();

 private:
  static constexpr uint32_t kNoWake = 0, kWakePending = 1, kSleeping = 2;
  void WakeSleeper();
  std::atomic<uint32_t> word_{kNoWake};
};
static_assert(sizeof(Parker) == sizeof(uint32_t));

}  // namespace zor
