#include "zor/sockets/message_windows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "zor/log/log_files.h"
#include "zor/platform/clock.h"
#include "zor/platform/exception.h"

namespace zor {
namespace {

std::vector<int> g_calls;  // which test handler got a message (main thread only)
std::atomic<ThreadId> g_handler_thread{};

intptr_t FirstHandler(uintptr_t, uint32_t, uintptr_t, intptr_t) {
  g_calls.push_back(1);
  return 11;
}
intptr_t SecondHandler(uintptr_t, uint32_t, uintptr_t, intptr_t) {
  g_calls.push_back(2);
  return 22;
}
intptr_t ThrowingHandler(uintptr_t, uint32_t, uintptr_t, intptr_t) {
  throw Exception("handler failed");
}
intptr_t ThreadRecorder(uintptr_t, uint32_t, uintptr_t, intptr_t) {
  g_handler_thread = CurrentThreadId();
  return 0;
}

// Threads of this process now (the kernel's count).
size_t ProcessThreadCount() {
  size_t n = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof(line), f) != nullptr)
      if (std::sscanf(line, "Threads: %zu", &n) == 1) break;
    std::fclose(f);
  }
  return n;
}

class MessageWindows : public ::testing::Test {
 protected:
  void SetUp() override { g_calls.clear(); }
  TZorHWNDPoolUnit pool_;
};

TEST_F(MessageWindows, FirstMatchingHandlerWinsElseDefault) {
  RegisterMessageHandler(FirstHandler, 3000, 3100);
  RegisterMessageHandler(SecondHandler, 3050, 3200);
  RegisterMessageHandler(ThrowingHandler, 3300, 3300);
  EXPECT_EQ(WndProc_MAIN(1, 3060, 0, 0), 11);
  EXPECT_EQ(WndProc_MAIN(1, 3150, 0, 0), 22);
  EXPECT_EQ(WndProc_MAIN(1, 3201, 0, 0), 0);
  EXPECT_EQ(WndProc_MAIN(1, 2999, 0, 0), 0);
  EXPECT_EQ(WndProc_MAIN(1, 3300, 0, 0), 0);  // the exception stays inside
  EXPECT_EQ(g_calls, (std::vector<int>{1, 2}));
  EXPECT_TRUE(MessageHandlerRegistered(SecondHandler));
}

TEST_F(MessageWindows, HandlerExceptionIsLoggedWithTheMessage) {
  char dir_template[] = "/tmp/zor_wnd_log_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  SetLogFolder(dir_template);
  LogActive = true;
  LogExceptions = true;
  const std::string log = LogFileName("ERROR");
  RegisterMessageHandler(ThrowingHandler, 3300, 3300);
  EXPECT_EQ(WndProc_MAIN(7, 3300, static_cast<uintptr_t>(-1), -5), 0);
  LogExceptions = false;
  LogActive = false;
  SetLogFolder("");
  std::string text;
  if (FILE* f = std::fopen(log.c_str(), "rb")) {
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  EXPECT_NE(text.find("WndProc_MAIN(Wnd=7, Msg=3300, wParam=-1, lParam=-5)"), std::string::npos)
      << text;
  EXPECT_NE(text.find("handler failed"), std::string::npos) << text;
  std::remove(log.c_str());
  ::rmdir(dir_template);
}

TEST_F(MessageWindows, HandlerTableIsEmptiedWhenThePoolStops) {
  EXPECT_FALSE(MessageHandlerRegistered(FirstHandler));
}

TEST_F(MessageWindows, MainWindowsGoInTurnAndDeliverOnTheMainThread) {
  std::vector<MessageTarget*> got;
  for (int i = 0; i < 6; ++i) got.push_back(AllocateWindow(false));
  EXPECT_EQ(std::set<MessageTarget*>(got.begin(), got.begin() + 5).size(), 5u);
  EXPECT_EQ(got[5], got[0]);
  EXPECT_FALSE(MessageThreadStarted());

  RegisterMessageHandler(FirstHandler, 4000, 4000);
  got[2]->Loop().Post(*got[2], 4000, 0, 0);
  pool_.Loop().ProcessPending();
  EXPECT_EQ(g_calls, (std::vector<int>{1}));
}

TEST_F(MessageWindows, MessageThreadStartsOnceAndCyclesItsWindows) {
  RegisterMessageHandler(ThreadRecorder, 4001, 4001);
  std::vector<MessageTarget*> got;
  for (int i = 0; i < 6; ++i) got.push_back(AllocateWindow(true));
  EXPECT_TRUE(MessageThreadStarted());
  EXPECT_EQ(std::set<MessageTarget*>(got.begin(), got.begin() + 5).size(), 5u);
  EXPECT_EQ(got[5], got[0]);
  MessageTarget* main = AllocateWindow(false);
  EXPECT_EQ(std::find(got.begin(), got.end(), main), got.end());

  ASSERT_NE(MessageThreadLoop(), nullptr);
  EXPECT_EQ(MessageThreadLoops(), std::vector<MessageLoop*>{MessageThreadLoop()});
  for (MessageTarget* w : got) EXPECT_EQ(&w->Loop(), MessageThreadLoop());
  got[1]->Loop().Post(*got[1], 4001, 0, 0);
  uint64_t end = GetTickCount64() + 5000;
  while (g_handler_thread.load() == ThreadId() && GetTickCount64() < end) Sleep(1);
  EXPECT_NE(g_handler_thread.load(), ThreadId());
  EXPECT_NE(g_handler_thread.load(), CurrentThreadId());
  g_handler_thread = ThreadId();
}

// Several message threads: the windows of the multi-threaded sockets go in
// turn of thread, then of window within the thread; every message of a
// window is delivered on its one thread, in the order each poster posted.
class MessageThreadPool : public ::testing::Test {
 protected:
  static constexpr int kThreads = 3;
  void SetUp() override { MessageThreads = kThreads; }
  void TearDown() override { MessageThreads = 1; }

  // Per window: the sequence numbers delivered, and the threads they came on.
  struct Delivered {
    std::vector<uintptr_t> seqs;
    std::set<ThreadId> threads;
  };
  static inline std::mutex mutex_;
  static inline std::condition_variable arrived_;
  static inline std::map<uintptr_t, Delivered> delivered_;  // by window; under mutex_
  static inline size_t count_ = 0;                          // under mutex_

  static inline std::atomic<int> in_handler_{0};

  static intptr_t Recorder(uintptr_t window, uint32_t, uintptr_t seq, intptr_t) {
    ++in_handler_;
    struct Leave {
      ~Leave() { --in_handler_; }
    } leave;
    std::lock_guard<std::mutex> lock(mutex_);
    Delivered& d = delivered_[window];
    d.seqs.push_back(seq);
    d.threads.insert(CurrentThreadId());
    ++count_;
    arrived_.notify_all();
    return 0;
  }
  static bool AwaitCount(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= n; });
  }
};

TEST_F(MessageThreadPool, WindowsGoInTurnOfThreadThenOfWindow) {
  TZorHWNDPoolUnit pool;
  const int per_thread = WindowsPerThread;
  std::vector<MessageTarget*> got;
  for (int i = 0; i < kThreads * per_thread + 1; ++i) got.push_back(AllocateWindow(true));
  const std::vector<MessageLoop*> loops = MessageThreadLoops();
  ASSERT_EQ(loops.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(std::set<MessageLoop*>(loops.begin(), loops.end()).size(), loops.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(&got[i]->Loop(), loops[i % kThreads]) << "allocation " << i;
  EXPECT_EQ(std::set<MessageTarget*>(got.begin(), got.end() - 1).size(), got.size() - 1);
  EXPECT_EQ(got.back(), got.front());
  // Each loop is run by a thread of its own, none of them this one.
  std::set<ThreadId> owners;
  for (MessageLoop* loop : loops) owners.insert(loop->Owner());
  EXPECT_EQ(owners.size(), loops.size());
  EXPECT_EQ(owners.count(CurrentThreadId()), 0u);
}

TEST_F(MessageThreadPool, EachWindowsMessagesComeOnOneThreadInOrder) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delivered_.clear();
    count_ = 0;
  }
  TZorHWNDPoolUnit pool;
  RegisterMessageHandler(Recorder, 4100, 4100);
  constexpr int kWindows = kThreads * 2;
  std::vector<MessageTarget*> windows;
  for (int i = 0; i < kWindows; ++i) windows.push_back(AllocateWindow(true));
  // Posters on threads of their own, each with its own range of sequence
  // numbers, all posting to every window at once.
  constexpr int kPosters = 4;
  constexpr uintptr_t kPerPoster = 2000;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (uintptr_t i = 0; i < kPerPoster; ++i)
        for (MessageTarget* w : windows)
          w->Loop().Post(*w, 4100, static_cast<uintptr_t>(p) * kPerPoster + i, 0);
    });
  }
  for (std::thread& t : posters) t.join();
  ASSERT_TRUE(AwaitCount(static_cast<size_t>(kPosters) * kPerPoster * kWindows));

  std::lock_guard<std::mutex> lock(mutex_);
  std::set<ThreadId> all_threads;
  for (MessageTarget* w : windows) {
    const Delivered& d = delivered_[w->Handle()];
    ASSERT_EQ(d.threads.size(), 1u) << "window " << w->Handle();
    EXPECT_EQ(*d.threads.begin(), w->Loop().Owner());
    all_threads.insert(*d.threads.begin());
    // Each poster's messages in its own order.
    std::vector<uintptr_t> next(kPosters);
    for (int p = 0; p < kPosters; ++p)
      next[static_cast<size_t>(p)] = static_cast<uintptr_t>(p) * kPerPoster;
    ASSERT_EQ(d.seqs.size(), static_cast<size_t>(kPosters) * kPerPoster);
    for (uintptr_t seq : d.seqs) {
      const size_t p = seq / kPerPoster;
      ASSERT_EQ(seq, next[p]) << "window " << w->Handle();
      ++next[p];
    }
  }
  EXPECT_EQ(all_threads.size(), static_cast<size_t>(kThreads));
}

// The threads are the pool's: stopping it while messages are still being
// delivered joins every one of them. Once the stop returns no handler runs
// or starts any more, and the threads are gone from the process.
TEST_F(MessageThreadPool, StopJoinsEveryThreadWhileMessagesAreInFlight) {
  // The first round lets the runtime start what it starts with the first
  // thread (the sanitizers' own), so that the count after it is the base.
  size_t before = 0;
  for (int round = 0; round < 4; ++round) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      delivered_.clear();
      count_ = 0;
    }
    size_t at_stop = 0;
    {
      TZorHWNDPoolUnit pool;
      RegisterMessageHandler(Recorder, 4100, 4100);
      std::vector<MessageTarget*> windows;
      for (int i = 0; i < kThreads * WindowsPerThread; ++i) windows.push_back(AllocateWindow(true));
      if (round > 0) {
        EXPECT_EQ(ProcessThreadCount(), before + kThreads) << "round " << round;
      }
      for (uintptr_t i = 0; i < 5000; ++i)
        for (MessageTarget* w : windows) w->Loop().Post(*w, 4100, i, 0);
      ASSERT_TRUE(AwaitCount(1));  // delivery under way on at least one thread
    }
    EXPECT_EQ(in_handler_.load(), 0) << "round " << round;
    EXPECT_FALSE(MessageThreadStarted());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      at_stop = count_;
    }
    // A joined thread may still be counted for a moment by the kernel, which
    // lets go of it just after the join returns.
    const uint64_t give_up = GetTickCount64() + 5000;
    if (round == 0) {
      before = ProcessThreadCount();
    } else {
      while (ProcessThreadCount() != before && GetTickCount64() < give_up) Sleep(1);
      EXPECT_EQ(ProcessThreadCount(), before) << "round " << round;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(count_, at_stop) << "a message delivered after the stop, round " << round;
  }
}

// Refused with one message thread, as specified, and with several alike.
TEST(MessageThreadsWithoutWindows, RefuseAllocation) {
  const int saved = WindowsPerThread;
  WindowsPerThread = 0;
  for (int threads : {1, 3}) {
    MessageThreads = threads;
    TZorHWNDPoolUnit pool;
    try {
      AllocateWindow(true);
      ADD_FAILURE() << "no exception with " << threads << " message threads";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Windows Message Thread terminated.") << threads;
    }
  }
  MessageThreads = 1;
  WindowsPerThread = saved;
}

TEST(NextMessageCode, RunsFrom2048To32767ThenWraps) {
  TZorHWNDPoolUnit pool;
  EXPECT_EQ(NextMessageCode(), 2048u);
  EXPECT_EQ(NextMessageCode(), 2049u);
  SetNextMessageCodeForTest(32766);
  EXPECT_EQ(NextMessageCode(), 32766u);
  EXPECT_EQ(NextMessageCode(), 32767u);
  EXPECT_EQ(NextMessageCode(), 2048u);
}

TEST(SocketRegistry, RegisterFindUnregister) {
  TZorHWNDPoolUnit pool;
  auto* a = reinterpret_cast<TZorWinSocket*>(0x1000);
  auto* b = reinterpret_cast<TZorWinSocket*>(0x2000);
  ASSERT_TRUE(LockSocketRegistry());
  EXPECT_EQ(FindSocket(7), nullptr);
  UnlockSocketRegistry();
  EXPECT_FALSE(UnregisterSocket(a, 0));

  RegisterSocket(a, 0);  // descriptor 0 is a valid socket here
  RegisterSocket(b, 9);
  ASSERT_TRUE(LockSocketRegistry());
  ASSERT_TRUE(LockSocketRegistry());  // re-entrant
  EXPECT_EQ(FindSocket(0), a);
  EXPECT_EQ(FindSocket(9), b);
  EXPECT_EQ(FindSocket(7), nullptr);
  UnlockSocketRegistry();
  UnlockSocketRegistry();

  EXPECT_FALSE(UnregisterSocket(a, 9));  // another socket's descriptor
  EXPECT_TRUE(UnregisterSocket(a, 0));
  EXPECT_FALSE(UnregisterSocket(a, 0));
  ASSERT_TRUE(LockSocketRegistry());
  EXPECT_EQ(FindSocket(0), nullptr);
  UnlockSocketRegistry();
  EXPECT_EQ(RegisteredSocketCount(), 1u);
  EXPECT_TRUE(UnregisterSocket(b, 9));
  EXPECT_EQ(RegisteredSocketCount(), 0u);
}

// Each descriptor's entry has a lock of its own stripe: holding it keeps
// that entry (an unregister waits) while descriptors of other stripes come
// and go; entries far apart live in separate blocks, and one past the last
// block is not taken.
TEST(SocketRegistry, DescriptorLockHoldsItsEntryOnly) {
  TZorHWNDPoolUnit pool;
  auto* a = reinterpret_cast<TZorWinSocket*>(0x1000);
  auto* b = reinterpret_cast<TZorWinSocket*>(0x2000);
  RegisterSocket(a, 3);
  RegisterSocket(b, 3 + 64);   // the same stripe, another entry
  RegisterSocket(b, 70000);    // another block
  RegisterSocket(b, 1 << 23);  // past the last block: not registered
  EXPECT_EQ(RegisteredSocketCount(), 3u);
  ASSERT_TRUE(LockSocketRegistry(70000));
  EXPECT_EQ(FindSocket(70000), b);
  EXPECT_EQ(FindSocket(1 << 23), nullptr);
  UnlockSocketRegistry(70000);

  ASSERT_TRUE(LockSocketRegistry(3));
  std::atomic<bool> other_done{false}, own_done{false};
  std::thread other([&] {
    RegisterSocket(a, 4);
    EXPECT_TRUE(UnregisterSocket(a, 4));
    other_done = true;
  });
  std::thread own([&] {
    EXPECT_TRUE(UnregisterSocket(a, 3));
    own_done = true;
  });
  uint64_t start = GetTickCount64();
  while (!other_done && GetTickCount64() - start < 5000) std::this_thread::yield();
  EXPECT_TRUE(other_done);  // another stripe is not held
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(own_done);  // its entry is
  EXPECT_EQ(FindSocket(3), a);
  UnlockSocketRegistry(3);
  other.join();
  own.join();
  EXPECT_TRUE(own_done);
  EXPECT_EQ(RegisteredSocketCount(), 2u);

  // The whole registry's lock holds every entry.
  ASSERT_TRUE(LockSocketRegistry());
  std::atomic<bool> gone{false};
  std::thread late([&] {
    EXPECT_TRUE(UnregisterSocket(b, 70000));
    gone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(gone);
  UnlockSocketRegistry();
  late.join();
  EXPECT_TRUE(UnregisterSocket(b, 3 + 64));
  EXPECT_EQ(RegisteredSocketCount(), 0u);
}

TEST(SocketRegistry, GoneWithThePool) {
  { TZorHWNDPoolUnit pool; }
  EXPECT_FALSE(LockSocketRegistry());
  EXPECT_EQ(AllocateWindow(false), nullptr);
}

}  // namespace
}  // namespace zor
