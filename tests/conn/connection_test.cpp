/*
 * Drives servers over a scripted transport: a listener accepts, a copy of the server is made for
 * each connection, and the test plays the peer by opening, sending and closing. Event handlers
 * write to a log, whose order is then compared. Much of this concerns lifetime: a handler may ask
 * for the close, or force it, while its own copy is still running the event, and the copy must
 * last until that event is over. The parameterised suites run both with and without
 * multithreading; others fire triggers directly or post jobs to a connection's thread.
 */
#include "zor/conn/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "conn/support/test_servers.h"

namespace zor::test {
namespace {

using Names = std::vector<std::string>;

// Holds one server on port 8000 whose threading mode follows the test parameter, with its events
// recorded in log_. A test sets its handlers and calls Listen itself, so it can change settings
// before any copy is made.
class ConnectionTest : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    server_ = std::make_unique<TestServer>();
    server_->ServerPort = "8000";
    server_->SetMultiThreaded(MT());
    RecordAll(*server_, log_);
  }
  void TearDown() override {
    // A test that never listened has no scripted provider, hence the check.
    if (server_->Scripted()) server_->Scripted()->Settle();
    server_.reset();
    ConnTest::TearDown();
  }
  // Starts listening and returns the provider on which clients are accepted. It waits for the
  // start event and then clears the log, so a test compares only what its own connections cause.
  ScriptedProvider* Listen() {
    server_->Listen();
    EXPECT_TRUE(WaitUntil([&] { return log_.Has("L:ListenStart"); }));
    server_->Scripted()->Settle();
    log_.Clear();
    return server_->Scripted();
  }

  // Declared before the server and so destroyed after it, since the recording handlers refer to
  // this log.
  EventLog log_;
  std::unique_ptr<TestServer> server_;
};

TEST_P(ConnectionTest, EventsOfOneConnectionComeInOrderOnTheCopy) {
  ScriptedProvider* listener = Listen();
  TZorConnection* seen = nullptr;
  // Takes the place of the recorder for this event, so the handler adds its own log line with the
  // text it read.
  server_->OnDataReceived() = [&](TZorConnection* Sender) {
    seen = Sender;
    log_.Add("C:DataReceived:" + Sender->Read());
    Sender->Write("answer");
  };
  ScriptedProvider* client = listener->Accept();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(TZorConnection::ServerConnectionCount(), 1);
  client->Open();
  client->Receive("GET /");
  EXPECT_EQ(client->Written, "answer");
  // Reports the six bytes of "answer" as sent, which leads to DataOut, DataSent and ReadyToSend in
  // the list below.
  client->Sent(6);
  client->PeerClose();
  EXPECT_TRUE(AllCopiesGone(1));
  EXPECT_EQ(log_.Names(), (Names{"C:ClientConnect", "C:Connecting", "C:Connect", "C:DataIn",
                                 "C:DataReceived:GET /", "C:DataOut", "C:DataSent", "C:ReadyToSend",
                                 "C:Disconnecting", "C:Disconnect", "C:ClientDisconnect"}));
  // The copy is already gone here, so seen may be compared but not followed.
  EXPECT_NE(seen, server_.get());
  EXPECT_EQ(TZorConnection::ServerConnectionCount(), 0);
  EXPECT_EQ(TZorConnection::TotalConnectionCount(), 0);
}

TEST_P(ConnectionTest, CopyCarriesListenerSettingsButNotItsOwnState) {
  server_->ServerAddr = "127.0.0.1";
  server_->Timeout().AfterDataIn = 7;
  server_->RestartOn().ListenLost = true;
  server_->OnListenLost() = [](TZorConnection*) {};
  ScriptedProvider* listener = Listen();
  TestServer* copy = nullptr;
  server_->OnConnect() = [&](TZorConnection* Sender) { copy = static_cast<TestServer*>(Sender); };
  ScriptedProvider* client = listener->Accept();
  client->Open();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Parent(), server_.get());
  EXPECT_TRUE(copy->IsChild());
  EXPECT_EQ(copy->ServerAddr, "127.0.0.1");
  EXPECT_EQ(copy->ServerPort, "8000");
  EXPECT_EQ(copy->MultiThreaded(), MT());
  EXPECT_EQ(copy->Timeout().AfterDataIn, 7);
  // Restarting and the lost-listener event belong to the listener, so a copy starts without them
  // although both were set before Listen.
  EXPECT_FALSE(copy->RestartOn().ListenLost);
  EXPECT_FALSE(static_cast<bool>(copy->OnListenLost()));
  EXPECT_EQ(client->MultiThreaded, MT());
  EXPECT_EQ(client->Port, "8000");
  EXPECT_EQ(client->Addr, "127.0.0.1");
  // The texts are shared, but each object's stays its own.
  copy->ServerAddr = "10.0.0.9";
  server_->ServerPort = "81";
  EXPECT_EQ(server_->ServerAddr, "127.0.0.1");
  EXPECT_EQ(copy->ServerPort, "8000");
  EXPECT_EQ(client->Addr, "127.0.0.1");
  EXPECT_EQ(client->Port, "8000");
  client->PeerClose();
  EXPECT_TRUE(AllCopiesGone(1));
}

// Copies share their listener's handlers; a handler set on one object must
// stay with that object, whichever side sets it and when.
TEST_P(ConnectionTest, HandlerSetOnOneCopyStaysWithThatCopy) {
  ScriptedProvider* listener = Listen();
  std::vector<TZorConnection*> copies;
  server_->OnDataReceived() = [&](TZorConnection* Sender) { log_.Add("listener:" + Sender->Read()); };
  server_->OnConnect() = [&](TZorConnection* Sender) {
    // Only the first copy gets a handler of its own. Sharing is checked before the assignment,
    // because the assignment is what separates this copy from the listener.
    if (copies.empty()) {
      EXPECT_TRUE(Sender->SharesEvents(*server_));
      Sender->OnDataReceived() = [&](TZorConnection* S) { log_.Add("own:" + S->Read()); };
    }
    copies.push_back(Sender);
  };
  ScriptedProvider* first = listener->Accept();
  first->Open();
  ScriptedProvider* second = listener->Accept();
  second->Open();
  // Set on the listener after the copies were made: they keep what they took.
  server_->OnDataReceived() = [&](TZorConnection* Sender) { log_.Add("later:" + Sender->Read()); };
  // The first copy answers with its own handler. The second was made before the listener's change
  // and still uses the old one, while the third, accepted afterwards, takes the new one.
  first->Receive("a");
  second->Receive("b");
  ScriptedProvider* third = listener->Accept();
  third->Open();
  third->Receive("c");
  // Cleared on a copy: that copy has none, the listener keeps its own.
  ASSERT_EQ(copies.size(), 3u);
  copies[2]->OnDataReceived() = nullptr;
  // With its handler cleared the copy ignores this event, so no entry for "d" may appear in the
  // result.
  third->Receive("d");
  EXPECT_TRUE(static_cast<bool>(server_->OnDataReceived()));
  for (ScriptedProvider* c : {first, second, third}) c->PeerClose();
  EXPECT_TRUE(AllCopiesGone(1));
  // Drops the recorded entries, whose one-letter prefix puts the colon at index 1, as in
  // "C:Connect". In "own:a" it is at index 3, so the entry stays.
  Names got;
  for (const std::string& n : log_.Names())
    if (n.find(':') != 1) got.push_back(n);
  EXPECT_EQ(got, (Names{"own:a", "listener:b", "later:c"}));
}

TEST_P(ConnectionTest, DisconnectInsideAnEventClosesAfterTheEvent) {
  ScriptedProvider* listener = Listen();
  server_->OnDataReceived() = [&](TZorConnection* Sender) {
    // Only asks for the close here. The provider is still there on the next line, and the
    // disconnect events come after the handler's own entry.
    Sender->Disconnect();
    // Still open while the event runs: the close waits for the scope's end.
    log_.Add(Sender->Provider() ? "C:still-open" : "C:closed-early");
  };
  ScriptedProvider* client = listener->Accept();
  client->Open();
  client->Receive("x");
  EXPECT_TRUE(AllCopiesGone(1));
  EXPECT_EQ(log_.Names(),
            (Names{"C:ClientConnect", "C:Connecting", "C:Connect", "C:DataIn", "C:still-open",
                   "C:Disconnecting", "C:Disconnect", "C:ClientDisconnect"}));
}

TEST_P(ConnectionTest, ReleaseInsideAnEventIsCarriedOutAfterIt) {
  ScriptedProvider* listener = Listen();
  server_->OnDataReceived() = [&](TZorConnection* Sender) {
    Sender->Release();
    // Closing() is already true at this point, but the copy can still be used until the event
    // ends.
    log_.Add(Sender->Closing() ? "C:closing" : "C:open");
  };
  ScriptedProvider* client = listener->Accept();
  client->Open();
  client->Receive("x");
  EXPECT_TRUE(AllCopiesGone(1));
  EXPECT_TRUE(log_.Has("C:closing"));
  EXPECT_EQ(listener->ClientCount(), 0);
}

TEST_F(ConnTest, CopyFreedOnlyWhenItsLastEventScopeEnds) {
  // Not multithreaded: the transport closes and frees its provider inside
  // the event; the copy must outlive the handler that caused it.
  TestServer server;
  EventLog log;
  RecordAll(server, log);
  server.OnDataReceived() = [&](TZorConnection* Sender) {
    int before = TestServer::Alive;
    Sender->InternalDisconnect();
    // Unlike Disconnect, this call closes at once: the provider is gone when it returns, while the
    // number of living servers has not changed.
    EXPECT_EQ(Sender->Provider(), nullptr);
    EXPECT_EQ(TestServer::Alive, before);
    Sender->Info();  // the copy is still whole (ASan would report otherwise)
    log.Add("C:handler-end");
  };
  server.Listen();
  ScriptedProvider* client = server.Scripted()->Accept();
  client->Open();
  const int alive_with_copy = TestServer::Alive;
  client->Receive("x");
  // The copy went when the event scope ended, between the handler's return and the return of
  // Receive. The client is not touched after that, as its provider was freed too.
  EXPECT_EQ(TestServer::Alive, alive_with_copy - 1);
  Names names = log.Names();
  ASSERT_GE(names.size(), 2u);
  // The disconnect was logged from inside InternalDisconnect, so the handler's last line comes
  // after it.
  EXPECT_EQ(names.back(), "C:handler-end");
  EXPECT_TRUE(log.Has("C:Disconnect"));
}

// A server whose trigger goes on after the inherited one, as an HTTP server
// flushes after each data-received event.
class FlushingServer : public TestServer {
  ZOR_COMPONENT(FlushingServer)

 public:
  explicit FlushingServer(TZorComponent* owner = nullptr) : TestServer(owner) {}
  // Touches a member after the inherited trigger returns. The copy must therefore live until this
  // whole override is done, not just until the handler is, even if the handler closed the
  // connection.
  void TriggerDataReceived() override {
    TestServer::TriggerDataReceived();
    ++flushes_;  // ASan reports a use after free if the event freed this
  }

 private:
  int flushes_ = 0;
};

TEST_F(ConnTest, OverrideMayGoOnAfterTheEventThatEndedTheConnection) {
  FlushingServer server;
  server.OnDataReceived() = [](TZorConnection* Sender) { Sender->InternalDisconnect(); };
  server.Listen();
  ScriptedProvider* client = server.Scripted()->Accept();
  client->Open();
  client->Receive("x");
  EXPECT_TRUE(AllCopiesGone(1));
}

// Bool() runs each test of the suite twice, with false and with true as the threading mode.
INSTANTIATE_TEST_SUITE_P(Modes, ConnectionTest, ::testing::Bool(), ModeName);

// Triggers fired straight at a copy, on the main thread.
class TriggerRulesTest : public ConnTest {};

TEST_F(TriggerRulesTest, ConnectAndDisconnectFireOncePerPair) {
  TestServer server;
  EventLog log;
  RecordAll(server, log);
  server.Listen();
  ScriptedProvider* client = server.Scripted()->Accept();
  // Drops what accepting has logged, so the list below holds only the triggers fired here.
  log.Clear();
  client->TriggerDisconnect();  // never connected: nothing
  client->TriggerDisconnecting();
  client->TriggerConnecting();
  client->TriggerConnecting();
  client->TriggerConnect();
  // A repeated trigger is swallowed: Connecting, Connect and Disconnect are each fired twice in
  // this sequence and logged once.
  client->TriggerConnect();
  client->TriggerDisconnecting();
  client->TriggerDisconnect();
  client->TriggerDisconnect();
  EXPECT_EQ(log.Names(), (Names{"C:Connecting", "C:Connect", "C:Disconnecting", "C:Disconnect"}));
  client->PeerClose();
}

TEST_F(TriggerRulesTest, DataSentNeedsSentBytesAndReadyToSendAnOpenConnection) {
  TestServer server;
  EventLog log;
  RecordAll(server, log);
  TZorConnection* copy = nullptr;
  server.OnClientConnect() = [&](TZorConnection* Sender) { copy = Sender; };
  server.Listen();
  ScriptedProvider* client = server.Scripted()->Accept();
  client->Open();
  log.Clear();
  client->TriggerDataSent();  // nothing has gone out yet
  EXPECT_EQ(log.Names(), (Names{"C:ReadyToSend"}));
  log.Clear();
  // Stands in for a transport that has sent ten bytes. DataOut makes them known to the copy, so
  // DataSent now passes, and the total further down reads 10.
  client->DataOutCount = 10;
  client->TriggerDataOut();
  client->TriggerDataSent();
  EXPECT_EQ(log.Names(), (Names{"C:DataOut", "C:DataSent", "C:ReadyToSend"}));
  log.Clear();
  ASSERT_NE(copy, nullptr);
  // Set on the copy alone. It also replaces the recorder, which is why no DataReceived entry shows
  // up below.
  copy->OnDataReceived() = [](TZorConnection* Sender) {
    Sender->Disconnect();  // closing from here on
  };
  client->TriggerDataReceived();
  client->TriggerDataSent();  // outside the event, but the close is asked for
  EXPECT_EQ(copy->TotalDataOut(), 10);
  // Bytes have gone out, so DataSent still fires, but a connection that is closing no longer
  // reports ReadyToSend.
  EXPECT_EQ(log.Names(), (Names{"C:DataSent"}));
  client->TriggerReadyToRelease();  // carries the close out
  EXPECT_TRUE(AllCopiesGone(1));
}

TEST_F(TriggerRulesTest, HandlerExceptionsReachOnExceptionOfTheCopy) {
  TestServer server;
  EventLog log;
  RecordAll(server, log);
  server.OnDataReceived() = [](TZorConnection*) { throw EZorConnection("handler failed"); };
  server.Listen();
  ScriptedProvider* client = server.Scripted()->Accept();
  client->Open();
  log.Clear();
  client->Receive("x");
  EXPECT_EQ(log.Names(), (Names{"C:DataIn", "C:Exception:handler failed"}));
  // An exception out of OnException is only dropped by the provider.
  server.OnException() = [](TZorConnection*, const std::exception&) { throw Exception("again"); };
  // The counter is static and may already hold drops from other tests, so only the difference is
  // checked.
  const int dropped = ScriptedProvider::ExceptionsDropped;
  TestServer* copy = nullptr;
  server.OnConnect() = [&](TZorConnection* s) { copy = static_cast<TestServer*>(s); };
  ScriptedProvider* second = server.Scripted()->Accept();
  second->Open();
  ASSERT_NE(copy, nullptr);
  copy->OnException() = server.OnException();
  copy->OnDataReceived() = server.OnDataReceived();
  second->Receive("y");
  EXPECT_EQ(ScriptedProvider::ExceptionsDropped, dropped + 1);
  EXPECT_EQ(copy->EventDepth(), 0);  // every scope was left despite the throws
  client->PeerClose();
  second->PeerClose();
  EXPECT_TRUE(AllCopiesGone(1));
}

TEST_F(TriggerRulesTest, AddressesWithAndWithoutProvider) {
  TestServer server;
  server.ServerAddr = "10.1.2.3";
  server.ServerPort = "81";
  // Without a provider the local texts are the configured ones and the peer texts are empty. After
  // Listen they come from the provider, whose addresses are still unset and read 0.0.0.0.
  EXPECT_EQ(server.LocalAddr(), "10.1.2.3");
  EXPECT_EQ(server.LocalPort(), "81");
  EXPECT_EQ(server.PeerAddr(), "");
  EXPECT_EQ(server.PeerPort(), "");
  EXPECT_TRUE(server.Closing());  // no transport
  EXPECT_EQ(server.Read(), "");
  server.Write("dropped");  // nothing to write to
  server.Listen();
  EXPECT_EQ(server.LocalAddr(), "0.0.0.0");
  EXPECT_EQ(server.PeerAddr(), "0.0.0.0");
  EXPECT_FALSE(server.Closing());
}

// ---- Jobs, events and calls on the main thread ----

class JobTest : public ConnectionTest {};

TEST_P(JobTest, PostEventRunsOnTheConnectionsThread) {
  ScriptedProvider* listener = Listen();
  TZorConnection* copy = nullptr;
  server_->OnConnect() = [&](TZorConnection* Sender) { copy = Sender; };
  ScriptedProvider* client = listener->Accept();
  client->Open();
  ASSERT_NE(copy, nullptr);
  std::atomic<bool> ran{false}, inside{false};
  TZorConnection* sender = nullptr;
  ASSERT_TRUE(copy->PostEvent([&](TZorConnection* Sender) {
    sender = Sender;
    inside = Sender->InsideThread();
    // Must be the last write. The test thread waits on this atomic and then reads sender, a plain
    // pointer, so the store to ran is what makes the earlier write visible to it.
    ran = true;
  }));
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
  EXPECT_EQ(sender, copy);
  EXPECT_TRUE(inside);
  client->PeerClose();
  EXPECT_TRUE(AllCopiesGone(1));
}

TEST_P(JobTest, SyncRunsOnTheMainThreadAndRefusesAnUnsetEvent) {
  ScriptedProvider* listener = Listen();
  std::atomic<bool> on_main{false}, answered{false}, refused{false};
  int got = 0;
  server_->OnDataReceived() = [&](TZorConnection* Sender) {
    // An event without a function: Sync has to answer false instead of calling it.
    TZorNotifyEvent none;
    refused = !Sender->Sync(none);
    std::function<void(TZorConnection*, int)> event = [&](TZorConnection*, int v) {
      on_main = InsideMainThread();
      got = v;
    };
    answered = Sender->Sync(event, 42);
  };
  ScriptedProvider* client = listener->Accept();
  client->Open();
  client->Receive("x");
  // These checks do not wait, so they rely on Receive returning only after the handler, including
  // its Sync call, has finished.
  EXPECT_TRUE(refused);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(on_main);
  EXPECT_EQ(got, 42);
  client->PeerClose();
  EXPECT_TRUE(AllCopiesGone(1));
}

TEST_P(JobTest, PostJobWithoutProvider) {
  TestServer lone;
  lone.SetMultiThreaded(MT());
  std::atomic<int> runs{0};
  auto* job = new FnJob([&] { ++runs; });
  // A null job is refused in both modes.
  EXPECT_FALSE(lone.PostJob(nullptr));
  if (MT()) {
    // The result decides who owns the job: after false the caller still has it and must kill it,
    // after true it has already been run and killed and must not be touched.
    EXPECT_FALSE(lone.PostJob(job));  // nowhere to run it; the caller keeps it
    job->Kill();
  } else {
    EXPECT_TRUE(lone.PostJob(job));  // ran at once and was killed
    EXPECT_EQ(runs, 1);
  }
  // PostEvent follows the same rule: without a provider it runs the event only when the server is
  // not multithreaded. There is no job here for the caller to free.
  EXPECT_EQ(lone.PostEvent([&](TZorConnection*) { ++runs; }), !MT());
}

// JobTest is a suite of its own, so the instantiation of ConnectionTest does not cover its tests.
INSTANTIATE_TEST_SUITE_P(Modes, JobTest, ::testing::Bool(), ModeName);

TEST_F(ConnTest, PostEventToAGoneVirtualThreadAnswersFalseAndFreesTheJob) {
  TestServer server;
  server.SetMultiThreaded(true);
  server.Listen();
  ASSERT_TRUE(WaitUntil([&] { return server.Listening(); }));
  TZorThread* thread = server.Scripted()->VirtualThread();
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(thread->Stop());
  // Stop is only a request, so the test waits until the pool has no threads left; before that, the
  // post could still find a live thread.
  ASSERT_TRUE(WaitUntil([] { return PoolCounts().threads == 0; }));
  bool ran = false;
  // The job is freed on refusal; ASan reports a leak otherwise.
  EXPECT_FALSE(server.PostEvent([&](TZorConnection*) { ran = true; }));
  EXPECT_FALSE(ran);
}

// ---- Many connections ----

TEST_P(ConnectionTest, ThousandsOfCopiesComeAndGoWithoutLeaks) {
  ScriptedProvider* listener = Listen();
  // Echoes the text and asks for the close, so each round ends its own connection. The loop does
  // not use client after Receive for that reason.
  server_->OnDataReceived() = [](TZorConnection* Sender) {
    Sender->Write(Sender->Read());
    Sender->Disconnect();
  };
  const int kConnections = MT() ? 1000 : 3000;
  for (int i = 0; i < kConnections; ++i) {
    ScriptedProvider* client = listener->Accept();
    ASSERT_NE(client, nullptr) << listener->RefusedMessage;
    client->Open();
    client->Receive("ping");
  }
  EXPECT_TRUE(AllCopiesGone(1));
  EXPECT_TRUE(WaitUntil([] { return TZorConnection::ServerConnectionCount() == 0; }));
  EXPECT_EQ(listener->ClientCount(), 0);
}

}  // namespace
}  // namespace zor::test
