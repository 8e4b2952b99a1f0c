/*
 * Exercises the chain of providers and links that a listening server offers its requests to, first
 * as plain objects and then with scripted client connections. The chain tests attach, reorder,
 * refuse and destroy members and compare the resulting order as text. The dispatch tests run with
 * multithreading off and on: event handlers append names to a shared log, a test feeds bytes in by
 * Receive and Sent, and the sequence of names shows who was asked, who accepted and how events
 * travel. A connection is served by its own copy of the server, which the OnClientConnect handler
 * stores in copy_, so code using that pointer has to run after a client has connected.
 */
#include "zor/datasrv/data_server.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datasrv/support/test_data_server.h"

namespace zor::test {
namespace {

using Names = std::vector<std::string>;

// Joins the names in list order, so items "2" and "1" give "2,1". A null list and an empty one
// both give an empty string.
std::string Order(TZorServerComponentList* list) {
  std::string s;
  for (int i = 0; list && i < list->Count(); ++i) {
    if (!s.empty()) s += ",";
    s += list->Item(i)->Name();
  }
  return s;
}

// ---- The chain: order, links, cycles, destruction ----

class ChainTest : public ::testing::Test {
 protected:
  TZorComponent form_;  // owns everything, as the program's window does
  // Initialized after form_ because members are built in declaration order, and the owner has to
  // exist first. A test that deletes the server must not use this pointer again.
  TestDataServer* server_ = new TestDataServer(&form_);

  // Returns a provider that belongs to the form but is attached to nothing. CheckOrder is already
  // set when the test attaches it, so it goes straight to its place in the list.
  TZorDataProvider* Provider(const std::string& name, int32_t order = 0) {
    auto* p = new TZorDataProvider(&form_);
    p->SetName(name);
    p->SetCheckOrder(order);
    return p;
  }
  TZorDataServerLink* Link(const std::string& name, int32_t order = 0) {
    auto* l = new TZorDataServerLink(&form_);
    l->SetName(name);
    l->SetCheckOrder(order);
    return l;
  }
};

TEST_F(ChainTest, ProvidersKeepCheckOrderAndTheLastOfEqualsComesFirst) {
  // The lesson: providers linked 1, 2, 3, 4; provider 3 has CheckOrder 900.
  TZorDataProvider* p[5] = {nullptr, Provider("1"), Provider("2"), Provider("3", 900),
                            Provider("4")};
  // A newcomer goes in front of the first entry whose CheckOrder is not lower than its own.
  // Provider 3 with 900 lands behind 2 and 1, and provider 4 with 0 goes ahead of 2, which also
  // has 0.
  const char* steps[] = {"1", "2,1", "2,1,3", "4,2,1,3"};
  for (int i = 1; i <= 4; ++i) {
    p[i]->SetServer(server_);
    EXPECT_EQ(Order(server_->Links()), steps[i - 1]) << "after linking " << i;
  }
  p[1]->SetCheckOrder(0);  // the same value: stays where it is
  EXPECT_EQ(Order(server_->Links()), "4,2,1,3");
  p[3]->SetCheckOrder(-5);  // a new value moves it at once
  EXPECT_EQ(Order(server_->Links()), "3,4,2,1");
  // The orders are now 3:-5, 4:0, 1:0 and 2:1000, so 2 goes last while 4 and 1 keep their relative
  // order.
  p[2]->SetCheckOrder(1000);
  EXPECT_EQ(Order(server_->Links()), "3,4,1,2");
  // The list holds four items, so 4 is one past the end. An index out of range on either side
  // gives null.
  EXPECT_EQ(server_->Links()->Item(4), nullptr);
  EXPECT_EQ(server_->Links()->Item(-1), nullptr);
}

TEST_F(ChainTest, ServerAndLinkExcludeEachOther) {
  TZorDataProvider* p = Provider("p");
  TZorDataServerLink* l = Link("l");
  l->SetServer(server_);
  p->SetServer(server_);
  EXPECT_EQ(Order(server_->Links()), "p,l");
  // A member hangs under a server or under a link. Setting one reference drops the other, so p
  // leaves the server's list and shows up among the children of l.
  p->SetLink(l);
  EXPECT_EQ(p->Server(), nullptr);
  EXPECT_EQ(Order(server_->Links()), "l");
  EXPECT_EQ(Order(&l->Children()), "p");
  p->SetServer(server_);
  EXPECT_EQ(p->Link(), nullptr);
  EXPECT_EQ(l->Children().Count(), 0);
  p->SetServer(server_);  // again: nothing changes
  EXPECT_EQ(Order(server_->Links()), "p,l");
}

TEST_F(ChainTest, CircularLinksAreRefused) {
  TZorDataServerLink* a = Link("a");
  TZorDataServerLink* b = Link("b");
  TZorDataServerLink* c = Link("c");
  a->SetServer(server_);
  // Builds server, a, b, c from the top down, which makes c a grandchild of a. Each row below
  // would close a loop in that line.
  b->SetLink(a);
  c->SetLink(b);
  struct Row {
    TZorDataServerLink* who;
    TZorDataServerLink* to;
  } rows[] = {{a, a}, {a, c}, {a, b}};  // itself, a grandchild, a child
  for (const Row& row : rows) {
    SCOPED_TRACE(row.who->Name() + "->" + row.to->Name());
    try {
      row.who->SetLink(row.to);
      // Reached when SetLink does not throw. FAIL records the error and returns from the test, so
      // the remaining rows are not run.
      FAIL() << "no error";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Circular DataServerLink reference!");
    }
    EXPECT_EQ(row.who->Link(), nullptr);
    // The refused SetLink still costs the link its server: a was attached before the call and is
    // attached to nothing after it. The next line puts it back so that the following row starts
    // from the same state.
    EXPECT_EQ(row.who->Server(), nullptr);  // attached to nothing
    row.who->SetServer(server_);
  }
  // The ancestor question goes upwards: c reaches a through b, while a has no link above it.
  EXPECT_TRUE(c->HasAncestor(a));
  EXPECT_FALSE(a->HasAncestor(c));
  EXPECT_THROW(a->GetLinkedObject("x"), Exception);
  EXPECT_THROW(a->SetLinkedObject("x", nullptr), Exception);
}

TEST_F(ChainTest, SessionStepsPassDownTheChainInNestingOrder) {
  std::vector<std::string> got;
  auto on = [&](const std::string& what) {
    // The text is copied into the handler because the parameter is gone by the time the event
    // fires. The list is taken by reference, so these handlers must not fire after the test body
    // ends.
    return [&got, what](TZorConnection*) { got.push_back(what); };
  };
  TZorDataServerLink* l = Link("l");
  TZorDataProvider* p = Provider("p");
  l->SetServer(server_);
  p->SetLink(l);
  server_->OnSessionOpen() = on("S:open");
  server_->OnSessionClose() = on("S:close");
  l->OnSessionOpen = on("l:open");
  l->OnSessionClose = on("l:close");
  p->OnSessionOpen = on("p:open");
  p->OnSessionClose = on("p:close");
  server_->FireSessionOpen();
  server_->FireSessionClose();
  // Opening runs from the server down to the provider and closing runs back up, so an inner
  // member's session lies wholly within that of the member above it.
  EXPECT_EQ(got, (Names{"S:open", "l:open", "p:open", "p:close", "l:close", "S:close"}));
}

TEST_F(ChainTest, DestroyingTheListenerDetachesItsProviders) {
  TZorDataProvider* p = Provider("p");
  TZorDataServerLink* l = Link("l");
  p->SetServer(server_);
  l->SetServer(server_);
  // The server goes before its owner and before the members attached to it. Both must drop their
  // reference, or the later SetCheckOrder would reach into a destroyed list.
  delete server_;
  EXPECT_EQ(p->Server(), nullptr);
  EXPECT_EQ(l->Server(), nullptr);
  p->SetCheckOrder(5);  // no list to move in any more
}

TEST_F(ChainTest, DestroyingALinkOrAProviderLeavesTheChain) {
  TZorDataProvider* p = Provider("p");
  TZorDataProvider* q = Provider("q");
  TZorDataServerLink* l = Link("l");
  l->SetServer(server_);
  p->SetLink(l);
  q->SetServer(server_);
  // The provider under the deleted link is left detached, not moved up to the server: the list
  // afterwards holds q alone.
  delete l;
  EXPECT_EQ(p->Link(), nullptr);
  EXPECT_EQ(Order(server_->Links()), "q");
  delete q;
  EXPECT_EQ(server_->Links()->Count(), 0);
}

TEST_F(ChainTest, RemovalNotificationClearsTheReferenceThroughItsSetter) {
  TZorDataProvider* p = Provider("p");
  p->SetServer(server_);
  form_.RemoveComponent(server_);  // the server leaves the form's tree
  EXPECT_EQ(p->Server(), nullptr);
  EXPECT_EQ(server_->Links()->Count(), 0);
  // RemoveComponent took the server out of the form without destroying it, so the form will no
  // longer delete it and the test has to.
  std::unique_ptr<TestDataServer> owned(server_);
  // A server in another owner tree is tracked by free notification.
  TZorComponent other_form;
  auto* other = new TestDataServer(&other_form);
  p->SetServer(other);
  delete other;
  EXPECT_EQ(p->Server(), nullptr);
}

TEST_F(ChainTest, TheFormDestroysEverythingInAnyOrder) {
  // Created in the order that makes the form destroy providers before or
  // after the server and the link they name; ASan checks the rest.
  TZorDataServerLink* l = Link("l");
  TZorDataProvider* p = Provider("p");
  auto* late_server = new TestDataServer(&form_);
  p->SetLink(l);
  l->SetServer(late_server);
  // The references now point both ways in creation order: l names a server created after it, while
  // p and q name objects created before them.
  Provider("q")->SetServer(server_);
}

// ---- Dispatch over connections ----

class DispatchTest : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    server_ = new TestDataServer(&form_);
    server_->SetMultiThreaded(MT());
    server_->OnClientConnect() = [this](TZorConnection* Sender) {
      // The sender here is the copy of the server that serves the new client, not the listener.
      // There is one pointer for it, so these fixtures work with one connection at a time unless a
      // test removes this handler.
      copy_ = static_cast<TestDataServer*>(Sender);
    };
    server_->OnDisconnect() = [this](TZorConnection*) { log_.Add("S:Disconnect"); };
    server_->OnResponseDone() = [this](TZorConnection*) { log_.Add("S:ResponseDone"); };
    server_->OnRequestAccepted() = [this](TZorConnection*) { log_.Add("S:RequestAccepted"); };
  }
  void TearDown() override {
    if (server_->Scripted()) server_->Scripted()->Settle();
    // Components are destroyed here and not left to the destructor of form_. That would run after
    // log_ is gone, since members are destroyed in reverse order, and a late disconnect handler
    // would write to a dead log.
    form_.DestroyComponents();
    ConnTest::TearDown();
  }
  // A provider that records its events and accepts requests for path (the
  // bytes a connection receives, see TestDataServer).
  TZorDataProvider* Provider(const std::string& name, const std::string& path, int32_t order = 0) {
    auto* p = new TZorDataProvider(&form_);
    p->SetName(name);
    p->SetCheckOrder(order);
    // Makes one recording handler per event. Each also checks that the event was sent by the
    // connection's copy, so a report coming from the listener fails the test.
    auto rec = [this, name](const char* what) {
      return [this, name, what](TZorConnection* Sender) {
        EXPECT_EQ(Sender, static_cast<TZorConnection*>(copy_));
        log_.Add(name + ":" + what);
      };
    };
    p->OnCheckRequest = [this, name, path](TZorConnection* Sender) {
      log_.Add(name + ":Check");
      auto* ds = static_cast<TZorDataServer*>(Sender);
      // While a provider is being asked, it is already the active one, even before anybody has
      // accepted.
      EXPECT_EQ(ds->ActiveProvider()->Name(), name);
      // Not calling Accept is how a provider declines, and the walk goes on to the next one.
      if (ds->Request().FileName == path) ds->Accept();
    };
    p->OnDataReceived = rec("DataReceived");
    p->OnDataSent = rec("DataSent");
    p->OnReadyToSend = rec("ReadyToSend");
    p->OnDisconnect = rec("Disconnect");
    p->OnDataIn = rec("DataIn");
    p->OnDataOut = rec("DataOut");
    // Attached last, when CheckOrder and the handlers are in place. A test that wants the provider
    // under a link calls SetLink afterwards, which takes it off the server again.
    p->SetServer(server_);
    return p;
  }
  // Listens, accepts and opens one connection.
  ScriptedProvider* Connect() {
    server_->Listen();
    EXPECT_TRUE(WaitUntil([&] { return server_->Listening(); }));
    server_->Scripted()->Settle();
    ScriptedProvider* client = server_->Scripted()->Accept();
    EXPECT_NE(client, nullptr);
    client->Open();
    // Drops whatever listening and opening have logged, so a test's expected names begin with its
    // first request.
    log_.Clear();
    return client;
  }
  void EndResponse(ScriptedProvider* client) {
    // Done has to be set before the bytes are reported as sent: the report then ends in
    // ResponseDone, where an unfinished response gets ReadyToSend instead.
    client->Run([this] { copy_->Response().Done = true; });
    client->Sent(10);
    client->Run([this] {
      // Both flags are cleared so that the next request on the same connection does not start with
      // a response that counts as finished.
      copy_->Response().Done = false;
      copy_->Response().Sent = false;
    });
  }

  TZorComponent form_;
  TestDataServer* server_ = nullptr;
  // Not reset when the connection ends, so it must not be used after the client has closed.
  TestDataServer* copy_ = nullptr;
  EventLog log_;
};

TEST_P(DispatchTest, OneWalkPerRequestAndEveryLaterReportToTheAcceptor) {
  // Added last with equal order, hello is asked first, then time, which accepts. The walk stops
  // there, so files with 900 is not asked at all.
  Provider("files", "/FILE", 900);
  Provider("time", "/TIME");
  Provider("hello", "/HELLO");
  ScriptedProvider* client = Connect();
  client->Receive("/TIME");  // the head, then two parts of the body
  client->Receive("");
  client->Receive("");
  // The first block comes in before anyone accepted the request.
  EXPECT_EQ(log_.Names(),
            (Names{"hello:Check", "time:Check", "S:RequestAccepted", "time:DataReceived",
                   "time:DataIn", "time:DataReceived", "time:DataIn", "time:DataReceived"}));
  log_.Clear();
  // The response is not done yet, so after DataOut and DataSent the provider is told that it can
  // send more.
  client->Sent(5);      // part of the answer went out
  EndResponse(client);  // the rest, and the response is done
  EXPECT_EQ(log_.Names(), (Names{"time:DataOut", "time:DataSent", "time:ReadyToSend",
                                 "time:DataOut", "time:DataSent", "S:ResponseDone"}));
  client->Run([this] {
    EXPECT_EQ(copy_->ActiveProvider(), nullptr);
    EXPECT_FALSE(copy_->Request().Accepted);
    EXPECT_FALSE(copy_->Request().Active);
  });
  // The next request on the connection is offered again.
  log_.Clear();
  client->Receive("/HELLO");
  // No DataIn for hello, nor for time: the previous acceptor was released when its response
  // finished, and hello had not accepted when this block came in.
  EXPECT_EQ(log_.Names(), (Names{"hello:Check", "S:RequestAccepted", "hello:DataReceived"}));
  client->PeerClose();
  // One server object left means that the connection's copy is gone and the listener remains.
  EXPECT_TRUE(WaitUntil([&] { return TestDataServer::Alive == 1; }));
  EXPECT_TRUE(log_.Has("hello:Disconnect"));
  EXPECT_EQ(log_.Names().back(), "S:Disconnect");
}

TEST_P(DispatchTest, ProviderWithoutCheckRequestIsPassedOver) {
  // Order -1 puts it ahead of time, and it names the same path, so the walk has to get past it
  // before time can accept.
  TZorDataProvider* silent = Provider("silent", "/TIME", -1);
  silent->OnCheckRequest = nullptr;
  Provider("time", "/TIME");
  ScriptedProvider* client = Connect();
  client->Receive("/TIME");
  EXPECT_EQ(log_.Names(), (Names{"time:Check", "S:RequestAccepted", "time:DataReceived"}));
  client->PeerClose();
}

TEST_P(DispatchTest, AcceptTwiceFiresOnceAndASentResponseGetsNoDataReceived) {
  TZorDataProvider* p = Provider("time", "/TIME");
  p->OnCheckRequest = [this](TZorConnection* Sender) {
    auto* ds = static_cast<TZorDataServer*>(Sender);
    ds->Accept();
    ds->Accept();
    ds->Response().Sent = true;  // answered completely in the check
    log_.Add("time:Check");
  };
  ScriptedProvider* client = Connect();
  client->Receive("/ANY");
  // RequestAccepted comes first because Accept fires it from inside the check handler, which
  // writes its own entry last. The second Accept adds nothing.
  EXPECT_EQ(log_.Names(), (Names{"S:RequestAccepted", "time:Check"}));
  client->PeerClose();
}

TEST_P(DispatchTest, RequestNobodyTakesClosesTheConnection) {
  Provider("time", "/TIME");
  ScriptedProvider* client = Connect();
  client->Receive("/NOPE");
  EXPECT_TRUE(WaitUntil([&] { return TestDataServer::Alive == 1; }));
  // No time:Disconnect here: a provider that was asked but did not accept has no part in the
  // connection's end.
  EXPECT_EQ(log_.Names(), (Names{"time:Check", "S:Disconnect"}));
  EXPECT_EQ(ScriptedProvider::Alive, providers_before_ + 1);  // only the listener's
}

TEST_P(DispatchTest, RequestNobodyTakesGoesToOnRequestNotAcceptedWhenSet) {
  Provider("time", "/TIME");
  server_->OnRequestNotAccepted() = [this](TZorConnection* Sender) {
    log_.Add("S:NotAccepted");
    Sender->Write("404");
  };
  ScriptedProvider* client = Connect();
  client->Receive("/NOPE");
  EXPECT_EQ(log_.Names(), (Names{"time:Check", "S:NotAccepted"}));
  EXPECT_EQ(client->Written, "404");
  // The listener and one copy. With the handler set, an unaccepted request no longer closes the
  // connection.
  EXPECT_EQ(TestDataServer::Alive, 2);  // still connected
  client->PeerClose();
}

TEST_P(DispatchTest, LinksOfferTheirChildrenAndPassEventsUp) {
  auto* outer = new TZorDataServerLink(&form_);
  auto* inner = new TZorDataServerLink(&form_);
  for (auto [l, name] : {std::pair{outer, "outer"}, std::pair{inner, "inner"}}) {
    // A structured binding cannot be captured by a lambda before C++20, so the name is copied into
    // an ordinary string first.
    std::string n = name;
    l->OnRequestAccepted = [this, n](TZorConnection*) { log_.Add(n + ":RequestAccepted"); };
    l->OnResponseDone = [this, n](TZorConnection*) { log_.Add(n + ":ResponseDone"); };
    l->OnDisconnect = [this, n](TZorConnection*) { log_.Add(n + ":Disconnect"); };
    l->OnListenStart = [this, n](TZorConnection*) { log_.Add(n + ":ListenStart"); };
  }
  outer->SetServer(server_);
  inner->SetLink(outer);
  TZorDataProvider* p = Provider("time", "/TIME");
  p->OnListenStart = [this](TZorConnection*) { log_.Add("time:ListenStart"); };
  // Moves time off the server's own list. The chain is now first (-1), then outer, which holds
  // inner, which holds time.
  p->SetLink(inner);
  Provider("first", "/FIRST", -1);
  server_->OnListenStart() = [this](TZorConnection*) { log_.Add("S:ListenStart"); };
  server_->Listen();
  // Connect is not used because it clears the log that this test needs. The server's entry comes
  // first, so seeing it does not yet mean that the links have theirs; Settle follows before the
  // comparison.
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("S:ListenStart"); }));
  server_->Scripted()->Settle();
  EXPECT_EQ(log_.Names(),
            (Names{"S:ListenStart", "outer:ListenStart", "inner:ListenStart", "time:ListenStart"}));
  ScriptedProvider* client = server_->Scripted()->Accept();
  client->Open();
  log_.Clear();
  client->Receive("/TIME");
  // The check goes down through both links to time without an entry of their own, and the
  // acceptance climbs back from the innermost link to the server.
  EXPECT_EQ(log_.Names(),
            (Names{"first:Check", "time:Check", "inner:RequestAccepted", "outer:RequestAccepted",
                   "S:RequestAccepted", "time:DataReceived"}));
  log_.Clear();
  EndResponse(client);
  EXPECT_EQ(log_.Names(), (Names{"time:DataOut", "time:DataSent", "inner:ResponseDone",
                                 "outer:ResponseDone", "S:ResponseDone"}));
  log_.Clear();
  // A second request is accepted and left unanswered, so there is an active provider to notify
  // when the peer closes.
  client->Receive("/TIME");
  client->PeerClose();
  ASSERT_TRUE(WaitUntil([&] { return TestDataServer::Alive == 1; }));
  Names names = log_.Names();
  // Guards the iterator below, since end() - 4 would be invalid with fewer than four entries.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ((Names(names.end() - 4, names.end())),
            (Names{"time:Disconnect", "inner:Disconnect", "outer:Disconnect", "S:Disconnect"}));
}

TEST_P(DispatchTest, CopiesShareTheListenersChainAndLeaveIt) {
  Provider("time", "/TIME");
  // Set on the listener before the client connects, so that the copy has it from the start.
  server_->FixupRequest().UpperCaseFileName = true;
  ScriptedProvider* client = Connect();
  client->Run([this] {
    EXPECT_EQ(copy_->Links(), server_->Links());
    EXPECT_FALSE(copy_->OwnsLinks());
    EXPECT_TRUE(copy_->FixupRequest().UpperCaseFileName);
    EXPECT_EQ(copy_->ActiveProvider(), nullptr);
  });
  client->PeerClose();
  ASSERT_TRUE(WaitUntil([&] { return TestDataServer::Alive == 1; }));
  ASSERT_EQ(server_->Links()->Count(), 1);
  // The copy has been destroyed by now. It only borrowed the list, so the provider is still
  // attached, and to the listener, not to the copy.
  EXPECT_EQ(static_cast<TZorDataProvider*>(server_->Links()->Item(0))->Server(), server_);
}

TEST_P(DispatchTest, ManyConnectionsServedSideBySide) {
  std::atomic<int> answered{0};
  TZorDataProvider* p = Provider("echo", "/ECHO");
  p->OnDataIn = nullptr;  // the recorders expect one connection
  p->OnDataOut = nullptr;
  p->OnDisconnect = nullptr;
  p->OnDataReceived = [&](TZorConnection* Sender) {
    auto* ds = static_cast<TZorDataServer*>(Sender);
    Sender->Write(ds->Request().FileName);
    // Atomic because handlers of different connections may run on different threads in the
    // multithreaded mode.
    ++answered;
    Sender->Disconnect();
  };
  server_->OnClientConnect() = nullptr;  // copy_ would be written by every copy
  server_->Listen();
  ASSERT_TRUE(WaitUntil([&] { return server_->Listening(); }));
  server_->Scripted()->Settle();
  std::vector<ScriptedProvider*> clients;
  for (int i = 0; i < 300; ++i) {
    ScriptedProvider* c = server_->Scripted()->Accept();
    ASSERT_NE(c, nullptr);
    c->Open();
    clients.push_back(c);
  }
  // All 300 connections are open before the first one gets data, so they exist side by side and
  // are not served one after another.
  for (ScriptedProvider* c : clients) c->Receive("/ECHO");
  // Checked without a wait, so this relies on Receive returning after the handler has run. The
  // closing of the connections is waited for separately.
  EXPECT_EQ(answered, 300);
  EXPECT_TRUE(WaitUntil([&] { return TestDataServer::Alive == 1; }));
  EXPECT_EQ(TZorConnection::ServerConnectionCount(), 0);
}

// Runs every dispatch test twice, with the parameter false and then true.
INSTANTIATE_TEST_SUITE_P(Modes, DispatchTest, ::testing::Bool(), ModeName);

}  // namespace
}  // namespace zor::test
