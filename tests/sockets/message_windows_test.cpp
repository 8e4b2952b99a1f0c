#include "zor/sockets/message_windows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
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
  EXPECT_EQ(&got[1]->Loop(), MessageThreadLoop());
  got[1]->Loop().Post(*got[1], 4001, 0, 0);
  uint64_t end = GetTickCount64() + 5000;
  while (g_handler_thread.load() == ThreadId() && GetTickCount64() < end) Sleep(1);
  EXPECT_NE(g_handler_thread.load(), ThreadId());
  EXPECT_NE(g_handler_thread.load(), CurrentThreadId());
  g_handler_thread = ThreadId();
}

TEST_F(MessageWindows, MessageThreadWithoutWindowsRefusesAllocation) {
  int saved = WindowsPerThread;
  WindowsPerThread = 0;
  try {
    AllocateWindow(true);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Windows Message Thread terminated.");
  }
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
  EXPECT_FALSE(UnregisterSocket(a));

  RegisterSocket(a, 0);  // descriptor 0 is a valid socket here
  RegisterSocket(b, 9);
  ASSERT_TRUE(LockSocketRegistry());
  ASSERT_TRUE(LockSocketRegistry());  // re-entrant
  EXPECT_EQ(FindSocket(0), a);
  EXPECT_EQ(FindSocket(9), b);
  EXPECT_EQ(FindSocket(7), nullptr);
  UnlockSocketRegistry();
  UnlockSocketRegistry();

  EXPECT_TRUE(UnregisterSocket(a));
  EXPECT_FALSE(UnregisterSocket(a));
  ASSERT_TRUE(LockSocketRegistry());
  EXPECT_EQ(FindSocket(0), nullptr);
  UnlockSocketRegistry();
  EXPECT_EQ(RegisteredSocketCount(), 1u);
  EXPECT_TRUE(UnregisterSocket(b));
  EXPECT_EQ(RegisteredSocketCount(), 0u);
}

TEST(SocketRegistry, GoneWithThePool) {
  { TZorHWNDPoolUnit pool; }
  EXPECT_FALSE(LockSocketRegistry());
  EXPECT_EQ(AllocateWindow(false), nullptr);
}

}  // namespace
}  // namespace zor
