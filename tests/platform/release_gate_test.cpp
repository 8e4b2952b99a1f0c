#include "zor/platform/release_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zor {
namespace {

using Exit = ReleaseGate::Exit;

// An owner that counts how often it was freed instead of being deleted, so
// that a double free shows as a count.
struct Owner {
  ReleaseGate gate;
  int frees = 0;
  static void Free(Owner* o) { ++o->frees; }
  using Call = ReleaseGate::Call<Owner, &Owner::Free>;
};

TEST(ReleaseGate, ReleaseOutsideAnyCallFreesAtOnce) {
  Owner o;
  EXPECT_TRUE(o.gate.Release());
  EXPECT_FALSE(o.gate.Release()) << "a second release must not free again";
}

TEST(ReleaseGate, NestedCallsFreeOnlyWhenTheOutermostReturns) {
  Owner o;
  {
    Owner::Call outer(o.gate, &o);
    {
      Owner::Call inner(o.gate, &o);
      EXPECT_FALSE(o.gate.Release());
      EXPECT_TRUE(o.gate.ReleaseAsked());
    }
    EXPECT_EQ(o.frees, 0) << "freed while the outer call still runs";
    EXPECT_TRUE(o.gate.InCall());
  }
  EXPECT_EQ(o.frees, 1);
}

TEST(ReleaseGate, LeaveTellsInnerOutermostAndFree) {
  ReleaseGate g;
  g.Enter();
  g.Enter();
  EXPECT_EQ(g.Leave(), Exit::kInner);
  EXPECT_EQ(g.Leave(), Exit::kOutermost);
  g.Enter();
  g.Enter();
  EXPECT_FALSE(g.Release());
  EXPECT_EQ(g.Leave(), Exit::kInner);
  EXPECT_EQ(g.Leave(), Exit::kFree);
}

TEST(ReleaseGate, ReleaseInsideTheOutermostCallFreesOnceAtItsEnd) {
  Owner o;
  {
    Owner::Call call(o.gate, &o);
    EXPECT_FALSE(o.gate.Release());
    EXPECT_FALSE(o.gate.Release());
  }
  EXPECT_EQ(o.frees, 1);
}

TEST(ReleaseGate, ClosedCallHandsTheFreeToItsCaller) {
  Owner o;
  Owner::Call call(o.gate, &o);
  EXPECT_FALSE(o.gate.Release());
  EXPECT_EQ(call.Close(), Exit::kFree);
  EXPECT_EQ(o.frees, 0) << "a closed call must leave the free to its caller";
}

// A release from another thread races the owner's calls: whichever of the
// release and the last Leave comes last frees, and exactly one of them does.
TEST(ReleaseGate, ReleaseFromAnotherThreadFreesExactlyOnce) {
  for (int round = 0; round < 2000; ++round) {
    ReleaseGate g;
    std::atomic<int> frees{0};
    std::atomic<bool> go{false};
    g.Enter();
    std::thread releaser([&] {
      while (!go.load(std::memory_order_acquire)) {
      }
      if (g.Release()) frees.fetch_add(1);
    });
    go.store(true, std::memory_order_release);
    g.Enter();
    if (g.Leave() == Exit::kFree) frees.fetch_add(1);
    if (g.Leave() == Exit::kFree) frees.fetch_add(1);
    releaser.join();
    ASSERT_EQ(frees.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace zor
