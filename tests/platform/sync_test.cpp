/*
 * Checks the event and the critical section by what waits return: zero-length waits read an
 * event's state, and a second thread supplies the set or the contention for the lock.
 */
#include "zor/platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zor/platform/clock.h"

namespace zor {
namespace {

TEST(TZorEvent, AutoResetReleasesOneWaitAndResets) {
  TZorEvent ev(false, true);
  EXPECT_TRUE(ev.WaitFor(0));
  EXPECT_FALSE(ev.WaitFor(0));
}

TEST(TZorEvent, ManualResetStaysSignalledUntilReset) {
  TZorEvent ev(true, false);
  EXPECT_FALSE(ev.WaitFor(10));
  ev.SetEvent();
  EXPECT_TRUE(ev.WaitFor(0));
  EXPECT_TRUE(ev.WaitFor(0));
  ev.ResetEvent();
  EXPECT_FALSE(ev.WaitFor(0));
}

TEST(TZorEvent, WaitEndsWhenAnotherThreadSets) {
  TZorEvent ev;
  std::thread t([&] { ev.SetEvent(); });
  // Passes in either order, since a set made before the wait begins stays pending.
  EXPECT_TRUE(ev.WaitFor(10000));
  t.join();
}

TEST(TZorEvent, TimeoutWaitsAtLeastItsTime) {
  TZorEvent ev;
  uint64_t start = GetTickCount64();
  EXPECT_FALSE(ev.WaitFor(30));
  EXPECT_GE(GetTickCount64() - start, 29u);
}

TEST(TZorCritSec, OwnerMayEnterAgainOthersWait) {
  TZorCritSec cs;
  cs.Enter();
  cs.Enter();
  std::atomic<bool> other_got_it{false};
  std::thread t([&] {
    cs.Enter();
    other_got_it = true;
    cs.Leave();
  });
  // One Leave for two Enters keeps the lock held, so the thread is still shut out.
  cs.Leave();
  EXPECT_FALSE(other_got_it.load());
  cs.Leave();
  t.join();
  EXPECT_TRUE(other_got_it.load());
}

}  // namespace
}  // namespace zor
