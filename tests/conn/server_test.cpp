/*
 * Drives the server class through a scripted provider that has no sockets, so limits, listening,
 * errors and restarts can be checked step by step. A test listens, makes the provider accept, fail
 * or close, then compares the events recorded in the log, whose order is part of what is checked.
 * The parameterized tests run once per threading mode; in the multithreaded one events arrive on
 * other threads, so results are polled with a time limit. Limits and connection counts are
 * process-wide, so a test has to put back what it lowers.
 */
#include "zor/conn/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conn/support/test_servers.h"

namespace zor::test {
namespace {

using Names = std::vector<std::string>;

// Restores the process-wide limits after a test that lowers them.
struct LimitGuard {
  // Being a destructor, this also runs when a failed ASSERT leaves the test early.
  ~LimitGuard() {
    TotalConnectionLimit = 32000;
    ServerConnectionLimit = 32000;
  }
};

class ServerTest : public ConnTest {
 protected:
  // The mode is set before any listen because the setter refuses it while listening. A test that
  // assigns its own handler for a recorded event must add the log entry itself.
  void SetUp() override {
    ConnTest::SetUp();
    server_ = std::make_unique<TestServer>();
    server_->ServerPort = "8000";
    server_->SetMultiThreaded(MT());
    RecordAll(*server_, log_);
  }
  // Jobs already queued on the listener's thread run before the server goes. There may be no
  // provider yet, but server_ itself must not be null here.
  void TearDown() override {
    if (server_->Scripted()) server_->Scripted()->Settle();
    server_.reset();
    ConnTest::TearDown();
  }
  // In multithreaded mode Listen only queues the work. The provider counts as listening before it
  // fires ListenStart, so Settle waits for the rest of that job; a log cleared afterwards gets no
  // late start entry.
  void ListenAndWait() {
    server_->Listen();
    ASSERT_TRUE(WaitUntil([&] { return server_->Listening(); }));
    server_->Scripted()->Settle();
  }
  // Answers an empty string when the connection was accepted, otherwise the reason. The provider
  // clears its message at each Accept, so an old refusal can't show up here.
  std::string Refusal() {
    ScriptedProvider* c = server_->Scripted()->Accept();
    if (c) {
      accepted_.push_back(c);
      return "";
    }
    return server_->Scripted()->RefusedMessage;
  }
  // A client provider frees itself once closed, so the pointers are dropped and must not be used
  // again.
  void CloseAccepted() {
    for (ScriptedProvider* c : accepted_) c->PeerClose();
    accepted_.clear();
  }

  EventLog log_;
  std::unique_ptr<TestServer> server_;
  std::vector<ScriptedProvider*> accepted_;
};

TEST_P(ServerTest, ConnectionLimitsRefuseTheNextConnection) {
  LimitGuard guard;
  EXPECT_EQ(TotalConnectionLimit, 32000);
  EXPECT_EQ(ServerConnectionLimit, 32000);
  ListenAndWait();
  struct Row {
    int total_limit, server_limit;
    const char* refusal;
  } rows[] = {
      {3, 100, "Total connection limit reached."},
      {100, 3, "Server connection limit reached."},
      {3, 3, "Total connection limit reached."},  // the total limit is tested first
  };
  // With limits 3 and 100, three accepts answer an empty string and the fourth is refused by the
  // total limit; 100 and 3 gives the same count but the server limit's message.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.refusal + std::to_string(row.total_limit));
    TotalConnectionLimit = row.total_limit;
    ServerConnectionLimit = row.server_limit;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Refusal(), "") << "connection " << i;
    EXPECT_EQ(TZorConnection::ServerConnectionCount(), 3);
    EXPECT_EQ(Refusal(), row.refusal);
    CloseAccepted();
    // Multithreaded clients are freed by a later job on their own thread. The next row needs a
    // count of 0, or leftovers would use up its three places.
    ASSERT_TRUE(AllCopiesGone(1));
    EXPECT_EQ(TZorConnection::TotalConnectionCount(), 0);
  }
}

TEST_P(ServerTest, AfterModuleStopEveryConnectionIsRefusedAndCountsStay) {
  ListenAndWait();
  EXPECT_EQ(Refusal(), "");
  // The pool stays open because the multithreaded accept and close below still run as jobs on
  // virtual threads.
  ConnectionModuleStop(/*close_thread_pool=*/false);
  EXPECT_EQ(Refusal(), "Closing application.");
  EXPECT_EQ(TZorConnection::ServerConnectionCount(), 1);
  CloseAccepted();
  EXPECT_TRUE(AllCopiesGone(1));
  EXPECT_EQ(TZorConnection::ServerConnectionCount(), 1);  // closing no longer counts
  ConnectionModuleStart();
  EXPECT_EQ(TZorConnection::ServerConnectionCount(), 0);
}

TEST_P(ServerTest, MultiThreadedCannotChangeWhileListening) {
  ListenAndWait();
  try {
    server_->SetMultiThreaded(!MT());
    FAIL() << "no refusal";
  } catch (const EZorConnection& e) {
    EXPECT_STREQ(e.what(), "Can not change MultiThreaded after Listen.");
  }
  EXPECT_EQ(server_->MultiThreaded(), MT());
  server_->StopListen();
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("L:ListenStop"); }));
  server_->SetMultiThreaded(!MT());  // stopped: the provider is dropped
  EXPECT_EQ(server_->Provider(), nullptr);
  EXPECT_EQ(server_->MultiThreaded(), !MT());
  server_->SetMultiThreaded(MT());
  // The mode change dropped the old provider, so this listen has to work with a new one.
  ListenAndWait();
}

TEST_P(ServerTest, ListenErrorWithoutHandlerReachesTheCaller) {
  // The provider is made ahead of Listen so that its failure can be scripted.
  server_->CreateProvider();
  server_->Scripted()->FailListenWith = "Address or Port already in use";
  server_->Scripted()->FailListenCount = 1;
  if (MT()) {
    // The listen runs on the listener's thread: the raise goes to OnException.
    server_->Listen();
    EXPECT_TRUE(WaitUntil([&] { return log_.Has("L:Exception:Address or Port already in use"); }));
  } else {
    try {
      server_->Listen();
      FAIL() << "no error";
    } catch (const EZorConnection& e) {
      EXPECT_STREQ(e.what(), "Address or Port already in use");
    }
  }
  EXPECT_FALSE(server_->Listening());
  EXPECT_FALSE(server_->ClosingFlag());
}

TEST_P(ServerTest, ListenErrorWithHandlerIsReportedThere) {
  std::string got;
  // The handler may run on the listener's thread. It writes got before setting the atomic, so got
  // may be read once done is seen.
  std::atomic<bool> done{false};
  server_->OnListenError() = [&](TZorConnection* Sender, const std::exception& E) {
    EXPECT_EQ(Sender, server_.get());
    EXPECT_TRUE(static_cast<TestServer*>(Sender)->ClosingFlag());
    got = E.what();
    done = true;
  };
  server_->CreateProvider();
  server_->Scripted()->FailListenWith = "Port undefined.";
  server_->Scripted()->FailListenCount = 1;
  EXPECT_NO_THROW(server_->Listen());
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_EQ(got, "Port undefined.");
  EXPECT_FALSE(server_->RestartTimerArmed());
}

TEST_P(ServerTest, ListenErrorWithRestartRuleListensAgain) {
  server_->RestartOn().ListenError = true;  // Wait 0: at once
  server_->OnListenError() = [&](TZorConnection*, const std::exception&) { log_.Add("L:Error"); };
  server_->CreateProvider();
  server_->Scripted()->FailListenWith = "busy";
  // Two listens fail and the third succeeds, which gives two Error and Restart pairs before the
  // single ListenStart.
  server_->Scripted()->FailListenCount = 2;
  server_->Listen();
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("L:ListenStart"); }));
  EXPECT_EQ(log_.Names(), (Names{"L:Error", "L:Restart", "L:Error", "L:Restart", "L:ListenStart"}));
  EXPECT_TRUE(server_->Scripted()->Restarting);
}

TEST_P(ServerTest, LostListenerRestartsAfterTheWait) {
  server_->RestartOn().ListenLost = true;
  server_->RestartOn().Wait = 1;
  ListenAndWait();
  // Removes the first ListenStart, so the wait below can only end on the one from the restart.
  log_.Clear();
  const uint64_t lost_at = GetTickCount64();
  server_->Scripted()->LoseListener();
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("L:ListenStart"); }, 4000));
  const uint64_t waited = GetTickCount64() - lost_at;
  // The rule asks for 1 second; the bound of 900 ms leaves room for timer granularity.
  EXPECT_GE(waited, 900u);
  EXPECT_EQ(log_.Names(), (Names{"L:ListenStop", "L:ListenLost", "L:Restart", "L:ListenStart"}));
  EXPECT_TRUE(server_->Listening());
}

TEST_P(ServerTest, LostListenerWithoutRuleStaysDown) {
  ListenAndWait();
  server_->Scripted()->LoseListener();
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("L:ListenLost"); }));
  EXPECT_FALSE(server_->Listening());
  EXPECT_FALSE(server_->RestartTimerArmed());
  EXPECT_FALSE(server_->RestartRequestedFlag());
}

TEST_P(ServerTest, ListenInsideAListenerEventBecomesARestart) {
  bool once = false;
  server_->OnListenStart() = [&](TZorConnection* Sender) {
    log_.Add("L:ListenStart");
    // Only the first start asks for another listen; otherwise every restart would request the next
    // one.
    if (once) return;
    once = true;
    static_cast<TZorServer*>(Sender)->Listen();  // deferred: scope still open
    log_.Add("L:after-Listen");
  };
  server_->Listen();
  // Waits for five entries, not for ListenStart, which the first start has already logged.
  ASSERT_TRUE(WaitUntil([&] { return log_.Size() >= 5; }));
  EXPECT_EQ(log_.Names(), (Names{"L:ListenStart", "L:after-Listen", "L:ListenStop", "L:Restart",
                                 "L:ListenStart"}));
}

TEST_P(ServerTest, StopListenFromAConnectionStopsTheListener) {
  ListenAndWait();
  log_.Clear();
  // Set before the accept, so that the connection's copy takes it over. Sender is then that copy,
  // not server_, and its StopListen has to reach the listener.
  server_->OnDataReceived() = [](TZorConnection* Sender) {
    static_cast<TZorServer*>(Sender)->StopListen();
  };
  ScriptedProvider* client = server_->Scripted()->Accept();
  client->Open();
  client->Receive("stop");
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("L:ListenStop"); }));
  EXPECT_TRUE(AllCopiesGone(1));  // the listener's close ends its connections
  EXPECT_FALSE(server_->Listening());
}

TEST_P(ServerTest, OnePendingRestartAtATimeAndDisconnectCancelsIt) {
  ListenAndWait();
  server_->RestartAfter(30);
  ASSERT_TRUE(server_->RestartTimerArmed());
  server_->RestartAfter(1);  // ignored: one is pending
  server_->Disconnect();
  EXPECT_FALSE(server_->RestartTimerArmed());
  // The condition never holds, so this just dispatches messages for 1.3 seconds, giving a timer
  // that is still armed the chance to fire.
  WaitUntil([] { return false; }, 1300);  // past the 1 s the second call asked for
  EXPECT_FALSE(log_.Has("L:Restart"));
}

// The restart timer belongs to the listener: once the listener is gone, a
// restart that was pending must never fire.
TEST_P(ServerTest, DestroyingTheListenerStopsAPendingRestart) {
  ListenAndWait();
  server_->RestartAfter(1);
  ASSERT_TRUE(server_->RestartTimerArmed());
  server_->Scripted()->Settle();
  server_.reset();
  WaitUntil([] { return false; }, 1300);  // past the second the restart asked for
  EXPECT_FALSE(log_.Has("L:Restart"));
  server_ = std::make_unique<TestServer>();  // for TearDown
}

// Bool() supplies false and true, so each TEST_P above runs in both modes.
INSTANTIATE_TEST_SUITE_P(Modes, ServerTest, ::testing::Bool(), ModeName);

TEST_F(ConnTest, DefaultLimitAcceptsThe32000thAndRefusesTheNext) {
  TestServer server;
  server.Listen();
  ScriptedProvider* listener = server.Scripted();
  std::vector<ScriptedProvider*> clients;
  clients.reserve(32000);
  for (int i = 0; i < 32000; ++i) {
    ScriptedProvider* c = listener->Accept();
    ASSERT_NE(c, nullptr) << "connection " << i + 1 << ": " << listener->RefusedMessage;
    clients.push_back(c);
  }
  EXPECT_EQ(TZorConnection::ServerConnectionCount(), 32000);
  // Both limits stand at 32000 here; the total one is tested first, so its message is expected.
  EXPECT_EQ(listener->Accept(), nullptr);
  EXPECT_EQ(listener->RefusedMessage, "Total connection limit reached.");
  // This leaves 31999 connections, so exactly one more accept fits.
  clients.back()->PeerClose();
  clients.pop_back();
  EXPECT_NE(listener->Accept(), nullptr);  // a place came free
  server.StopListen();                     // ends every connection
  EXPECT_TRUE(AllCopiesGone(1));
  EXPECT_EQ(TZorConnection::ServerConnectionCount(), 0);
}

TEST_F(ConnTest, CopyThatCannotBeMadeIsRefused) {
  // A class without its own virtual constructor would be copied as its base.
  class NoCopy : public TestServer {
   public:
    using TestServer::TestServer;
  };
  NoCopy server;
  server.Listen();
  // The exception leaves the accept step before a client is stored, so Accept answers nullptr, and
  // the count must be back at 0.
  EXPECT_EQ(server.Scripted()->Accept(), nullptr);  // raised inside the accept
  EXPECT_EQ(TZorConnection::ServerConnectionCount(), 0);
  EXPECT_TRUE(AllCopiesGone(1));
}

}  // namespace
}  // namespace zor::test
