// Listeners paused at the descriptor limit: resumed once by a close, at once
// when a close came between their failed accept and the pause, by the retry
// wait when no close comes, and never after they were forgotten.
#include "zor/sockets/descriptor_limit.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace zor {
namespace {

struct Listener {
  std::atomic<int> resumed{0};
  static void Resume(void* self) { ++static_cast<Listener*>(self)->resumed; }
};

bool WaitFor(const std::function<bool()>& done, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class DescriptorLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { AcceptRetryWait = 60000; }  // only the cases below retry
  void TearDown() override {
    CancelAcceptPause(&a);
    CancelAcceptPause(&b);
    AcceptRetryWait = 500;
    EXPECT_EQ(PausedListeners(), 0);
  }
  Listener a, b;
};

TEST(AcceptOutOfResources, OnlyExhaustionKeepsTheConnectionQueued) {
  for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) EXPECT_TRUE(AcceptOutOfResources(err)) << err;
  for (int err : {0, EAGAIN, ECONNABORTED, EINVAL, EBADF, EPERM})
    EXPECT_FALSE(AcceptOutOfResources(err)) << err;
}

TEST_F(DescriptorLimitTest, AClosedDescriptorResumesEveryPausedListenerOnce) {
  PauseAccept(&a, &Listener::Resume, DescriptorGeneration());
  PauseAccept(&b, &Listener::Resume, DescriptorGeneration());
  PauseAccept(&a, &Listener::Resume, DescriptorGeneration());  // paused already
  EXPECT_EQ(PausedListeners(), 2);
  EXPECT_EQ(a.resumed + b.resumed, 0);
  DescriptorFreed();
  EXPECT_EQ(a.resumed, 1);
  EXPECT_EQ(b.resumed, 1);
  EXPECT_EQ(PausedListeners(), 0);
  DescriptorFreed();
  EXPECT_EQ(a.resumed + b.resumed, 2) << "a resume is for one pause";
}

TEST_F(DescriptorLimitTest, ACloseBeforeThePauseResumesAtOnce) {
  const uint64_t seen = DescriptorGeneration();
  DescriptorFreed();  // between the failed accept and the pause
  PauseAccept(&a, &Listener::Resume, seen);
  EXPECT_EQ(a.resumed, 1);
  EXPECT_EQ(PausedListeners(), 0);
}

TEST_F(DescriptorLimitTest, AForgottenListenerIsNeverResumed) {
  AcceptRetryWait = 20;
  PauseAccept(&a, &Listener::Resume, DescriptorGeneration());
  PauseAccept(&b, &Listener::Resume, DescriptorGeneration());
  CancelAcceptPause(&a);
  EXPECT_EQ(PausedListeners(), 1);
  ASSERT_TRUE(WaitFor([&] { return b.resumed == 1; }, 5000));
  DescriptorFreed();
  EXPECT_EQ(a.resumed, 0);
}

TEST_F(DescriptorLimitTest, WithoutACloseTheRetryWaitResumes) {
  AcceptRetryWait = 30;
  for (int round = 1; round <= 3; ++round) {
    PauseAccept(&a, &Listener::Resume, DescriptorGeneration());
    ASSERT_TRUE(WaitFor([&] { return a.resumed == round; }, 5000)) << "round " << round;
  }
  EXPECT_EQ(PausedListeners(), 0);
}

// Pauses, closes and cancels from several threads at once (for the thread
// sanitizer): every pause ends in exactly one resume or one cancel.
TEST_F(DescriptorLimitTest, PausesClosesAndCancelsRace) {
  AcceptRetryWait = 5;
  constexpr int kRounds = 500;
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    while (!stop) DescriptorFreed();
  });
  int cancelled = 0;
  for (int i = 0; i < kRounds; ++i) {
    const int before = a.resumed;
    PauseAccept(&a, &Listener::Resume, DescriptorGeneration());
    if (i % 2 == 0) {
      CancelAcceptPause(&a);
      if (a.resumed == before) ++cancelled;
    } else {
      ASSERT_TRUE(WaitFor([&] { return a.resumed == before + 1; }, 5000));
    }
  }
  stop = true;
  closer.join();
  EXPECT_EQ(a.resumed + cancelled, kRounds);
}

// The module's stop joins the retry thread without waiting out a retry: a
// listener paused then stays paused until the thread is started again.
TEST_F(DescriptorLimitTest, StopJoinsTheRetryThreadAndAStartResumesTheWait) {
  StartAcceptRetry();
  PauseAccept(&a, &Listener::Resume, DescriptorGeneration());
  StopAcceptRetry();  // the retry wait is a minute: the join must not wait for it
  EXPECT_EQ(a.resumed, 0);
  EXPECT_EQ(PausedListeners(), 1);
  AcceptRetryWait = 20;
  StartAcceptRetry();
  ASSERT_TRUE(WaitFor([&] { return a.resumed == 1; }, 5000));
}

}  // namespace
}  // namespace zor
