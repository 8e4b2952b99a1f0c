// Posts racing the steps that change a virtual thread's state without the
// pool lock: its finalization, the end of its turn and the pool's close.
// Every job posted must be accounted for exactly once (killed, after its run
// or unrun, or refused and kept by the poster), and nothing may wait for
// ever.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/pool_fixture.h"
#include "zor/platform/clock.h"
#include "zor/threads/thread_pool.h"

namespace zor {
namespace {

using testing::Job;
using testing::LambdaJob;
using testing::PoolTest;
using testing::WaitUntil;
using testing::WatchedThread;

using ThreadPoolRace = PoolTest;

// What became of the jobs of a group of posters. A job that ran is killed
// after its run too (a one-shot job), so every accepted job is killed once.
struct Ledger {
  std::atomic<int> posted{0}, ran{0}, killed{0}, refused{0};
  int Settled() const { return killed + refused; }
};

// Posts to t, every seventh post a high-priority one, until a post is refused
// or max_posts were made.
void PostUntilRefused(TZorThread* t, Ledger& ledger, int max_posts) {
  for (int seq = 0; seq < max_posts; ++seq) {
    LambdaJob* job = Job([&ledger] { ++ledger.ran; }, &ledger.killed);
    ++ledger.posted;
    if (!TZorThread::PostJob(t, job, seq % 7 == 3)) {
      ++ledger.refused;
      delete job;  // the caller keeps a refused job (not counted as killed)
      return;
    }
  }
}

// Stop lands among the posts of three posters: the jobs before the quit
// marker run, those behind it are killed by the finalization, and once the
// thread is gone every post is refused (its memory is not touched).
TEST_F(ThreadPoolRace, PostsRacingStopAreRunKilledOrRefusedEachOnce) {
  constexpr int kRounds = 60, kPosters = 3, kMaxPosts = 20000;
  for (int round = 0; round < kRounds; ++round) {
    auto* t = new WatchedThread;
    auto gone = t->gone;
    Ledger ledger;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
      posters.emplace_back([&] { PostUntilRefused(t, ledger, kMaxPosts); });
    ASSERT_TRUE(WaitUntil([&] { return ledger.posted.load() > 20 * (round % 5); }));
    ASSERT_TRUE(t->Stop());
    for (auto& th : posters) th.join();
    ASSERT_TRUE(gone->WaitFor(5000)) << "round " << round;
    EXPECT_EQ(ledger.Settled(), ledger.posted.load()) << "round " << round;
    // A poster may reach its last post first: its high-priority posts
    // overtake the quit marker.
    EXPECT_LE(ledger.refused, kPosters) << "round " << round;
    EXPECT_LE(ledger.ran, ledger.killed) << "round " << round;
  }
  EXPECT_EQ(PoolCounts().threads, 0u);
  EXPECT_EQ(PoolCounts().queue_pairs, 0u);
}

// Chains of jobs that post their successor to their own or the neighbouring
// virtual thread, with outside posters adding to the same threads and fewer
// workers than threads: posts land while turns end and threads go back into
// the ready list, while the ready list is empty and while it is not. Every
// chain must reach its end (a post lost at a turn's end stalls it) and each
// poster's jobs keep their order on their thread.
TEST_F(ThreadPoolRace, PostsRacingTurnEndsAreNeverLost) {
  PoolMaxWorkers = 3;
  constexpr int kThreads = 8, kChainLength = 3000, kOutside = 3000;
  std::vector<WatchedThread*> threads;
  for (int i = 0; i < kThreads; ++i) threads.push_back(new WatchedThread);
  std::atomic<int> chain_steps{0}, outside_ran{0};
  std::atomic<bool> out_of_order{false};

  struct Step {
    std::vector<WatchedThread*>* threads;
    std::atomic<int>* steps;
    static void Post(Step s, int thread, int left) {
      TZorThread::PostJob((*s.threads)[static_cast<size_t>(thread)], Job([s, thread, left] {
                            ++*s.steps;
                            if (left == 0) return;
                            // Every third step moves to the neighbour.
                            Post(s, left % 3 == 0 ? (thread + 1) % kThreads : thread, left - 1);
                          }));
    }
  };
  for (int i = 0; i < kThreads; ++i) Step::Post({&threads, &chain_steps}, i, kChainLength - 1);

  std::vector<std::thread> posters;
  for (int p = 0; p < 2; ++p)
    posters.emplace_back([&, p] {
      WatchedThread* t = threads[static_cast<size_t>(p)];
      auto last = std::make_shared<std::atomic<int>>(-1);
      for (int seq = 0; seq < kOutside; ++seq) {
        ASSERT_TRUE(TZorThread::PostJob(t, Job([&, last, seq] {
                                          if (last->exchange(seq) >= seq) out_of_order = true;
                                          ++outside_ran;
                                        })));
        if (seq % 100 == 0) std::this_thread::yield();
      }
    });
  for (auto& th : posters) th.join();
  EXPECT_TRUE(WaitUntil(
      [&] { return chain_steps == kThreads * kChainLength && outside_ran == 2 * kOutside; }, 20000))
      << chain_steps << " of " << kThreads * kChainLength << " chain steps, " << outside_ran
      << " of " << 2 * kOutside << " outside jobs";
  EXPECT_FALSE(out_of_order);
  for (auto* t : threads) EXPECT_TRUE(StopAndWait(t));
}

// Requests in flight one at a time: each poster posts one job and waits
// (spinning, to post again the moment it ran) before it posts the next,
// alternating between two virtual threads of its own, so that nearly every
// post finds its thread idle and is handed to an idle worker without the pool
// lock, just as the worker that ran the last job goes idle without it. With
// one worker, a post that misses the worker going idle (and the worker that
// misses the post) leaves the job waiting for good; with more, the hand-offs
// also race each other. Each job is waited for at most 5 s.
TEST_F(ThreadPoolRace, OneJobInFlightIsNeverLeftWaiting) {
  struct Case {
    uint16_t workers;
    int posters;
  };
  for (const Case c : {Case{1, 1}, Case{3, 4}, Case{64, 12}}) {
    SCOPED_TRACE(c.workers);
    PoolMaxWorkers = c.workers;
    constexpr int kTrips = 4000;
    std::vector<WatchedThread*> threads;
    for (int i = 0; i < 2 * c.posters; ++i) threads.push_back(new WatchedThread);
    std::atomic<int> stalled{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < c.posters; ++p)
      posters.emplace_back([&, p] {
        std::atomic<int> ran{0};
        for (int trip = 0; trip < kTrips; ++trip) {
          ASSERT_TRUE(TZorThread::PostJob(threads[static_cast<size_t>(2 * p + trip % 2)],
                                          Job([&ran] { ran.fetch_add(1); })));
          const uint64_t end = GetTickCount64() + 5000;
          while (ran.load() <= trip) {
            if (GetTickCount64() > end) {
              ++stalled;
              // The job may still run: wait for it before ran goes away.
              WaitUntil([&] { return ran.load() > trip; });
              return;
            }
            std::this_thread::yield();
          }
        }
      });
    for (auto& th : posters) th.join();
    EXPECT_EQ(stalled, 0);
    for (auto* t : threads) EXPECT_TRUE(StopAndWait(t));
  }
}

// The pool closes while posters post to many virtual threads: posts answer
// true until the close and false after it, no worker takes more work, and the
// jobs left queued on the threads still registered are killed when they are
// freed; none is lost or disposed of twice.
TEST_F(ThreadPoolRace, CloseDuringPostsAccountsForEveryJob) {
  constexpr int kThreads = 64, kPosters = 4, kMaxPosts = 200000;
  std::vector<WatchedThread*> threads;
  for (int i = 0; i < kThreads; ++i) threads.push_back(new WatchedThread);
  Ledger ledger;
  std::atomic<int> refused_after_close{0};
  std::atomic<bool> closed{false};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kMaxPosts; ++i) {
        const bool was_closed = closed.load();
        LambdaJob* job = Job([&] { ++ledger.ran; }, &ledger.killed);
        ++ledger.posted;
        if (!TZorThread::PostJob(threads[static_cast<size_t>((i * kPosters + p) % kThreads)],
                                 job)) {
          ++ledger.refused;
          delete job;
          if (was_closed) ++refused_after_close;
          return;
        }
        // A post that started after the close returned must be refused.
        EXPECT_FALSE(was_closed);
      }
    });
  ASSERT_TRUE(WaitUntil([&] { return ledger.ran.load() > 1000; }));
  CloseThreadPool();
  closed = true;
  for (auto& th : posters) th.join();
  EXPECT_EQ(PoolCounts().running, 0u);
  EXPECT_EQ(pool_detail::FreeLeftoverThreads(), static_cast<size_t>(kThreads));
  EXPECT_EQ(ledger.Settled(), ledger.posted.load());
  EXPECT_EQ(ledger.refused, kPosters);
}

}  // namespace
}  // namespace zor
