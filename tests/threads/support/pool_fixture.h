// Shared helpers of the threads tests: a pool started per test with a main
// message loop, jobs made of lambdas, and a virtual thread that reports its
// destruction.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "zor/platform/clock.h"
#include "zor/platform/message_loop.h"
#include "zor/platform/sync.h"
#include "zor/threads/thread_pool.h"

namespace zor::testing {

// A one-shot or reusable job running a lambda. Kill deletes it and counts.
class LambdaJob : public TZorJob {
 public:
  using Body = std::function<bool(TZorThread*)>;
  explicit LambdaJob(Body body, std::atomic<int>* kills = nullptr)
      : body_(std::move(body)), kills_(kills) {}
  bool Run(TZorThread* thread) override { return body_(thread); }
  void Kill() override {
    if (kills_ != nullptr) ++*kills_;
    delete this;
  }

 private:
  Body body_;
  std::atomic<int>* kills_;
};

inline LambdaJob* Job(std::function<void()> body, std::atomic<int>* kills = nullptr) {
  return new LambdaJob(
      [body = std::move(body)](TZorThread*) {
        body();
        return true;
      },
      kills);
}

// A virtual thread that sets an event when the worker frees it.
class WatchedThread : public TZorThread {
 public:
  // The event outlives the thread: the test keeps a shared handle to it.
  std::shared_ptr<TZorEvent> gone = std::make_shared<TZorEvent>(true, false);

 protected:
  ~WatchedThread() override { gone->SetEvent(); }
};

// Waits for pred, bounded; answers pred.
inline bool WaitUntil(const std::function<bool()>& pred, uint32_t ms = 5000) {
  uint64_t start = GetTickCount64();
  while (!pred()) {
    if (GetTickCount64() - start > ms) return false;
    Sleep(1);
  }
  return true;
}

// Pumps the main loop until pred holds, bounded.
inline bool PumpUntil(MessageLoop& loop, const std::function<bool()>& pred, uint32_t ms = 5000) {
  uint64_t start = GetTickCount64();
  while (!pred()) {
    if (GetTickCount64() - start > ms) return false;
    loop.RunOnce(5);
  }
  return true;
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ThreadPoolStart(); }
  void TearDown() override {
    ThreadPoolStop();
    PoolMaxWorkers = 64;
    PoolSpareWorkers = 3;
    PoolIdleLimit = 2048;
    pool_detail::FailWorkerCreation = false;
  }
  // Stops t and waits until its worker has freed it.
  static bool StopAndWait(WatchedThread* t) {
    auto gone = t->gone;
    if (!t->Stop()) return false;
    return gone->WaitFor(5000);
  }
  MessageLoop loop_{true};
};

}  // namespace zor::testing
