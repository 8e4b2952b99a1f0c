#include "zor/platform/adaptive_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace zor {
namespace {

// More threads than this machine's CPUs contend for the lock; now and then a
// holder sleeps inside it, so that the waiters run out of spins and sleep in
// the kernel. An unlock that does not wake a sleeper leaves the test hanging
// (the join below is bounded by ctest's timeout), one that lets two in at once
// loses increments (and TSan reports the race on the plain counter).
TEST(AdaptiveCritSec, ContendedLockExcludesAndWakesEverySleeper) {
  AdaptiveCritSec lock;
  const int threads = static_cast<int>(std::thread::hardware_concurrency()) + 4;
  constexpr int kRounds = 3000;
  long counter = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<AdaptiveCritSec> guard(lock);
        ++counter;
        if ((i + t) % 500 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter, static_cast<long>(threads) * kRounds);
}

TEST(AdaptiveCritSec, IsReentrantAndTryLockFailsOnlyForOtherThreads) {
  AdaptiveCritSec lock;
  lock.lock();
  lock.lock();
  EXPECT_TRUE(lock.try_lock());
  bool other = true;
  std::thread([&] { other = lock.try_lock(); }).join();
  EXPECT_FALSE(other);
  lock.unlock();
  lock.unlock();
  lock.unlock();
  std::thread([&] {
    other = lock.try_lock();
    if (other) lock.unlock();
  }).join();
  EXPECT_TRUE(other);
}

}  // namespace
}  // namespace zor
