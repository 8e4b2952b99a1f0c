#include "zor/threads/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "support/pool_fixture.h"

namespace zor {
namespace {

using testing::Job;
using testing::LambdaJob;
using testing::PoolTest;
using testing::PumpUntil;
using testing::WaitUntil;
using testing::WatchedThread;

// Blocks the virtual thread it runs on until released, so that tests can
// queue work behind a running job.
struct Gate {
  TZorEvent entered{true, false};
  TZorEvent release{true, false};
  LambdaJob* NewJob() {
    return Job([this] {
      entered.SetEvent();
      release.WaitFor(10000);
    });
  }
};

using ThreadPool = PoolTest;

TEST_F(ThreadPool, JobsOfOneVirtualThreadFromSeveralPostersRunSeriallyInOrder) {
  auto* t = new WatchedThread;
  constexpr int kPosters = 3, kPerPoster = 2000;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::mutex order_mutex;
  std::vector<int> last(kPosters, -1);
  bool out_of_order = false;
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPerPoster; ++i)
        ASSERT_TRUE(TZorThread::PostJob(t, Job([&, p, i] {
                                          if (inside.fetch_add(1) != 0) overlap = true;
                                          {
                                            std::lock_guard<std::mutex> lock(order_mutex);
                                            if (last[p] + 1 != i) out_of_order = true;
                                            last[p] = i;
                                          }
                                          inside.fetch_sub(1);
                                          ++ran;
                                        })));
    });
  for (auto& th : posters) th.join();
  EXPECT_TRUE(WaitUntil([&] { return ran == kPosters * kPerPoster; }, 20000));
  EXPECT_FALSE(overlap);
  EXPECT_FALSE(out_of_order);
  EXPECT_TRUE(StopAndWait(t));
}

TEST_F(ThreadPool, HighPriorityPostRunsRightAfterTheRunningJob) {
  auto* t = new WatchedThread;
  Gate gate;
  std::vector<std::string> order;  // written by the virtual thread only
  ASSERT_TRUE(TZorThread::PostJob(t, gate.NewJob()));
  ASSERT_TRUE(gate.entered.WaitFor(5000));
  for (const char* name : {"a", "b", "c"})
    TZorThread::PostJob(t, Job([&order, name] { order.push_back(name); }));
  TZorThread::PostJob(t, Job([&order] { order.push_back("urgent"); }), true);
  gate.release.SetEvent();
  EXPECT_TRUE(StopAndWait(t));
  EXPECT_EQ(order, (std::vector<std::string>{"urgent", "a", "b", "c"}));
}

TEST_F(ThreadPool, HighPriorityPostOvertakesJobsTheWorkerAlreadyTookOver) {
  auto* t = new WatchedThread;
  Gate first, second;
  std::vector<std::string> order;
  ASSERT_TRUE(TZorThread::PostJob(t, first.NewJob()));
  ASSERT_TRUE(first.entered.WaitFor(5000));
  // Queued together behind the first gate, so the worker takes them over as
  // one run once the first gate returns.
  TZorThread::PostJob(t, second.NewJob());
  TZorThread::PostJob(t, Job([&order] { order.push_back("y"); }));
  first.release.SetEvent();
  ASSERT_TRUE(second.entered.WaitFor(5000));
  TZorThread::PostJob(t, Job([&order] { order.push_back("z"); }));
  TZorThread::PostJob(t, Job([&order] { order.push_back("u1"); }), true);
  TZorThread::PostJob(t, Job([&order] { order.push_back("u2"); }), true);
  second.release.SetEvent();
  EXPECT_TRUE(StopAndWait(t));
  // The later high-priority post goes first, as each goes to the front.
  EXPECT_EQ(order, (std::vector<std::string>{"u2", "u1", "y", "z"}));
}

// Job queues belong to a virtual thread only while it has work; idle ones
// give them back and the next post takes a spare pair, whose earlier use must
// not show.
TEST_F(ThreadPool, IdleVirtualThreadsGiveTheirQueuesBackAndReusedQueuesKeepOrder) {
  constexpr int kThreads = 300, kJobs = 3;
  std::vector<WatchedThread*> threads;
  for (int i = 0; i < kThreads; ++i) threads.push_back(new WatchedThread);
  EXPECT_EQ(PoolCounts().queue_pairs, 0u);
  // Keeps one pair in use, as a server with work in flight would.
  auto* holder = new WatchedThread;
  Gate gate;
  ASSERT_TRUE(TZorThread::PostJob(holder, gate.NewJob()));
  ASSERT_TRUE(gate.entered.WaitFor(5000));

  TZorEvent release{true, false};
  std::atomic<int> ran{0};
  for (auto* t : threads)
    ASSERT_TRUE(TZorThread::PostJob(t, Job([&] {
                                      release.WaitFor(10000);
                                      ++ran;
                                    })));
  // Running or waiting for a worker, each holds its queues.
  EXPECT_EQ(PoolCounts().queue_pairs, static_cast<size_t>(kThreads) + 1);
  release.SetEvent();
  ASSERT_TRUE(WaitUntil([&] { return ran == kThreads && PoolCounts().queue_pairs == 1; }));
  // While work is in flight all of them are kept for the next posts; once
  // every virtual thread is idle only a bounded number stays.
  EXPECT_EQ(PoolCounts().spare_queue_pairs, static_cast<size_t>(kThreads));
  gate.release.SetEvent();
  ASSERT_TRUE(WaitUntil([&] { return PoolCounts().queue_pairs == 0; }));
  EXPECT_EQ(PoolCounts().spare_queue_pairs, 256u);

  // Reused queues: a high-priority first post and ordinary ones after it
  // keep their order on every thread.
  std::vector<std::vector<int>> order(kThreads);
  ran = 0;
  for (int i = 0; i < kThreads; ++i) {
    auto record = [&, i](int n) {
      return Job([&, i, n] {
        order[static_cast<size_t>(i)].push_back(n);
        ++ran;
      });
    };
    ASSERT_TRUE(TZorThread::PostJob(threads[static_cast<size_t>(i)], record(0), true));
    for (int n = 1; n < kJobs; ++n)
      ASSERT_TRUE(TZorThread::PostJob(threads[static_cast<size_t>(i)], record(n)));
  }
  ASSERT_TRUE(WaitUntil([&] { return ran == kThreads * kJobs && PoolCounts().queue_pairs == 0; }));
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(order[static_cast<size_t>(i)], (std::vector<int>{0, 1, 2})) << "thread " << i;
  for (auto* t : threads) EXPECT_TRUE(StopAndWait(t));
  EXPECT_TRUE(StopAndWait(holder));
  EXPECT_EQ(PoolCounts().queue_pairs, 0u);
}

TEST_F(ThreadPool, QueuesThatGrewForABurstAreFreedNotKept) {
  auto* t = new WatchedThread;
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(TZorThread::PostJob(t, gate.NewJob()));
  ASSERT_TRUE(gate.entered.WaitFor(5000));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(TZorThread::PostJob(t, Job([&] { ++ran; })));
  gate.release.SetEvent();
  ASSERT_TRUE(WaitUntil([&] { return ran == 40 && PoolCounts().queue_pairs == 0; }));
  EXPECT_EQ(PoolCounts().spare_queue_pairs, 0u);
  // One job at a time leaves a small pair, which is kept.
  ASSERT_TRUE(TZorThread::PostJob(t, Job([&] { ++ran; })));
  ASSERT_TRUE(WaitUntil([&] { return ran == 41 && PoolCounts().queue_pairs == 0; }));
  EXPECT_EQ(PoolCounts().spare_queue_pairs, 1u);
  EXPECT_TRUE(StopAndWait(t));
}

TEST_F(ThreadPool, VirtualThreadsTakeTurnsOneJobEach) {
  PoolMaxWorkers = 1;  // one worker serves both
  auto* a = new WatchedThread;
  auto* b = new WatchedThread;
  Gate gate;
  std::mutex m;
  std::vector<std::string> order;
  auto record = [&](std::string s) {
    return Job([&, s] {
      std::lock_guard<std::mutex> lock(m);
      order.push_back(s);
    });
  };
  TZorThread::PostJob(a, gate.NewJob());
  ASSERT_TRUE(gate.entered.WaitFor(5000));
  for (int i = 2; i <= 5; ++i) TZorThread::PostJob(a, record("a" + std::to_string(i)));
  TZorThread::PostJob(b, record("b1"));
  gate.release.SetEvent();
  EXPECT_TRUE(StopAndWait(a));
  EXPECT_TRUE(StopAndWait(b));
  // b's job comes after a's first job (the gate), not after all five.
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "a2", "a3", "a4", "a5"}));
  EXPECT_EQ(PoolCounts().workers, 1u);
}

TEST_F(ThreadPool, WaitingVirtualThreadGetsTheNextTurnEvenAfterABatchWasTaken) {
  PoolMaxWorkers = 1;
  auto* a = new WatchedThread;
  auto* b = new WatchedThread;
  Gate first, second;
  std::mutex m;
  std::vector<std::string> order;
  auto record = [&](std::string s) {
    return Job([&, s] {
      std::lock_guard<std::mutex> lock(m);
      order.push_back(s);
    });
  };
  TZorThread::PostJob(a, first.NewJob());
  ASSERT_TRUE(first.entered.WaitFor(5000));
  TZorThread::PostJob(a, second.NewJob());
  TZorThread::PostJob(a, record("a3"));
  TZorThread::PostJob(a, record("a4"));
  first.release.SetEvent();
  ASSERT_TRUE(second.entered.WaitFor(5000));
  TZorThread::PostJob(b, record("b1"));
  second.release.SetEvent();
  EXPECT_TRUE(StopAndWait(a));
  EXPECT_TRUE(StopAndWait(b));
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "a3", "a4"}));
}

// Each poster hands its virtual thread one job at a time and waits for it,
// pausing now and then, so that the posts reach idle workers while they spin,
// while they go to sleep and while they sleep: a wake-up lost in any of those
// steps leaves a job unrun.
TEST_F(ThreadPool, EveryPostWakesAnIdleWorkerWhateverItsState) {
  constexpr int kPosters = 3, kRounds = 1500;
  std::vector<WatchedThread*> threads;
  for (int p = 0; p < kPosters; ++p) threads.push_back(new WatchedThread);
  std::atomic<int> stalled{0};
  std::vector<std::atomic<int>> ran_of(kPosters);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      std::atomic<int>& ran = ran_of[p];
      for (int i = 1; i <= kRounds && stalled == 0; ++i) {
        if (!TZorThread::PostJob(threads[p], Job([&ran] { ++ran; }))) {
          ++stalled;
          break;
        }
        uint64_t start = GetTickCount64();
        while (ran.load() != i) {
          if (GetTickCount64() - start > 5000) {
            ++stalled;
            break;
          }
          std::this_thread::yield();
        }
        if (i % 50 == 0) Sleep(1);  // long enough for the workers to fall asleep
      }
    });
  for (auto& th : posters) th.join();
  EXPECT_EQ(stalled, 0);
  for (auto* t : threads) EXPECT_TRUE(StopAndWait(t));
}

// A burst of posts to idle virtual threads wakes one worker, which passes the
// turn on while virtual threads still wait. Every job of a burst waits for all
// the others, so the burst only ends when each virtual thread got a worker of
// its own at once; the lone post after each burst shows that the chain of
// wake-ups, once ended, leaves the next post its own wake-up. Rounds alternate
// between workers still spinning and workers asleep.
TEST_F(ThreadPool, BurstOfPostsGetsAWorkerForEveryVirtualThreadInParallel) {
  constexpr int kThreads = 12, kRounds = 40;
  std::vector<WatchedThread*> threads;
  for (int i = 0; i < kThreads; ++i) threads.push_back(new WatchedThread);
  std::atomic<int> stalled{0};
  for (int round = 0; round < kRounds && stalled == 0; ++round) {
    std::atomic<int> arrived{0}, done{0};
    for (WatchedThread* t : threads)
      ASSERT_TRUE(TZorThread::PostJob(t, Job([&] {
        ++arrived;
        uint64_t start = GetTickCount64();
        while (arrived.load() < kThreads) {
          if (GetTickCount64() - start > 5000) {
            ++stalled;
            break;
          }
          std::this_thread::yield();
        }
        ++done;
      })));
    EXPECT_TRUE(WaitUntil([&] { return done == kThreads; }, 10000)) << "round " << round;
    std::atomic<bool> lone{false};
    ASSERT_TRUE(TZorThread::PostJob(threads[round % kThreads], Job([&] { lone = true; })));
    EXPECT_TRUE(WaitUntil([&] { return lone.load(); })) << "round " << round;
    if (round % 2 == 1) Sleep(2);  // long enough for the workers to fall asleep
  }
  EXPECT_EQ(stalled, 0);
  for (auto* t : threads) EXPECT_TRUE(StopAndWait(t));
}

TEST_F(ThreadPool, FirstPostStartsOneWorkerAndThreeSparesAndAtMostTheCap) {
  auto* t = new WatchedThread;
  std::atomic<int> ran{0};
  TZorThread::PostJob(t, Job([&] { ++ran; }));
  EXPECT_TRUE(WaitUntil([&] { return ran == 1 && PoolCounts().idle == 4; }));
  TZorPoolCounts c = PoolCounts();
  EXPECT_EQ(c.workers, 4u);
  EXPECT_EQ(c.running, 4u);
  EXPECT_TRUE(StopAndWait(t));
}

TEST_F(ThreadPool, SixtyFifthVirtualThreadWaitsForAFreeWorker) {
  constexpr int kBusy = 64;
  std::counting_semaphore<kBusy> release(0);
  std::atomic<int> started{0};
  std::vector<WatchedThread*> busy;
  for (int i = 0; i < kBusy; ++i) {
    busy.push_back(new WatchedThread);
    TZorThread::PostJob(busy.back(), Job([&] {
                          ++started;
                          release.acquire();
                        }));
  }
  ASSERT_TRUE(WaitUntil([&] { return started == kBusy; }, 20000));
  auto* late = new WatchedThread;
  std::atomic<bool> late_ran{false};
  TZorThread::PostJob(late, Job([&] { late_ran = true; }));
  TZorPoolCounts c = PoolCounts();
  EXPECT_EQ(c.workers, 64u);
  EXPECT_EQ(c.ready, 1u);
  Sleep(20);
  EXPECT_FALSE(late_ran);
  release.release(1);
  EXPECT_TRUE(WaitUntil([&] { return late_ran.load(); }));
  release.release(kBusy - 1);
  for (auto* t : busy) EXPECT_TRUE(StopAndWait(t));
  EXPECT_TRUE(StopAndWait(late));
  EXPECT_EQ(PoolCounts().workers, 64u);
}

TEST_F(ThreadPool, RunAnswerDecidesWhetherTheJobIsKilled) {
  auto* t = new WatchedThread;
  std::atomic<int> kills{0};
  ThreadId run_on{}, kill_on{};
  struct Reusable : TZorJob {
    std::atomic<int> runs{0};
    bool Run(TZorThread*) override {
      ++runs;
      return false;
    }
    void Kill() override { ADD_FAILURE() << "a job answering false must not be killed"; }
  } reusable;
  struct OneShot : TZorJob {
    ThreadId* run_on;
    ThreadId* kill_on;
    std::atomic<int>* kills;
    bool Run(TZorThread*) override {
      *run_on = CurrentThreadId();
      return true;
    }
    void Kill() override {
      *kill_on = CurrentThreadId();
      ++*kills;
      delete this;
    }
  };
  auto* one = new OneShot;
  one->run_on = &run_on;
  one->kill_on = &kill_on;
  one->kills = &kills;
  TZorThread::PostJob(t, &reusable);
  TZorThread::PostJob(t, &reusable);
  TZorThread::PostJob(t, one);
  EXPECT_TRUE(StopAndWait(t));
  EXPECT_EQ(reusable.runs, 2);
  EXPECT_EQ(kills, 1);
  EXPECT_EQ(run_on, kill_on);
}

TEST_F(ThreadPool, RaisingJobEndsItsVirtualThreadAndKillsTheQueuedJobs) {
  auto* t = new WatchedThread;
  auto gone = t->gone;
  Gate gate;
  std::atomic<int> kills{0}, ran{0};
  TZorThread::PostJob(t, gate.NewJob());
  ASSERT_TRUE(gate.entered.WaitFor(5000));
  // Not killed when it raises, so it is owned here.
  LambdaJob raising([](TZorThread*) -> bool { throw Exception("bad job"); }, &kills);
  TZorThread::PostJob(t, &raising);
  for (int i = 0; i < 3; ++i) TZorThread::PostJob(t, Job([&] { ++ran; }, &kills));
  gate.release.SetEvent();
  ASSERT_TRUE(gone->WaitFor(5000));
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(kills, 3);  // the queued ones; the raising job is dropped without Kill
  // The finalized thread is no longer registered: the caller keeps its job.
  std::atomic<int> orphan_kills{0};
  LambdaJob* orphan = Job([] {}, &orphan_kills);
  EXPECT_FALSE(TZorThread::PostJob(t, orphan));
  orphan->Kill();
  EXPECT_EQ(orphan_kills, 1);
  EXPECT_EQ(PoolCounts().threads, 0u);
}

TEST_F(ThreadPool, PostsReachLiveThreadsAndAreRefusedForFreedOnesAmongThousands) {
  // Enough threads that the set of live threads grows several times, then
  // every other one freed, so that lookups of freed addresses run through
  // the runs left behind by removals.
  constexpr int kThreads = 3000;
  std::vector<WatchedThread*> threads;
  std::vector<std::shared_ptr<TZorEvent>> gone;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(new WatchedThread);
    gone.push_back(threads.back()->gone);
  }
  for (int i = 0; i < kThreads; i += 2) ASSERT_TRUE(threads[i]->Stop());
  for (int i = 0; i < kThreads; i += 2) ASSERT_TRUE(gone[i]->WaitFor(5000)) << i;
  EXPECT_EQ(PoolCounts().threads, static_cast<size_t>(kThreads / 2));
  std::atomic<int> ran{0}, kills{0};
  for (int i = 0; i < kThreads; ++i) {
    LambdaJob* job = Job([&] { ++ran; }, &kills);
    const bool queued = TZorThread::PostJob(threads[i], job);
    ASSERT_EQ(queued, i % 2 != 0) << i;
    if (!queued) job->Kill();  // refused: still the caller's
  }
  ASSERT_TRUE(WaitUntil([&] { return ran == kThreads / 2; }));
  for (int i = 1; i < kThreads; i += 2) ASSERT_TRUE(StopAndWait(threads[i]));
  EXPECT_EQ(kills, kThreads);
  EXPECT_EQ(PoolCounts().threads, 0u);
}

TEST_F(ThreadPool, InfoValuesStayWithTheirThreadAcrossJobs) {
  auto* a = new WatchedThread;
  auto* b = new WatchedThread;
  std::string seen_a, seen_b;
  std::atomic<int> done{0};
  TZorThread::PostJob(a, Job([a] { a->Info()["name"] = "a"; }));
  TZorThread::PostJob(b, Job([b] { b->Info()["name"] = "b"; }));
  TZorThread::PostJob(a, Job([&] { seen_a = a->Info()["name"]; ++done; }));
  TZorThread::PostJob(b, Job([&] { seen_b = b->Info()["name"]; ++done; }));
  ASSERT_TRUE(WaitUntil([&] { return done == 2; }));
  EXPECT_EQ(seen_a, "a");
  EXPECT_EQ(seen_b, "b");
  ASSERT_TRUE(StopAndWait(a));
  ASSERT_TRUE(StopAndWait(b));
}

TEST_F(ThreadPool, StopRunsEarlierJobsAndKillsLaterOnes) {
  auto* t = new WatchedThread;
  auto gone = t->gone;
  Gate gate;
  std::atomic<int> kills{0}, ran{0};
  TZorThread::PostJob(t, gate.NewJob());
  ASSERT_TRUE(gate.entered.WaitFor(5000));
  TZorThread::PostJob(t, Job([&] { ++ran; }, &kills));
  EXPECT_TRUE(t->Stop());
  TZorThread::PostJob(t, Job([&] { ++ran; }, &kills));
  gate.release.SetEvent();
  ASSERT_TRUE(gone->WaitFor(5000));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(kills, 2);  // one after running, one killed unrun
  EXPECT_TRUE(TZorThread::PostJob(nullptr, nullptr));
}

TEST_F(ThreadPool, DestroyingDirectlyIsRefused) {
  auto* t = new WatchedThread;
  try {
    TZorThread::Destroy(t);
    FAIL() << "Destroy must refuse";
  } catch (const EInvalidOperation& e) {
    EXPECT_STREQ(e.what(), "TZorThread.Destroy called directly. Use TZorThread.Stop() instead.");
  }
  EXPECT_TRUE(StopAndWait(t));
}

// A thread class that handles its own markers and leaves others to the base.
class MarkerThread : public WatchedThread {
 public:
  static TZorBaseMessage& Ping() {
    static TZorBaseMessage ping;
    return ping;
  }
  std::atomic<int> pings{0};

 protected:
  bool RunJob() override {
    if (CurrentJob() == &Ping()) {
      ++pings;
      return false;
    }
    return TZorThread::RunJob();
  }
};

TEST_F(ThreadPool, MarkersAreHandledByIdentityAndUnknownOnesEndTheThread) {
  auto* t = new MarkerThread;
  auto gone = t->gone;
  std::atomic<int> seen{0};
  TZorThread::PostJob(t, &MarkerThread::Ping());
  TZorThread::PostJob(t, &MarkerThread::Ping());
  TZorThread::PostJob(t, Job([&] { seen = t->pings.load(); }));
  static TZorBaseMessage stranger;
  TZorThread::PostJob(t, &stranger);              // base RunJob: "Unknown Job class"
  TZorThread::PostJob(t, &MarkerThread::Ping());  // queued marker: skipped, not killed
  ASSERT_TRUE(gone->WaitFor(5000));
  EXPECT_EQ(seen, 2);
}

TEST_F(ThreadPool, UnknownJobClassMessageNamesTheClass) {
  struct Probe : TZorThread {
    std::string message;
    TZorEvent done{true, false};
    bool RunJob() override {
      try {
        return TZorThread::RunJob();
      } catch (const Exception& e) {
        message = e.Message();
        done.SetEvent();
        return false;
      }
    }
  };
  auto* t = new Probe;
  static TZorBaseMessage stranger;
  TZorThread::PostJob(t, &stranger);
  ASSERT_TRUE(t->done.WaitFor(5000));
  EXPECT_EQ(t->message, "Error!! TZorThread -> Unknown Job class: TZorBaseMessage");
  t->Stop();
  EXPECT_TRUE(WaitUntil([] { return PoolCounts().threads == 0; }));
}

TEST_F(ThreadPool, SyncRunsOnTheMainThreadAndPassesExceptionsBack) {
  auto* t = new WatchedThread;
  std::atomic<int> step{0};
  bool inside_in_sync = false, main_in_sync = false, ran_on_main = false;
  bool inside_in_job = false, main_in_job = true;
  std::string error;
  TZorThread::PostJob(t, Job([&] {
                        inside_in_job = InsideThread(t);
                        main_in_job = InsideMainThread();
                        Sync(t, [&] {
                          ran_on_main = MessageLoop::Main()->IsOwnerThread();
                          inside_in_sync = InsideThread(t);
                          main_in_sync = InsideMainThread();
                        });
                        try {
                          Sync(t, [] { throw Exception("from main"); });
                        } catch (const Exception& e) {
                          error = e.Message();
                        }
                        step = 1;
                      }));
  EXPECT_TRUE(PumpUntil(loop_, [&] { return step == 1; }));
  EXPECT_TRUE(inside_in_job);
  EXPECT_FALSE(main_in_job);
  EXPECT_TRUE(ran_on_main);
  EXPECT_TRUE(inside_in_sync);
  EXPECT_TRUE(main_in_sync);
  EXPECT_EQ(error, "from main");
  EXPECT_FALSE(InsideThread(t));  // idle: no worker
  try {
    Sync(t, [] {});
    ADD_FAILURE() << "Sync without a worker must raise";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "No thread assigned.");
  }
  EXPECT_TRUE(StopAndWait(t));
}

std::atomic<int> g_hook_calls{0};
std::atomic<bool> g_hook_had_worker{false};
void InlineHook(const std::function<void()>& proc, TZorWorkerThread* worker) {
  ++g_hook_calls;
  g_hook_had_worker = worker != nullptr;
  proc();
}

TEST_F(ThreadPool, SyncGoesThroughSyncHookWhenOneIsSet) {
  g_hook_calls = 0;
  SyncHook = &InlineHook;
  auto* t = new WatchedThread;
  std::atomic<bool> ran{false}, ran_on_worker{false};
  TZorThread::PostJob(t, Job([&] {
                        ThreadId worker = CurrentThreadId();
                        Sync(t, [&] {
                          ran = true;
                          ran_on_worker = CurrentThreadId() == worker;
                        });
                      }));
  EXPECT_TRUE(StopAndWait(t));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(ran_on_worker);  // the hook ran it where it chose
  EXPECT_EQ(g_hook_calls, 1);
  EXPECT_TRUE(g_hook_had_worker);
}

TEST_F(ThreadPool, EThreadLimitReachedWhenNoWorkerCanStart) {
  auto* t = new WatchedThread;
  pool_detail::FailWorkerCreation = true;
  std::atomic<int> kills{0};
  LambdaJob* job = Job([] {}, &kills);
  try {
    TZorThread::PostJob(t, job);
    ADD_FAILURE() << "expected EThreadLimitReached";
  } catch (const EThreadLimitReached& e) {
    EXPECT_EQ(std::string(e.what()).rfind("std::system_error:", 0), 0u) << e.what();
  }
  // The job stayed with the caller, and the thread is not left queued.
  EXPECT_EQ(PoolCounts().ready, 0u);
  job->Kill();
  pool_detail::FailWorkerCreation = false;
  std::atomic<bool> ran{false};
  EXPECT_TRUE(TZorThread::PostJob(t, Job([&] { ran = true; })));
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
  EXPECT_TRUE(StopAndWait(t));
}

TEST_F(ThreadPool, FailedSpareCreationLeavesWorkWaitingForABusyWorker) {
  PoolSpareWorkers = 0;
  auto* a = new WatchedThread;
  auto* b = new WatchedThread;
  Gate gate;
  TZorThread::PostJob(a, gate.NewJob());
  ASSERT_TRUE(gate.entered.WaitFor(5000));
  pool_detail::FailWorkerCreation = true;
  std::atomic<bool> ran{false};
  EXPECT_TRUE(TZorThread::PostJob(b, Job([&] { ran = true; })));
  EXPECT_EQ(PoolCounts().ready, 1u);
  pool_detail::FailWorkerCreation = false;
  gate.release.SetEvent();
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
  EXPECT_TRUE(StopAndWait(a));
  EXPECT_TRUE(StopAndWait(b));
}

TEST_F(ThreadPool, CloseRefusesLateWorkAndWorkersDoNotTakeMore) {
  PoolMaxWorkers = 1;
  auto* a = new WatchedThread;
  auto* b = new WatchedThread;
  Gate gate;
  std::atomic<bool> b_ran{false};
  TZorThread::PostJob(a, gate.NewJob());
  ASSERT_TRUE(gate.entered.WaitFor(5000));
  TZorThread::PostJob(b, Job([&] { b_ran = true; }));
  std::thread releaser([&] {
    Sleep(50);
    gate.release.SetEvent();
  });
  uint64_t start = GetTickCount64();
  CloseThreadPool();
  releaser.join();
  // The only worker ended after its job instead of taking b's.
  EXPECT_LT(GetTickCount64() - start, 5000u);
  EXPECT_FALSE(b_ran);
  EXPECT_EQ(PoolCounts().running, 0u);
  std::atomic<int> kills{0};
  LambdaJob* late = Job([] {}, &kills);
  EXPECT_FALSE(TZorThread::PostJob(a, late));
  late->Kill();
  EXPECT_THROW(new WatchedThread, Exception);
  CloseThreadPool();  // second call: nothing
  // a and b stay registered and are left alone by pool stop.
  EXPECT_EQ(PoolCounts().threads, 2u);
  EXPECT_EQ(pool_detail::FreeLeftoverThreads(), 2u);
}

// A program whose loop was asked to quit (its window closed) stops the pool
// with that request still queued: the dispatching ends, the wait for the busy
// worker does not, so no worker outlives the pool.
TEST_F(ThreadPool, CloseAfterAQuitRequestStillWaitsForTheBusyWorker) {
  auto* a = new WatchedThread;
  Gate gate;
  TZorThread::PostJob(a, gate.NewJob());
  ASSERT_TRUE(gate.entered.WaitFor(5000));
  std::thread releaser([&] {
    WaitUntil([] { return !PoolCounts().open; });
    Sleep(100);
    gate.release.SetEvent();
  });
  MessageLoop::Current()->Quit();
  CloseThreadPool();
  const size_t running_after_close = PoolCounts().running;
  releaser.join();
  EXPECT_EQ(running_after_close, 0u);
  EXPECT_EQ(pool_detail::FreeLeftoverThreads(), 1u);
}

TEST_F(ThreadPool, CloseWithoutWorkersReturnsAtOnceAndSilencesSync) {
  uint64_t start = GetTickCount64();
  CloseThreadPool();
  CloseThreadPool();
  EXPECT_LT(GetTickCount64() - start, 50u);
  bool ran = false;
  SyncCall([&] { ran = true; }, nullptr);
  EXPECT_FALSE(ran);
}

TEST_F(ThreadPool, CallbacksRunPerWorkerAndAreDestroyedAtClose) {
  struct Recorder : TZorThreadCallback {
    std::atomic<int> starts{0}, stops{0}, destroyed{0};
    void AfterThreadStart() override { ++starts; }
    void BeforeThreadStop() override { ++stops; }
    void DestroyCallback() override { ++destroyed; }
  } rec;
  AddThreadCallback(&rec);
  PoolSpareWorkers = 1;
  auto* t = new WatchedThread;
  TZorThread::PostJob(t, Job([] {}));
  EXPECT_TRUE(StopAndWait(t));
  EXPECT_TRUE(WaitUntil([&] { return rec.starts == 2; }));
  CloseThreadPool();
  EXPECT_EQ(rec.stops, 2);
  EXPECT_EQ(rec.destroyed, 1);
}

TEST_F(ThreadPool, IdleLimitEndsSurplusWorkers) {
  PoolIdleLimit = 1;
  PoolSpareWorkers = 3;
  auto* t = new WatchedThread;
  std::atomic<bool> ran{false};
  TZorThread::PostJob(t, Job([&] { ran = true; }));
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
  EXPECT_TRUE(StopAndWait(t));
  // The spares fill the idle list past the limit, so each worker that
  // finishes a job (the first one, then the one that ran the quit) ends.
  EXPECT_TRUE(WaitUntil([] {
    TZorPoolCounts c = PoolCounts();
    return c.running == 3 && c.workers == 3 && c.idle == 3;
  }));
}

TEST(ThreadPoolModule, StoppedPoolRefusesAndRestarts) {
  ThreadPoolStop();
  EXPECT_EQ(QuitMessage(), nullptr);
  EXPECT_THROW(new WatchedThread, Exception);
  for (int round = 0; round < 3; ++round) {
    ThreadPoolStart();
    auto* t = new WatchedThread;
    auto gone = t->gone;
    std::atomic<bool> ran{false};
    TZorThread::PostJob(t, Job([&] { ran = true; }));
    t->Stop();
    EXPECT_TRUE(gone->WaitFor(5000));
    EXPECT_TRUE(ran);
    ThreadPoolStop();
    LambdaJob* late = Job([] {});
    EXPECT_FALSE(TZorThread::PostJob(t, late));  // t is gone; the stopped pool answers first
    late->Kill();
  }
}

}  // namespace
}  // namespace zor
