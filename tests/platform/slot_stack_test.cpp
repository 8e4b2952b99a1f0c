#include "zor/platform/slot_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zor {
namespace {

TEST(SlotStack, PopsTheLastPushedFirstAndCounts) {
  SlotStack s(8);
  EXPECT_TRUE(s.Empty());
  EXPECT_EQ(s.Pop(), SlotStack::kNone);
  for (uint32_t slot : {3u, 0u, 7u}) s.Push(slot);
  EXPECT_EQ(s.Count(), 3u);
  EXPECT_EQ(s.Pop(), 7u);
  s.Push(5);
  for (uint32_t want : {5u, 0u, 3u}) EXPECT_EQ(s.Pop(), want);
  EXPECT_EQ(s.Pop(), SlotStack::kNone);
  EXPECT_EQ(s.Count(), 0u);
}

// More threads than CPUs pop slots, hold them a moment and push them back,
// over a stack with fewer slots than threads, so that slots are popped and
// pushed again between another thread's read of the top and its exchange
// (the ABA case). A slot handed to two threads at once, or one lost, fails.
TEST(SlotStack, EverySlotHasOneOwnerAtATimeUnderContention) {
  constexpr uint32_t kSlots = 6;
  constexpr int kRounds = 20000;
  SlotStack s(kSlots);
  for (uint32_t i = 0; i < kSlots; ++i) s.Push(i);
  std::vector<std::atomic<int>> owners(kSlots);
  std::atomic<bool> shared{false};
  const int threads = static_cast<int>(std::thread::hardware_concurrency()) + 2;
  std::vector<std::thread> users;
  for (int t = 0; t < threads; ++t)
    users.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const uint32_t slot = s.Pop();
        if (slot == SlotStack::kNone) continue;
        if (owners[slot].exchange(t + 1) != 0) shared = true;
        if (owners[slot].exchange(0) != t + 1) shared = true;
        s.Push(slot);
      }
    });
  for (auto& u : users) u.join();
  EXPECT_FALSE(shared);
  EXPECT_EQ(s.Count(), kSlots);
  std::vector<bool> seen(kSlots);
  for (uint32_t i = 0; i < kSlots; ++i) {
    const uint32_t slot = s.Pop();
    ASSERT_LT(slot, kSlots);
    EXPECT_FALSE(seen[slot]) << "slot " << slot << " twice";
    seen[slot] = true;
  }
  EXPECT_TRUE(s.Empty());
}

// Yields until pred holds; false after 10 s (the other side is stuck).
template <typename Pred>
bool SpinUntil(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// What the worker pool builds on: one thread pushes its slot and then looks
// at a flag, another raises the flag and then pops. At least one of them must
// see the other (the pusher the flag, or the popper the slot); were both to
// miss, a worker would sleep beside waiting work.
TEST(SlotStack, PushThenLookNeverMissesRaiseThenPop) {
  constexpr int kRounds = 20000;
  SlotStack s(1);
  std::atomic<int> round{-1};
  std::atomic<bool> flag{false};
  std::atomic<int> done{0};
  std::vector<char> pusher_saw(kRounds), popper_got(kRounds);
  std::thread pusher([&] {
    for (int r = 0; r < kRounds; ++r) {
      if (!SpinUntil([&] { return round.load(std::memory_order_acquire) == r; })) return;
      s.Push(0);
      pusher_saw[r] = flag.load(std::memory_order_seq_cst);
      done.fetch_add(1, std::memory_order_acq_rel);
    }
  });
  std::thread popper([&] {
    for (int r = 0; r < kRounds; ++r) {
      if (!SpinUntil([&] { return round.load(std::memory_order_acquire) == r; })) return;
      flag.store(true, std::memory_order_seq_cst);
      popper_got[r] = s.Pop() == 0;
      done.fetch_add(1, std::memory_order_acq_rel);
    }
  });
  int missed = 0;
  const auto finish = [&] {
    round.store(kRounds);
    pusher.join();
    popper.join();
  };
  for (int r = 0; r < kRounds; ++r) {
    flag.store(false);
    while (s.Pop() != SlotStack::kNone) {
    }
    done.store(0);
    round.store(r, std::memory_order_release);
    if (!SpinUntil([&] { return done.load(std::memory_order_acquire) == 2; })) {
      finish();
      FAIL() << "round " << r << " did not end";
    }
    if (!pusher_saw[r] && !popper_got[r]) ++missed;
  }
  finish();
  EXPECT_EQ(missed, 0);
}

}  // namespace
}  // namespace zor
