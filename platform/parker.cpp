#include "zor/platform/parker.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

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

}  // namespace zor
