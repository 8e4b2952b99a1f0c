/*
 * Exercises the timer service against the real clock, so the tests wait for a condition with a
 * deadline and compare elapsed times with some slack. A timer made with true fires on a timer
 * thread; one made with false fires through the main loop and needs that loop pumped. Enable takes
 * an interval, an event or job, then the auto-disable and auto-destroy flags, and intervals are
 * counted in 50 ms ticks. Events capture test locals by reference, so a timer that can still fire
 * has to be stopped before those locals go out of scope.
 */
#include "zor/threads/timers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/pool_fixture.h"

namespace zor {
namespace {

using testing::LambdaJob;
using testing::PumpUntil;
using testing::WaitUntil;
using testing::WatchedThread;

// Scheduling latency allowed on a loaded machine (sanitizers, 2 cores).
constexpr uint64_t kSlackMs = 150;

// Starts the timer service on top of the pool fixture. Tests that compare TimerCounts() with
// absolute numbers rely on the service being freshly started here.
class Timers : public testing::PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    TimerServiceStart();
  }
  // Undoes SetUp in reverse, so the timer service is stopped before the pool fixture is torn down.
  void TearDown() override {
    TimerServiceStop();
    PoolTest::TearDown();
  }
};

// Arms t with a free-running event and answers how long until it fired.
uint64_t MsUntilFired(uint32_t interval_ms) {
  auto* t = new TZorTimer(true);
  std::atomic<uint64_t> fired_at{0};
  uint64_t start = GetTickCount64();
  TZorTimer::Enable(
      t, interval_ms, [&] { fired_at = GetTickCount64(); }, true, false);
  EXPECT_TRUE(WaitUntil([&] { return fired_at != 0; }, 5000));
  TZorTimer::Stop(t);
  // If the wait ran out, fired_at is still 0 and the subtraction wraps to a huge value, so a
  // caller's upper bound fails too.
  return fired_at - start;
}

TEST_F(Timers, IntervalIsMillisecondsOverTickLengthAndAtLeastOne) {
  struct Case {
    uint32_t ms, ticks;
  } cases[] = {{0, 1}, {1, 1}, {49, 1}, {50, 1}, {99, 1}, {100, 2}, {1000, 20}, {1049, 20}};
  TZorTimer* t = new TZorTimer(true);
  // Ticks are rounded down: 99 / 50 gives 1 and 1049 / 50 gives 20, while 49 / 50 gives 0 and is
  // raised to 1.
  for (const Case& c : cases) {
    // The tick may advance while Enable runs, so the due tick is bracketed: with before 7, after 8
    // and 2 ticks, both 9 and 10 pass.
    uint32_t before = TimerCurrentTick();
    TZorTimer::Enable(
        t, c.ms, [] {}, false, false);
    uint32_t after = TimerCurrentTick();
    EXPECT_EQ(t->Interval(), c.ticks) << c.ms << " ms";
    EXPECT_GE(t->Due(), before + c.ticks) << c.ms << " ms";
    EXPECT_LE(t->Due(), after + c.ticks) << c.ms << " ms";
    TZorTimer::Disable(t);
    // A due tick of 0 marks a timer that is not waiting.
    EXPECT_EQ(t->Due(), 0u);
  }
  TZorTimer::Stop(t);
  // Stop takes the pointer by reference and clears it when it frees the timer.
  EXPECT_EQ(t, nullptr);
}

TEST_F(Timers, ShortIntervalFiresAtTheNextTickBoundary) {
  EXPECT_LE(MsUntilFired(0), 50 + kSlackMs);
  // 99 ms is a single tick, so the timer is due at the next boundary, at most 50 ms away, although
  // that is sooner than the interval asked for.
  EXPECT_LE(MsUntilFired(99), 50 + kSlackMs);
}

TEST_F(Timers, OneSecondFiresBetween950And1000MsPlusLatency) {
  // The 20 ticks are counted from the tick already under way: armed 30 ms into it, the timer fires
  // after 20 * 50 - 30 = 970 ms.
  uint64_t ms = MsUntilFired(1000);
  // One millisecond under 950 allows for rounding in the two clock readings.
  EXPECT_GE(ms, 949u);
  EXPECT_LE(ms, 1000 + kSlackMs);
}

TEST_F(Timers, SynchronisedTimerFiresOnTheMainThreadThroughItsLoop) {
  auto* t = new TZorTimer(false);
  // Plain variables are enough here, because the event runs on this same thread while PumpUntil
  // works the loop.
  bool on_main = false;
  int fired = 0;
  TZorTimer::Enable(
      t, 50,
      [&] {
        on_main = loop_.IsOwnerThread();
        ++fired;
      },
      true, false);
  EXPECT_TRUE(PumpUntil(loop_, [&] { return fired == 1; }));
  EXPECT_TRUE(on_main);
  EXPECT_FALSE(t->Enabled());  // auto-disable
  TZorTimer::Stop(t);
}

TEST_F(Timers, RepeatingTimerFiresEveryIntervalAndResetPostponesIt) {
  auto* t = new TZorTimer(true);
  std::atomic<int> fired{0};
  std::atomic<uint64_t> last_fired_at{0};
  TZorTimer::Enable(
      t, 100,
      [&] {
        last_fired_at = GetTickCount64();
        ++fired;
      },
      false, false);
  EXPECT_TRUE(WaitUntil([&] { return fired >= 3; }));
  EXPECT_TRUE(t->Enabled());
  // Activity: keep resetting for longer than two intervals.
  TZorTimer::Reset(t);
  int at_reset = fired;
  uint64_t start = GetTickCount64(), last_reset = start;
  // Each Reset puts the due tick two ticks ahead, and 20 ms between resets is too short to reach
  // it. Left alone, the timer would fire at least twice in 250 ms.
  while (GetTickCount64() - start < 250) {
    // Read before the Reset, so the gap measured below cannot come out shorter than the real one.
    last_reset = GetTickCount64();
    TZorTimer::Reset(t);
    Sleep(20);
  }
  EXPECT_LE(fired - at_reset, 1);  // at most one already in a batch when reset began
  int before = fired;
  EXPECT_TRUE(WaitUntil([&] { return fired > before; }));
  // 100 ms is two ticks: at least one full tick after the last Reset.
  EXPECT_GE(last_fired_at - last_reset, 49u);
  TZorTimer::Disable(t);
  int after_disable = fired;
  // Five ticks, room for two more firings if Disable had not taken effect.
  Sleep(250);
  EXPECT_EQ(fired, after_disable);
  TZorTimer::Stop(t);
}

TEST_F(Timers, AutoDestroyFreesTheTimerBeforeItsEventAndStopThenDoesNothing) {
  auto* t = new TZorTimer(true);
  TZorTimer* held = t;
  // Starts at 99 so that the 0 expected below can come only from the count taken inside the event.
  std::atomic<size_t> live_in_event{99};
  std::atomic<bool> fired{false};
  TZorTimer::Enable(
      t, 50,
      [&] {
        live_in_event = TimerCounts().timers;
        fired = true;
      },
      false, true);
  EXPECT_TRUE(WaitUntil([&] { return fired.load(); }));
  EXPECT_EQ(live_in_event, 0u);
  EXPECT_EQ(TimerCounts().timers, 0u);
  // The variable still holds the freed timer: every operation leaves it alone.
  TZorTimer::Reset(held);
  TZorTimer::Disable(held);
  TZorTimer::Stop(held);
  // Stop clears the pointer of a live timer; here the timer is already gone, so the variable keeps
  // its old value.
  EXPECT_EQ(held, t);
}

TEST_F(Timers, OperationsWithoutATimerOrOnADisabledOneDoNothing) {
  TZorTimer* none = nullptr;
  TZorTimer::Enable(
      none, 100, [] {}, false, false);
  TZorTimer::Disable(none);
  TZorTimer::Reset(none);
  TZorTimer::Stop(none);
  auto* t = new TZorTimer(true);
  // Reset only postpones a timer that is waiting; it must not arm one that was never enabled.
  TZorTimer::Reset(t);
  TZorTimer::Disable(t);
  EXPECT_FALSE(t->Enabled());
  EXPECT_EQ(t->Due(), 0u);
  TZorTimer::Stop(t);
}

TEST_F(Timers, EarlierDueTickWakesTheThreadAtOnce) {
  auto* slow = new TZorTimer(true);
  auto* quick = new TZorTimer(true);
  TZorTimer::Enable(
      slow, 5000, [] {}, false, false);
  Sleep(30);  // the thread is now in its long wait
  std::atomic<uint64_t> fired_at{0};
  uint64_t start = GetTickCount64();
  TZorTimer::Enable(
      quick, 100, [&] { fired_at = GetTickCount64(); }, true, false);
  EXPECT_TRUE(WaitUntil([&] { return fired_at != 0; }));
  // A thread that slept on until the slow timer's tick would answer only after about 5 s.
  EXPECT_LE(fired_at - start, 100 + kSlackMs);
  TZorTimer::Stop(slow);
  TZorTimer::Stop(quick);
}

TEST_F(Timers, JobFormPostsTheJobToTheVirtualThread) {
  auto* vt = new WatchedThread;
  // Lives on the test's stack and is posted repeatedly, so Run returns false and Kill is empty:
  // nothing may delete it.
  struct Reusable : TZorJob {
    std::atomic<int> runs{0};
    std::atomic<bool> inside{false};
    bool Run(TZorThread* t) override {
      inside = InsideThread(t);
      ++runs;
      return false;  // owned by the test
    }
    void Kill() override {}
  } job;
  auto* t = new TZorTimer(true);
  TZorTimer::Enable(t, 50, vt, &job, false, false);
  EXPECT_TRUE(WaitUntil([&] { return job.runs >= 2; }));
  EXPECT_TRUE(job.inside);
  // The timer goes first, so that it posts no further job to a thread that is shutting down.
  TZorTimer::Stop(t);
  EXPECT_TRUE(testing::PoolTest::StopAndWait(vt));
}

// The call form runs the job where an event would run (here the main
// thread), with no thread, and repeats; a timer switched to the event form and
// back fires each in turn.
TEST_F(Timers, CallFormRunsTheJobWhereAnEventWouldAndSwitchesWithTheEventForm) {
  struct Reusable : TZorJob {
    int runs = 0;
    bool on_main = true;
    bool no_thread = true;
    explicit Reusable(MessageLoop& loop) : loop_(loop) {}
    bool Run(TZorThread* t) override {
      // The flags accumulate with &&, so one run in the wrong place still shows after later
      // correct runs.
      on_main = on_main && loop_.IsOwnerThread();
      no_thread = no_thread && t == nullptr;
      ++runs;
      return true;  // ignored: the job is not killed
    }
    void Kill() override { ADD_FAILURE() << "the call form killed its job"; }
    MessageLoop& loop_;
  } job(loop_);
  auto* t = new TZorTimer(false);
  TZorTimer::Enable(t, 50, &job, false, false);
  EXPECT_TRUE(PumpUntil(loop_, [&] { return job.runs >= 2; }));
  EXPECT_TRUE(job.on_main);
  EXPECT_TRUE(job.no_thread);
  int events = 0;
  TZorTimer::Enable(
      t, 50, [&] { ++events; }, true, false);
  // No run can slip in between the switch and this read, since the job runs on this thread and
  // only while the loop is pumped.
  const int runs = job.runs;
  EXPECT_TRUE(PumpUntil(loop_, [&] { return events == 1; }));
  EXPECT_EQ(job.runs, runs);
  // Auto-disable makes this a single run, and events staying at 1 shows that the job replaced the
  // event.
  TZorTimer::Enable(t, 50, &job, true, false);
  EXPECT_TRUE(PumpUntil(loop_, [&] { return job.runs == runs + 1; }));
  EXPECT_EQ(events, 1);
  TZorTimer::Stop(t);
}

// Thousands of timers (a server's time-outs) freed in a shuffled order: every
// timer still live answers Enable, and the count follows, across the growth
// of the registry and the removals from it.
TEST_F(Timers, ManyTimersFreedInAnyOrderLeaveTheOthersLive) {
  const size_t base = TimerCounts().timers;
  std::vector<TZorTimer*> timers;
  for (int i = 0; i < 3000; ++i) timers.push_back(new TZorTimer(true));
  EXPECT_EQ(TimerCounts().timers, base + timers.size());
  std::vector<size_t> order(timers.size());
  // 1237 shares no factor with 3000, so the remainders hit each index once: 0, 1237, 2474, 711 and
  // so on.
  for (size_t i = 0; i < order.size(); ++i) order[i] = (i * 1237) % order.size();  // a permutation
  for (size_t n = 0; n < order.size() / 2; ++n) TZorTimer::Stop(timers[order[n]]);
  EXPECT_EQ(TimerCounts().timers, base + timers.size() - order.size() / 2);
  size_t live = 0;
  for (TZorTimer* t : timers) {
    // Stop cleared the slots of the freed half through its reference parameter. The last loop
    // passes these nulls to Stop again, which ignores them.
    if (t == nullptr) continue;
    // A minute is far longer than the test runs, so none of these fires while they are being
    // counted.
    TZorTimer::Enable(
        t, 60000, [] {}, false, false);
    live += t->Enabled() ? 1 : 0;
  }
  EXPECT_EQ(live, timers.size() - order.size() / 2);
  for (TZorTimer*& t : timers) TZorTimer::Stop(t);
  EXPECT_EQ(TimerCounts().timers, base);
}

// Creates n free-running timers due at one tick (retrying across a tick
// boundary) and answers them, or an empty vector.
std::vector<TZorTimer*> SameTick(int n, std::vector<std::function<void()>> events) {
  // Arming n timers may straddle a tick and give due ticks such as 14 and 15; such a set is
  // stopped and made anew. 200 ms is four ticks, which leaves the caller about 150 ms to finish
  // its setup before the batch fires. events must hold at least n entries, and callers check the
  // size because the result is empty after 20 failed attempts.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::vector<TZorTimer*> timers;
    for (int i = 0; i < n; ++i) timers.push_back(new TZorTimer(true));
    for (int i = 0; i < n; ++i) TZorTimer::Enable(timers[i], 200, events[i], true, false);
    bool same = true;
    for (auto* t : timers) same = same && t->Due() == timers[0]->Due();
    if (same) return timers;
    for (auto*& t : timers) TZorTimer::Stop(t);
  }
  return {};
}

TEST_F(Timers, ABatchFiresInIdentityOrderAndSkipsTimersDisabledOrFreedMeanwhile) {
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> done{0};
  // Set once the timers exist, before they fire: the first timer of the batch
  // disables one later timer and frees another.
  std::atomic<int> first{-1};
  std::atomic<TZorTimer*> to_disable{nullptr}, to_free{nullptr};
  std::vector<std::function<void()>> events;
  for (int i = 0; i < 6; ++i)
    events.push_back([&, i] {
      if (i == first) {
        TZorTimer::Disable(to_disable);
        // Stop clears the variable it is given, so it gets a copy; to_free keeps the address for
        // the comparisons below.
        TZorTimer* victim = to_free;
        TZorTimer::Stop(victim);
      }
      {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(i);
      }
      ++done;
    });
  std::vector<TZorTimer*> timers = SameTick(6, events);
  ASSERT_EQ(timers.size(), 6u);
  std::vector<TZorTimer*> by_identity = timers;
  // Identity order means ascending address, which need not match the order of creation.
  std::sort(by_identity.begin(), by_identity.end());
  auto index_of = [&](TZorTimer* t) {
    return static_cast<int>(std::find(timers.begin(), timers.end(), t) - timers.begin());
  };
  // Positions 2 and 4 drop out, so 0, 1, 3 and 5 fire: the four that the wait below counts.
  to_disable = by_identity[2];
  to_free = by_identity[4];
  first = index_of(by_identity[0]);
  EXPECT_TRUE(WaitUntil([&] { return done >= 4; }));
  // Two more ticks, so that a timer wrongly left in the batch would show up in order.
  Sleep(100);
  std::vector<int> expected;
  for (TZorTimer* t : by_identity)
    if (t != to_disable && t != to_free) expected.push_back(index_of(t));
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(order, expected);
  }
  for (auto* t : timers)
    if (t != to_free) TZorTimer::Stop(t);
}

TEST_F(Timers, RaisingEventDoesNotStopTheBatchOrTheThread) {
  std::atomic<int> fired{0};
  std::vector<std::function<void()>> events = {[] { throw Exception("timer event"); },
                                               [&] { ++fired; }, [&] { ++fired; }};
  // The raising timer's place in the batch depends on its address, so the other two may come
  // before or after it; both have to fire either way.
  std::vector<TZorTimer*> timers = SameTick(3, events);
  ASSERT_EQ(timers.size(), 3u);
  EXPECT_TRUE(WaitUntil([&] { return fired == 2; }));
  // A timer armed after the exception shows that the thread is still serving.
  auto* later = new TZorTimer(true);
  TZorTimer::Enable(
      later, 50, [&] { ++fired; }, true, false);
  EXPECT_TRUE(WaitUntil([&] { return fired == 3; }));
  for (auto* t : timers) TZorTimer::Stop(t);
  TZorTimer::Stop(later);
}

TEST_F(Timers, FirstTimersMadeAtOnceStartOneThreadEach) {
  std::vector<TZorTimer*> made(8);
  std::vector<std::thread> makers;
  // Even indexes make free-running timers and odd ones synchronised, so both kinds race for their
  // first start. Each maker writes its own slot, so the vector needs no lock.
  for (int i = 0; i < 8; ++i) makers.emplace_back([&, i] { made[i] = new TZorTimer(i % 2 == 0); });
  for (auto& th : makers) th.join();
  EXPECT_EQ(TimerCounts().threads, 2u);
  EXPECT_EQ(TimerCounts().timers, 8u);
  for (auto*& t : made) TZorTimer::Stop(t);
  EXPECT_EQ(TimerCounts().timers, 0u);
}

TEST_F(Timers, SynchronisedBatchesAreDroppedAfterCloseThreadPool) {
  auto* t = new TZorTimer(false);
  // The pool closes before the timer is armed, so the batch falls due with the pool already
  // closed. The 200 ms of pumping below covers several intervals in which it could have been
  // delivered.
  CloseThreadPool();
  bool fired = false;
  TZorTimer::Enable(
      t, 50, [&] { fired = true; }, false, false);
  uint64_t start = GetTickCount64();
  while (GetTickCount64() - start < 200) loop_.RunOnce(10);
  EXPECT_FALSE(fired);
  TZorTimer::Stop(t);
}

TEST_F(Timers, ServiceStopWaitsForTheThreadsAndNeutralisesLateTimers) {
  auto* sync_timer = new TZorTimer(false);
  auto* free_timer = new TZorTimer(true);
  // Both timers are due in a minute, so the stop below has to cut long waits short to finish
  // within 2 s.
  TZorTimer::Enable(
      sync_timer, 60000, [] {}, false, false);
  TZorTimer::Enable(
      free_timer, 60000, [] {}, false, false);
  uint64_t start = GetTickCount64();
  TimerServiceStop();
  EXPECT_LT(GetTickCount64() - start, 2000u);
  EXPECT_FALSE(TimerCounts().running);
  // Alive at stop: every operation is a no-op, and Stop still frees it.
  TZorTimer::Enable(
      free_timer, 50, [] { ADD_FAILURE() << "late timer fired"; }, false, false);
  TZorTimer::Reset(sync_timer);
  TZorTimer::Disable(sync_timer);
  TZorTimer::Stop(sync_timer);
  EXPECT_EQ(sync_timer, nullptr);
  // Made while stopped: inert.
  auto* late = new TZorTimer(true);
  TZorTimer::Enable(
      late, 50, [] { ADD_FAILURE() << "inert timer fired"; }, false, false);
  // More than two ticks, enough for either 50 ms event to fire if it had been armed.
  Sleep(120);
  TZorTimer::Stop(late);
  delete free_timer;    // the owner's destruction, after the service is gone
  TimerServiceStart();  // TearDown stops it again
}

}  // namespace
}  // namespace zor
