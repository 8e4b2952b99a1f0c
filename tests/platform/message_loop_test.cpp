#include "zor/platform/message_loop.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zor/platform/clock.h"
#include "zor/platform/exception.h"
#include "zor/platform/fd.h"

namespace zor {
namespace {

// Pumps until pred holds or the time is up; answers pred.
bool PumpUntil(MessageLoop& loop, const std::function<bool()>& pred, uint32_t ms = 5000) {
  uint64_t start = GetTickCount64();
  while (!pred()) {
    if (GetTickCount64() - start > ms) return false;
    loop.RunOnce(10);
  }
  return true;
}

UniqueFd MakeEventFd() { return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }
void Signal(const UniqueFd& fd) {
  uint64_t one = 1;
  ASSERT_EQ(::write(fd.Get(), &one, sizeof one), 8);
}
void Drain(const UniqueFd& fd) {
  uint64_t v;
  (void)!::read(fd.Get(), &v, sizeof v);
}

TEST(MessageLoopPost, KeepsEachPosterOrderAcrossThreadsAndRunsOnOwner) {
  MessageLoop loop;
  constexpr int kThreads = 4, kPerThread = 20000;
  std::vector<intptr_t> last(kThreads, -1);
  int delivered = 0;
  bool wrong_thread = false, out_of_order = false;
  MessageTarget target(loop, [&](MessageTarget&, uint32_t msg, uintptr_t w, intptr_t l) {
    if (!loop.IsOwnerThread()) wrong_thread = true;
    if (msg != 1000 + w || l != last[w] + 1) out_of_order = true;
    last[w] = l;
    ++delivered;
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        loop.Post(target, 1000 + t, static_cast<uintptr_t>(t), i);
    });
  EXPECT_TRUE(PumpUntil(
      loop, [&] { return delivered == kThreads * kPerThread; }, 20000));
  for (auto& p : posters) p.join();
  EXPECT_FALSE(wrong_thread);
  EXPECT_FALSE(out_of_order);
}

// Ping-pong with a loop that waits without a time-out: every post lands
// while the loop is about to sleep, is asleep or has just woken, so a post
// that skipped its wake-up write when one was needed stalls the exchange
// (a watched eventfd then wakes the loop so that the test can end).
// Ping-pong with a loop on its own thread: every post and every readiness
// must reach it whether it sleeps in epoll_wait, is about to, or polls before
// sleeping (SetPollBeforeSleep), and a poll short enough to end between two
// rounds crosses from polling to sleeping over and over.
TEST(MessageLoopPost, PostAndReadinessFromAnotherThreadAlwaysReachTheLoop) {
  constexpr int kRounds = 4000;
  for (uint64_t poll_ns : {uint64_t{0}, uint64_t{2000}, uint64_t{50000}}) {
    UniqueFd rescue = MakeEventFd();
    UniqueFd ready = MakeEventFd();
    std::atomic<MessageLoop*> loop{nullptr};
    std::atomic<MessageTarget*> target{nullptr};
    std::atomic<int> answered{0};
    std::atomic<int> round{0};
    std::thread owner([&] {
      MessageLoop own;
      own.SetPollBeforeSleep(poll_ns);
      MessageTarget t(own, [&](MessageTarget&, uint32_t, uintptr_t, intptr_t l) {
        answered.store(static_cast<int>(l), std::memory_order_release);
      });
      own.Watch(rescue.Get(), kFdRead, [&](uint32_t) { Drain(rescue); });
      own.Watch(ready.Get(), kFdRead | kFdEdge, [&](uint32_t) {
        Drain(ready);
        answered.store(round.load(std::memory_order_acquire), std::memory_order_release);
      });
      target.store(&t);
      loop.store(&own);
      own.Run();
    });
    while (loop.load() == nullptr) std::this_thread::yield();
    int stalled_at = -1;
    for (int i = 1; i <= kRounds && stalled_at < 0; ++i) {
      if (i % 2 == 0) {
        loop.load()->Post(*target.load(), 1, 0, i);
      } else {
        round.store(i, std::memory_order_release);
        Signal(ready);
      }
      uint64_t start = GetTickCount64();
      while (answered.load(std::memory_order_acquire) != i) {
        if (GetTickCount64() - start > 2000) {
          stalled_at = i;
          break;
        }
        std::this_thread::yield();
      }
    }
    loop.load()->Quit();
    Signal(rescue);
    owner.join();
    EXPECT_EQ(stalled_at, -1) << "poll " << poll_ns << " ns";
  }
}

TEST(MessageLoopPost, HandlerPostsGoBehindWhatIsQueued) {
  MessageLoop loop;
  std::vector<int> seen;
  MessageTarget* self = nullptr;
  MessageTarget target(loop, [&](MessageTarget&, uint32_t msg, uintptr_t, intptr_t) {
    seen.push_back(static_cast<int>(msg));
    if (msg == 1) loop.Post(*self, 4, 0, 0);
  });
  self = &target;
  for (uint32_t m = 1; m <= 3; ++m) loop.Post(target, m, 0, 0);
  EXPECT_TRUE(PumpUntil(loop, [&] { return seen.size() == 4; }));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
}

TEST(MessageLoopPost, DestroyedTargetLosesItsQueuedMessages) {
  MessageLoop loop;
  int kept = 0, lost = 0;
  MessageTarget keep(loop, [&](MessageTarget&, uint32_t, uintptr_t, intptr_t) { ++kept; });
  auto gone = std::make_unique<MessageTarget>(
      loop, [&](MessageTarget&, uint32_t, uintptr_t, intptr_t) { ++lost; });
  // The first message destroys the second target while its message is in the
  // same batch.
  MessageTarget killer(loop, [&](MessageTarget&, uint32_t, uintptr_t, intptr_t) { gone.reset(); });
  loop.Post(killer, 1, 0, 0);
  loop.Post(*gone, 1, 0, 0);
  loop.Post(keep, 1, 0, 0);
  EXPECT_TRUE(PumpUntil(loop, [&] { return kept == 1; }));
  EXPECT_EQ(lost, 0);
}

TEST(MessageLoopQuit, EndsRunAfterEarlierMessagesAndKeepsLaterOnes) {
  MessageLoop loop;
  std::vector<int> seen;
  MessageTarget target(loop, [&](MessageTarget&, uint32_t msg, uintptr_t, intptr_t) {
    seen.push_back(static_cast<int>(msg));
  });
  std::thread poster([&] {
    loop.Post(target, 1, 0, 0);
    loop.Quit();
    loop.Post(target, 2, 0, 0);
  });
  loop.Run();
  poster.join();
  EXPECT_EQ(seen, std::vector<int>{1});
  EXPECT_FALSE(loop.QuitTaken());
  EXPECT_TRUE(loop.ProcessPending());
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(MessageLoopQuit, QuitTakenByNestedPumpEndsOuterRun) {
  MessageLoop loop;
  bool nested_answer = true;
  int after = 0;
  MessageTarget target(loop, [&](MessageTarget&, uint32_t msg, uintptr_t, intptr_t) {
    if (msg == 1) nested_answer = loop.ProcessPending();
    if (msg == 2) ++after;
  });
  loop.Post(target, 1, 0, 0);
  loop.Quit();
  loop.Post(target, 2, 0, 0);
  loop.Run();  // must return: the nested pump took the quit
  EXPECT_FALSE(nested_answer);
  EXPECT_EQ(after, 0);
}

TEST(Synchronize, RunsOnMainThreadAndPassesExceptionsBack) {
  MessageLoop loop(true);
  ThreadId ran_on{};
  std::atomic<int> phase{0};
  std::string caught;
  std::thread worker([&] {
    Synchronize([&] { ran_on = CurrentThreadId(); });
    try {
      Synchronize([] { throw Exception("boom"); });
    } catch (const Exception& e) {
      caught = e.Message();
    }
    phase = 1;
  });
  EXPECT_TRUE(PumpUntil(loop, [&] { return phase.load() == 1; }));
  worker.join();
  EXPECT_EQ(ran_on, CurrentThreadId());
  EXPECT_EQ(caught, "boom");
  // On the main thread it runs at once.
  bool direct = false;
  Synchronize([&] { direct = true; });
  EXPECT_TRUE(direct);
  EXPECT_THROW(Synchronize([] { throw std::logic_error("x"); }), std::logic_error);
}

TEST(Synchronize, FailsWithoutMainLoopAndWhenTheLoopGoes) {
  EXPECT_THROW(Synchronize([] {}), Exception);
  auto loop = std::make_unique<MessageLoop>(true);
  std::atomic<bool> waiting{false};
  std::string caught;
  bool ran = false;
  std::thread worker([&] {
    waiting = true;
    try {
      Synchronize([&] { ran = true; });
    } catch (const Exception& e) {
      caught = e.Message();
    }
  });
  // Wait until the call sits in the queue, then destroy the loop.
  uint64_t start = GetTickCount64();
  while (!waiting && GetTickCount64() - start < 5000) Sleep(1);
  Sleep(20);
  loop.reset();
  worker.join();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(caught == "Main message loop ended." || caught == "No main message loop.") << caught;
}

TEST(WaitWithMessages, ServesSynchronizeWhileWaiting) {
  MessageLoop loop(true);
  TZorEvent done(true, false);
  int served = 0;
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) Synchronize([&] { ++served; });
    done.SetEvent();
  });
  EXPECT_TRUE(WaitWithMessages(done, 10000));
  worker.join();
  EXPECT_EQ(served, 3);
  TZorEvent never(true, false);
  uint64_t start = GetTickCount64();
  EXPECT_FALSE(WaitWithMessages(never, 50));
  EXPECT_GE(GetTickCount64() - start, 45u);
}

// The wait is one blocking wait on the event and the loop together: an event
// set by another thread ends it long before the timeout even when no message
// comes, a message that comes is delivered while waiting, and a quit request
// ends it unset. The bounds are generous: a wait that missed its wake-up
// would sit out the whole 30 s timeout.
TEST(WaitWithMessages, WakesOnTheEventAndOnMessagesAlike) {
  MessageLoop loop;
  constexpr uint32_t kLong = 30000;
  constexpr uint64_t kPrompt = 10000;

  TZorEvent set_later(true, false);
  std::atomic<bool> go{false};
  std::thread setter([&] {
    while (!go.load()) std::this_thread::yield();
    set_later.SetEvent();
  });
  uint64_t start = GetTickCount64();
  loop.PostTask([&] { go = true; });  // the setter starts once the wait runs
  EXPECT_TRUE(WaitWithMessages(set_later, kLong));
  EXPECT_LT(GetTickCount64() - start, kPrompt) << "woken by the event";
  setter.join();

  TZorEvent by_message(false, false);
  int delivered = 0;
  std::thread poster([&] {
    loop.PostTask([&] { ++delivered; });
    loop.PostTask([&] {
      ++delivered;
      by_message.SetEvent();
    });
  });
  start = GetTickCount64();
  EXPECT_TRUE(WaitWithMessages(by_message, kLong));
  EXPECT_LT(GetTickCount64() - start, kPrompt);
  poster.join();
  EXPECT_EQ(delivered, 2);
  EXPECT_FALSE(by_message.IsSet()) << "an auto-reset event is taken by the wait";

  TZorEvent already(true, true);
  EXPECT_TRUE(WaitWithMessages(already, kLong));

  TZorEvent never(true, false);
  std::thread quitter([&] { loop.Quit(); });
  start = GetTickCount64();
  EXPECT_FALSE(WaitWithMessages(never, kLong));
  EXPECT_LT(GetTickCount64() - start, kPrompt) << "a quit request ends the wait";
  quitter.join();
}

// Without a loop on the thread the wait is the event's own.
TEST(WaitWithMessages, WithoutALoopWaitsOnTheEventAlone) {
  TZorEvent done(true, false);
  std::thread setter([&] { done.SetEvent(); });
  EXPECT_TRUE(WaitWithMessages(done, 30000));
  setter.join();
  TZorEvent never(true, false);
  EXPECT_FALSE(WaitWithMessages(never, 20));
}

TEST(MessageLoopWatch, LevelAndEdgeTriggeredReadiness) {
  MessageLoop loop;
  UniqueFd level = MakeEventFd(), edge = MakeEventFd();
  int level_calls = 0, edge_calls = 0;
  loop.Watch(level.Get(), kFdRead, [&](uint32_t ev) {
    EXPECT_TRUE(ev & kFdRead);
    ++level_calls;
  });
  loop.Watch(edge.Get(), kFdRead | kFdEdge, [&](uint32_t) { ++edge_calls; });
  Signal(level);
  Signal(edge);
  EXPECT_TRUE(PumpUntil(loop, [&] { return level_calls >= 1 && edge_calls == 1; }));
  loop.RunOnce(20);
  loop.RunOnce(20);
  EXPECT_GE(level_calls, 3);  // still readable: reported again
  EXPECT_EQ(edge_calls, 1);   // no new edge
  Signal(edge);
  EXPECT_TRUE(PumpUntil(loop, [&] { return edge_calls == 2; }));
}

TEST(MessageLoopWatch, ModifyChangesInterest) {
  MessageLoop loop;
  UniqueFd fd = MakeEventFd();
  uint32_t last = 0;
  int calls = 0;
  WatchId id = loop.Watch(fd.Get(), 0, [&](uint32_t ev) {
    last = ev;
    ++calls;
  });
  loop.RunOnce(20);
  EXPECT_EQ(calls, 0);  // writable, but not asked for
  loop.Modify(id, kFdWrite);
  EXPECT_TRUE(PumpUntil(loop, [&] { return calls > 0; }));
  EXPECT_TRUE(last & kFdWrite);
  EXPECT_TRUE(loop.Unwatch(id));
  EXPECT_FALSE(loop.Unwatch(id));
  EXPECT_EQ(loop.WatchCount(), 0u);
}

// The plain form (function + context) and the callable form share the slots:
// a callable goes with its Unwatch, and a plain watch in the slot it left
// gets its own context.
TEST(MessageLoopWatch, PlainFunctionFormAndCallablesShareSlots) {
  MessageLoop loop;
  UniqueFd fd = MakeEventFd();
  auto held = std::make_shared<int>(0);
  WatchId first = loop.Watch(fd.Get(), kFdRead, [held](uint32_t) { ++*held; });
  EXPECT_EQ(held.use_count(), 2);
  Signal(fd);
  EXPECT_TRUE(PumpUntil(loop, [&] { return *held > 0; }));
  Drain(fd);
  EXPECT_TRUE(loop.Unwatch(first));
  EXPECT_EQ(held.use_count(), 1);  // the callable was let go

  struct Seen {
    int calls = 0;
    uint32_t events = 0;
  } seen;
  WatchId second = loop.Watch(
      fd.Get(), kFdRead,
      [](void* context, uint32_t ev) {
        auto* s = static_cast<Seen*>(context);
        ++s->calls;
        s->events = ev;
      },
      &seen);
  EXPECT_NE(second, first);
  Signal(fd);
  EXPECT_TRUE(PumpUntil(loop, [&] { return seen.calls > 0; }));
  EXPECT_TRUE(seen.events & kFdRead);
  EXPECT_TRUE(loop.Unwatch(second));
  EXPECT_EQ(loop.WatchCount(), 0u);
}

TEST(MessageLoopWatch, UnwatchInsideCallbackDropsPendingEventsOfTheSameBatch) {
  MessageLoop loop;
  constexpr int kFds = 8;
  std::vector<UniqueFd> fds;
  std::vector<WatchId> ids(kFds);
  std::vector<int> calls(kFds, 0);
  for (int i = 0; i < kFds; ++i) fds.push_back(MakeEventFd());
  // Whichever callback runs first removes every descriptor, itself included;
  // all are ready in the same batch, so the others must not be called.
  for (int i = 0; i < kFds; ++i)
    ids[i] = loop.Watch(fds[i].Get(), kFdRead, [&, i](uint32_t) {
      ++calls[i];
      for (int j = 0; j < kFds; ++j) loop.Unwatch(ids[j]);
    });
  for (auto& fd : fds) Signal(fd);
  EXPECT_TRUE(PumpUntil(loop, [&] { return loop.WatchCount() == 0; }));
  int total = 0;
  for (int c : calls) total += c;
  EXPECT_EQ(total, 1);
  loop.RunOnce(20);
  total = 0;
  for (int c : calls) total += c;
  EXPECT_EQ(total, 1);
}

TEST(MessageLoopWatch, ReusedSlotIsNotHitByStaleEvents) {
  MessageLoop loop;
  UniqueFd a = MakeEventFd(), b = MakeEventFd(), fresh = MakeEventFd();
  int b_calls = 0, fresh_calls = 0;
  WatchId id_b = 0;
  bool a_done = false;
  loop.Watch(a.Get(), kFdRead, [&](uint32_t) {
    if (a_done) return;
    a_done = true;
    loop.Unwatch(id_b);
    // Same slot, new generation; fresh is not ready.
    loop.Watch(fresh.Get(), kFdRead, [&](uint32_t) { ++fresh_calls; });
  });
  id_b = loop.Watch(b.Get(), kFdRead, [&](uint32_t) { ++b_calls; });
  Signal(a);
  Signal(b);
  EXPECT_TRUE(PumpUntil(loop, [&] { return a_done; }));
  loop.RunOnce(10);
  // b may have run before a in the batch; fresh must never have run.
  EXPECT_EQ(fresh_calls, 0);
  EXPECT_LE(b_calls, 1);
}

TEST(MessageLoopWatch, UnwatchFromAnotherThreadWaitsForRunningCallback) {
  MessageLoop loop;
  UniqueFd fd = MakeEventFd();
  std::atomic<bool> in_callback{false}, release{false}, unwatched{false};
  std::atomic<bool> overlap{false};
  WatchId id = loop.Watch(fd.Get(), kFdRead, [&](uint32_t) {
    in_callback = true;
    uint64_t start = GetTickCount64();
    while (!release && GetTickCount64() - start < 5000) Sleep(1);
    if (unwatched) overlap = true;
    Drain(fd);
  });
  std::thread other([&] {
    uint64_t start = GetTickCount64();
    while (!in_callback && GetTickCount64() - start < 5000) Sleep(1);
    std::thread releaser([&] {
      Sleep(30);
      release = true;
    });
    EXPECT_TRUE(loop.Unwatch(id));
    unwatched = true;
    releaser.join();
  });
  Signal(fd);
  EXPECT_TRUE(PumpUntil(loop, [&] { return unwatched.load(); }));
  other.join();
  EXPECT_FALSE(overlap);
  Signal(fd);
  loop.RunOnce(20);
  EXPECT_EQ(loop.WatchCount(), 0u);
}

TEST(MessageLoopWatch, EventDuringNestedPumpIsDeliveredAfterTheCallbackReturns) {
  MessageLoop loop;
  UniqueFd fd = MakeEventFd();
  int depth = 0, max_depth = 0, calls = 0;
  loop.Watch(fd.Get(), kFdRead | kFdEdge, [&](uint32_t) {
    ++depth;
    max_depth = std::max(max_depth, depth);
    ++calls;
    if (calls == 1) {
      Signal(fd);  // a new edge while the callback runs
      loop.RunOnce(20);
    }
    --depth;
  });
  Signal(fd);
  EXPECT_TRUE(PumpUntil(loop, [&] { return calls == 2; }));
  EXPECT_EQ(max_depth, 1);
}

TEST(MessageLoopWatch, ManyDescriptorsEachReported) {
  MessageLoop loop;
  constexpr int kFds = 300;  // more than one epoll batch
  std::vector<UniqueFd> fds;
  std::vector<int> calls(kFds, 0);
  for (int i = 0; i < kFds; ++i) {
    fds.push_back(MakeEventFd());
    loop.Watch(fds[i].Get(), kFdRead, [&, i](uint32_t) {
      ++calls[i];
      Drain(fds[i]);
    });
    Signal(fds[i]);
  }
  EXPECT_TRUE(PumpUntil(loop, [&] {
    for (int c : calls)
      if (c == 0) return false;
    return true;
  }));
  for (int c : calls) EXPECT_EQ(c, 1);
}

TEST(MessageLoop, OneLoopPerThreadAndCurrent) {
  EXPECT_EQ(MessageLoop::Current(), nullptr);
  {
    MessageLoop loop;
    EXPECT_EQ(MessageLoop::Current(), &loop);
    EXPECT_THROW(MessageLoop second, Exception);
    EXPECT_EQ(MessageLoop::Main(), nullptr);
  }
  EXPECT_EQ(MessageLoop::Current(), nullptr);
}

}  // namespace
}  // namespace zor
