#include "zor/sockets/syn_watcher.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "zor/platform/clock.h"
#include "zor/platform/fd.h"
#include "zor/platform/sync.h"
#include "zor/sockets/syn_socket.h"
#include "zor/threads/thread_pool.h"

namespace zor {
namespace {

// Counts the read and write step markers it is posted.
class StepCounter : public TZorThread {
 public:
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> writes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<TZorEvent> gone = std::make_shared<TZorEvent>(true, false);

 protected:
  ~StepCounter() override { gone->SetEvent(); }
  bool RunJob() override {
    if (CurrentJob() == SynCommandMessage(SynCommand::kReadStep)) ++*reads;
    if (CurrentJob() == SynCommandMessage(SynCommand::kWriteStep)) ++*writes;
    return false;
  }
};

bool WaitFor(const std::function<bool()>& pred, uint32_t ms = 5000) {
  const uint64_t end = GetTickCount64() + ms;
  while (!pred()) {
    if (GetTickCount64() > end) return false;
    Sleep(1);
  }
  return true;
}

struct Pair {
  UniqueFd a, b;
  Pair() {
    int fds[2];
    EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds));
    a.Reset(fds[0]);
    b.Reset(fds[1]);
  }
  void Poke() { ASSERT_EQ(1, ::write(b.Get(), "x", 1)); }
};

class SynWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ThreadPoolStart();
    thread_ = new StepCounter;
    reads_ = thread_->reads;
    writes_ = thread_->writes;
    gone_ = thread_->gone;
  }
  void TearDown() override {
    EXPECT_EQ(0u, SynWatchedSockets());
    EXPECT_TRUE(thread_->Stop());
    EXPECT_TRUE(gone_->WaitFor(5000));
    ThreadPoolStop();
  }
  StepCounter* thread_ = nullptr;
  std::shared_ptr<std::atomic<int>> reads_, writes_;
  std::shared_ptr<TZorEvent> gone_;
};

TEST_F(SynWatcherTest, ReadinessPostsTheStepOnceAndForgettingAfterwardsSaysSo) {
  Pair p;
  const uint64_t ticket = SynWatch(p.a.Get(), thread_, SynCommand::kReadStep, false);
  ASSERT_NE(0u, ticket);
  EXPECT_EQ(1u, SynWatchedSockets());
  p.Poke();
  ASSERT_TRUE(WaitFor([&] { return *reads_ == 1; }));
  // More data and the peer's close: still the one post.
  p.Poke();
  p.b.Reset();
  Sleep(30);
  EXPECT_EQ(1, reads_->load());
  EXPECT_FALSE(SynForget(ticket));  // it had been posted
  EXPECT_EQ(0u, SynWatchedSockets());
  EXPECT_FALSE(SynForget(ticket));  // and is unknown now
}

TEST_F(SynWatcherTest, AForgottenWatchNeverPostsAndItsStaleTicketLeavesTheSlotsNextWatchAlone) {
  Pair first, second;
  const uint64_t old_ticket = SynWatch(first.a.Get(), thread_, SynCommand::kReadStep, false);
  ASSERT_NE(0u, old_ticket);
  EXPECT_TRUE(SynForget(old_ticket));  // not posted: it never will be
  first.Poke();
  // The slot goes to the next watch, under a new ticket.
  const uint64_t ticket = SynWatch(second.a.Get(), thread_, SynCommand::kWriteStep, true);
  ASSERT_NE(0u, ticket);
  EXPECT_EQ(old_ticket & 0xFFFFFFFFu, ticket & 0xFFFFFFFFu);  // the same slot
  EXPECT_NE(old_ticket, ticket);
  EXPECT_FALSE(SynForget(old_ticket));
  EXPECT_EQ(1u, SynWatchedSockets());
  // A socket with room is writable at once.
  ASSERT_TRUE(WaitFor([&] { return *writes_ == 1; }));
  Sleep(30);
  EXPECT_EQ(0, reads_->load());
  EXPECT_FALSE(SynForget(ticket));
}

TEST_F(SynWatcherTest, AWatchWithATimeLimitPostsOnceWhenItPassesWithNothingReady) {
  Pair quiet, ready;
  const uint64_t timed = SynWatch(quiet.a.Get(), thread_, SynCommand::kReadStep, false, 20);
  ASSERT_NE(0u, timed);
  // A limit far off does not hold up a watch that becomes ready.
  const uint64_t far = SynWatch(ready.a.Get(), thread_, SynCommand::kWriteStep, true, 60000);
  ASSERT_NE(0u, far);
  ASSERT_TRUE(WaitFor([&] { return *reads_ == 1 && *writes_ == 1; }));
  // Data after the limit passed: still the one post.
  quiet.Poke();
  Sleep(30);
  EXPECT_EQ(1, reads_->load());
  EXPECT_FALSE(SynForget(timed));
  EXPECT_FALSE(SynForget(far));
  // A limit forgotten before it passes never posts.
  const uint64_t forgotten = SynWatch(ready.a.Get(), thread_, SynCommand::kReadStep, false, 10);
  ASSERT_NE(0u, forgotten);
  EXPECT_TRUE(SynForget(forgotten));
  Sleep(30);
  EXPECT_EQ(1, reads_->load());
}

TEST_F(SynWatcherTest, StopJoinsTheWatcherAndTheNextWatchStartsItAgain) {
  Pair p;
  SynStartWatcher();
  SynStopWatcher();
  SynStopWatcher();  // a second stop finds nothing to do
  const uint64_t ticket = SynWatch(p.a.Get(), thread_, SynCommand::kReadStep, false);
  ASSERT_NE(0u, ticket);
  p.Poke();
  ASSERT_TRUE(WaitFor([&] { return *reads_ == 1; }));
  EXPECT_FALSE(SynForget(ticket));
  // A stop with a watch left: it is never posted, and can still be forgotten.
  Pair q;
  const uint64_t left = SynWatch(q.a.Get(), thread_, SynCommand::kReadStep, false);
  ASSERT_NE(0u, left);
  SynStopWatcher();
  q.Poke();
  Sleep(30);
  EXPECT_EQ(1, reads_->load());
  EXPECT_TRUE(SynForget(left));
}

TEST_F(SynWatcherTest, ADescriptorKeptInTheSetIsReArmedByItsNextWatchUntilUnwatched) {
  Pair p;
  char byte;
  const uint64_t first = SynWatch(p.a.Get(), thread_, SynCommand::kReadStep, false);
  ASSERT_NE(0u, first);
  p.Poke();
  ASSERT_TRUE(WaitFor([&] { return *reads_ == 1; }));
  EXPECT_FALSE(SynForget(first, true));
  ASSERT_EQ(1, ::read(p.a.Get(), &byte, 1));
  // Still in the set: a watch that would add it again is refused, one that
  // says so re-arms it (for either direction).
  EXPECT_EQ(0u, SynWatch(p.a.Get(), thread_, SynCommand::kReadStep, false));
  const uint64_t second = SynWatch(p.a.Get(), thread_, SynCommand::kReadStep, false, -1, true);
  ASSERT_NE(0u, second);
  p.Poke();
  ASSERT_TRUE(WaitFor([&] { return *reads_ == 2; }));
  EXPECT_FALSE(SynForget(second, true));
  ASSERT_EQ(1, ::read(p.a.Get(), &byte, 1));
  const uint64_t write = SynWatch(p.a.Get(), thread_, SynCommand::kWriteStep, true, -1, true);
  ASSERT_NE(0u, write);
  ASSERT_TRUE(WaitFor([&] { return *writes_ == 1; }));
  EXPECT_FALSE(SynForget(write, true));
  // A watch forgotten while still armed stays in the set, armed: the report
  // that comes for it finds no watch and posts nothing.
  const uint64_t armed = SynWatch(p.a.Get(), thread_, SynCommand::kReadStep, false, -1, true);
  ASSERT_NE(0u, armed);
  EXPECT_TRUE(SynForget(armed, true));
  p.Poke();
  Sleep(30);
  EXPECT_EQ(2, reads_->load());
  // Unwatched, it is out of the set: the next watch adds it.
  SynUnwatch(p.a.Get());
  const uint64_t added = SynWatch(p.a.Get(), thread_, SynCommand::kReadStep, false);
  ASSERT_NE(0u, added);
  ASSERT_TRUE(WaitFor([&] { return *reads_ == 3; }));
  EXPECT_FALSE(SynForget(added));
  // A watch that believes the descriptor is in the set when it is not adds it.
  Pair fresh;
  const uint64_t believed =
      SynWatch(fresh.a.Get(), thread_, SynCommand::kReadStep, false, -1, true);
  ASSERT_NE(0u, believed);
  fresh.Poke();
  ASSERT_TRUE(WaitFor([&] { return *reads_ == 4; }));
  EXPECT_FALSE(SynForget(believed));
}

TEST_F(SynWatcherTest, ADescriptorThatCannotBeWatchedGetsNoTicket) {
  EXPECT_EQ(0u, SynWatch(-1, thread_, SynCommand::kReadStep, false));
  Pair p;
  const uint64_t ticket = SynWatch(p.a.Get(), thread_, SynCommand::kReadStep, false);
  ASSERT_NE(0u, ticket);
  // One watch per descriptor: a second one is refused and leaves no slot.
  EXPECT_EQ(0u, SynWatch(p.a.Get(), thread_, SynCommand::kWriteStep, true));
  EXPECT_EQ(1u, SynWatchedSockets());
  EXPECT_TRUE(SynForget(ticket));
  EXPECT_FALSE(SynForget(0));
}

}  // namespace
}  // namespace zor
