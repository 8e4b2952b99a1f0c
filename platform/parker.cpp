#include "zor/platform/parker.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "zor/platform/adaptive_lock.h"

namespace zor {

void Parker::WakeSleeper() {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

void Parker::Park() {
  uint32_t expected = kNoWake;
  if (word_.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire)) {
    // A wake that comes between the exchange and the call makes the call
    // return at once (the word is no longer kSleeping).
    while (word_.load(std::memory_order_acquire) == kSleeping)
      ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, kSleeping,
                nullptr, nullptr, 0);
  }
  // The exchange or the load above read kWakePending with acquire.
  word_.store(kNoWake, std::memory_order_relaxed);
}

void ShortLock::LockSlow() {
  for (int i = 0; i < kSpins; ++i) {
    uint32_t expected = kFree;
    if (word_.load(std::memory_order_relaxed) == kFree &&
        word_.compare_exchange_weak(expected, kLocked, std::memory_order_acquire,
                                    std::memory_order_relaxed))
      return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // Marked as having sleepers from here on: whoever takes the lock after a
  // sleep leaves it that way, so the next unlock wakes the next sleeper.
  while (word_.exchange(kSleepers, std::memory_order_acquire) != kFree)
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, kSleepers,
              nullptr, nullptr, 0);
}

void ShortLock::WakeOne() {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

}  // namespace zor
