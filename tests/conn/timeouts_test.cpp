#include "zor/conn/timeouts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "conn/support/test_servers.h"
#include "zor/log/log_files.h"
#include "zor/threads/timers.h"

namespace zor::test {
namespace {

class TimeoutTest : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    server_ = std::make_unique<TestServer>();
    server_->SetMultiThreaded(MT());
    RecordAll(*server_, log_);
    server_->OnClientConnect() = [this](TZorConnection* Sender) {
      copy_ = static_cast<TestServer*>(Sender);
    };
  }
  void TearDown() override {
    if (server_->Scripted()) server_->Scripted()->Settle();
    server_.reset();
    ConnTest::TearDown();
  }
  // A connection of the listener, opened; its copy in copy_.
  ScriptedProvider* Connect() {
    server_->Listen();
    EXPECT_TRUE(WaitUntil([&] { return server_->Listening(); }));
    server_->Scripted()->Settle();
    ScriptedProvider* client = server_->Scripted()->Accept();
    EXPECT_NE(client, nullptr);
    client->Open();
    EXPECT_NE(copy_, nullptr);
    return client;
  }
  // The copy's time-out as seen on its own thread.
  struct Armed {
    bool timer = false;
    bool enabled = false;
    int32_t interval = -1;
  };
  Armed State(ScriptedProvider* client) {
    Armed a;
    client->Run([&] {
      TZorTimeout& t = copy_->Timeout();
      a.timer = t.HasTimer();
      a.enabled = t.Timer() && t.Timer()->Enabled();
      a.interval = t.CurrentInterval();
    });
    return a;
  }

  // Connects with AfterConnect = first, restarts with second a moment
  // later, and expects the close within [at_least_ms, below_ms) of that.
  void ExpectCloseAfterRestart(int32_t first, int32_t second, uint64_t at_least_ms,
                               uint64_t below_ms) {
    server_->Timeout().AfterConnect = first;
    ScriptedProvider* client = Connect();
    WaitUntil([] { return false; }, 300);
    const uint64_t start = GetTickCount64();
    client->Run([&] { copy_->Timeout().Restart(second); });
    ASSERT_TRUE(AllCopiesGone(1));
    const uint64_t took = GetTickCount64() - start;
    EXPECT_GE(took, at_least_ms);
    EXPECT_LT(took, below_ms);
  }

  EventLog log_;
  std::unique_ptr<TestServer> server_;
  TestServer* copy_ = nullptr;
};

TEST_P(TimeoutTest, AllSettingsZeroNeverArmTheTimer) {
  ScriptedProvider* client = Connect();
  client->Receive("data");
  client->Sent(4);
  Armed a = State(client);
  EXPECT_FALSE(a.timer) << "nothing armed it, so no timer (and no timer thread) is made";
  EXPECT_FALSE(a.enabled);
  EXPECT_EQ(a.interval, -1);
  EXPECT_FALSE(server_->Timeout().HasTimer());  // the listener never times out
  client->PeerClose();
  EXPECT_TRUE(AllCopiesGone(1));
}

TEST_P(TimeoutTest, IdleConnectionIsClosedByTheTimeout) {
  server_->Timeout().AfterConnect = 1;
  const uint64_t start = GetTickCount64();
  ScriptedProvider* client = Connect();
  Armed a = State(client);
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(a.interval, 1);
  ASSERT_TRUE(AllCopiesGone(1));
  const uint64_t took = GetTickCount64() - start;
  EXPECT_GE(took, 900u);
  EXPECT_LT(took, 3000u);
  EXPECT_TRUE(log_.Has("C:Disconnect"));
  EXPECT_TRUE(log_.Has("C:ClientDisconnect"));
  EXPECT_EQ(TZorConnection::ServerConnectionCount(), 0);
}

// A copy whose listener has no time-out gets its own only when a handler
// asks for it; one asked for after the accept must work all the same.
TEST_P(TimeoutTest, TimeoutSetByAHandlerOnTheCopyClosesIt) {
  server_->OnConnect() = [](TZorConnection* Sender) { Sender->Timeout().AfterDataIn = 1; };
  ScriptedProvider* client = Connect();
  const uint64_t start = GetTickCount64();
  client->Receive("x");
  EXPECT_EQ(State(client).interval, 1);
  ASSERT_TRUE(AllCopiesGone(1));
  EXPECT_GE(GetTickCount64() - start, 900u);
  EXPECT_TRUE(log_.Has("C:Disconnect"));
  EXPECT_EQ(server_->Timeout().AfterDataIn, 0) << "the listener's own settings are untouched";
}

TEST_P(TimeoutTest, ActivityRestartsTheCountdown) {
  server_->Timeout().AfterConnect = 1;  // AfterDataReceived 0: keep the interval
  server_->OnDataReceived() = [](TZorConnection* Sender) { Sender->Read(); };
  ScriptedProvider* client = Connect();
  const uint64_t start = GetTickCount64();
  // Activity every 400 ms keeps the 1 s time-out from firing.
  for (int i = 0; i < 4; ++i) {
    WaitUntil([] { return false; }, 400);
    client->Receive("x");
  }
  EXPECT_GE(GetTickCount64() - start, 1500u);
  EXPECT_FALSE(log_.Has("C:Disconnect"));
  EXPECT_EQ(State(client).interval, 1);
  ASSERT_TRUE(AllCopiesGone(1));  // and once idle it goes
}

// A restart to another interval counts from its own moment, whether the
// new deadline comes before or after the one the timer was armed for.
TEST_P(TimeoutTest, ShorterIntervalCountsFromItsRestart) {
  ExpectCloseAfterRestart(3, 1, 900, 2500);
}

TEST_P(TimeoutTest, LongerIntervalCountsFromItsRestart) {
  ExpectCloseAfterRestart(1, 2, 1900, 3500);
}

// A deadline: activity whose setting is kTimeoutUnchanged neither restarts
// nor disarms the countdown, so bytes trickling in cannot hold the connection.
TEST_P(TimeoutTest, UnchangedSettingLetsTheCountdownRunOn) {
  server_->Timeout().AfterConnect = 1;
  server_->Timeout().AfterDataIn = kTimeoutUnchanged;
  server_->Timeout().AfterDataReceived = kTimeoutUnchanged;
  server_->OnDataReceived() = [](TZorConnection* Sender) { Sender->Read(); };
  const uint64_t start = GetTickCount64();
  ScriptedProvider* client = Connect();
  // Bytes every 200 ms, all before the second is up: each would restart a
  // countdown, so the close would come only 1 s after the last of them.
  for (int i = 0; i < 4; ++i) {
    WaitUntil([] { return false; }, 200);
    client->Receive("x");
  }
  ASSERT_TRUE(AllCopiesGone(1));
  EXPECT_LT(GetTickCount64() - start, 1600u) << "the trickle restarted the countdown";
  EXPECT_TRUE(log_.Has("C:Disconnect"));
}

TEST_P(TimeoutTest, NegativeSettingDisarmsAndKeepsTheInterval) {
  server_->Timeout().AfterConnect = 5;
  server_->Timeout().AfterDataReceived = -1;
  server_->OnDataReceived() = [](TZorConnection* Sender) { Sender->Read(); };
  ScriptedProvider* client = Connect();
  EXPECT_TRUE(State(client).enabled);
  client->Receive("x");
  Armed a = State(client);
  EXPECT_FALSE(a.enabled);
  EXPECT_EQ(a.interval, 5);
  // The same interval only resets a disarmed timer; a new one arms it again.
  client->Run([&] { copy_->Timeout().Restart(5); });
  EXPECT_FALSE(State(client).enabled);
  client->Run([&] { copy_->Timeout().Restart(7); });
  a = State(client);
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(a.interval, 7);
  client->Run([&] { copy_->Timeout().Disable(); });
  a = State(client);
  EXPECT_FALSE(a.enabled);
  EXPECT_EQ(a.interval, -1);
  client->PeerClose();
  EXPECT_TRUE(AllCopiesGone(1));
}

TEST_P(TimeoutTest, TimeoutWritesItsLogLine) {
  char dir_template[] = "/tmp/zor_timeout_log_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = std::string(dir_template) + "/";
  SetLogFolder(dir);
  LogActive = true;
  LogTimeouts = true;
  server_->Timeout().AfterConnect = 1;
  ScriptedProvider* client = Connect();
  (void)client;
  ASSERT_TRUE(AllCopiesGone(1));
  LogTimeouts = false;
  LogActive = false;
  LogFlush();
  std::ifstream in(LogFileName("TIMEOUT"));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("ABORT with Timeout. Local 0.0.0.0:, Peer 0.0.0.0:"), std::string::npos)
      << text.str();
  std::remove(LogFileName("TIMEOUT").c_str());
  SetLogFolder("");
  ::rmdir(dir_template);
}

INSTANTIATE_TEST_SUITE_P(Modes, TimeoutTest, ::testing::Bool(), ModeName);

TEST(TZorTimeout, AssignCopiesTheEightSettingsOnly) {
  TZorTimeout a(nullptr), b(nullptr);
  b.AfterConnecting = 1;
  b.AfterConnect = 2;
  b.AfterDataReceived = 3;
  b.AfterDataLost = 4;
  b.AfterDataSend = 5;
  b.AfterDataOut = 6;
  b.AfterDataIn = 7;
  b.AfterDataSent = 8;
  a.Assign(b);
  a.Assign(a);
  EXPECT_EQ(
      (std::vector<int32_t>{a.AfterConnecting, a.AfterConnect, a.AfterDataReceived, a.AfterDataLost,
                            a.AfterDataSend, a.AfterDataOut, a.AfterDataIn, a.AfterDataSent}),
      (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(a.HasTimer());
  EXPECT_EQ(a.CurrentInterval(), -1);
  a.Restart(5);  // no timer: nothing
  EXPECT_EQ(a.CurrentInterval(), -1);
  a.TriggerTimeout();  // no connection: nothing
}

}  // namespace
}  // namespace zor::test
