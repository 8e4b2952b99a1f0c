#include "sockets/syn_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/fd.h"
#include "sockets/support/loopback_client.h"
#include "platform/message_loop.h"

namespace zor {
namespace {

// Connected to 127.0.0.1:port; the test fails when it cannot connect.
UniqueFd ConnectClient(const std::string& port) {
  UniqueFd fd = test::ConnectLoopback(port);
  EXPECT_TRUE(fd.Valid());
  return fd;
}

using test::ReadExactly;

// What a socket reported, in order; every event runs on the main thread
// (through Sync, or directly), so the record needs no lock of its own beyond
// the one that keeps TSan's view simple.
struct Record {
  std::mutex mutex;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(e));
  }
  bool Has(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(events.begin(), events.end(), e) != events.end();
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

void Wire(TZorSocketBase* s, Record& r) {
  s->OnChangeState = [&r](TZorSocketBase*, int code) { r.Add("state " + std::to_string(code)); };
  s->OnSessionAvailable = [&r](TZorSocketBase*, int) { r.Add("session"); };
  s->OnDataReceived = [&r](TZorSocketBase*, int) { r.Add("received"); };
  s->OnDataSent = [&r](TZorSocketBase*, int) { r.Add("sent"); };
  s->OnDataOut = [&r](TZorSocketBase*, int64_t n) { r.Add("out " + std::to_string(n)); };
  s->OnDataIn = [&r](TZorSocketBase*, int64_t n) { r.Add("in " + std::to_string(n)); };
}

class SynSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ThreadPoolStart(); }
  void TearDown() override {
    // Every socket released: their own threads end and free them.
    EXPECT_TRUE(PumpUntil([] { return PoolCounts().threads == 0; }));
    ThreadPoolStop();
  }
  // Runs the main loop (events come through Sync) until cond holds; bounded.
  bool PumpUntil(const std::function<bool()>& cond, uint32_t ms = 10000) {
    uint64_t end = GetTickCount64() + ms;
    while (!cond()) {
      if (GetTickCount64() > end) return false;
      loop_.RunOnce(5);
    }
    return true;
  }
  // A listener on 127.0.0.1 with an ephemeral port, reported listening.
  TZorSynSocket* StartListener(Record& r) {
    auto* s = new TZorSynSocket;
    Wire(s, r);
    s->SetAddr("127.0.0.1");
    s->SetPort("0");
    s->Listen();
    EXPECT_TRUE(PumpUntil([&] { return r.Has("state 7"); }));
    return s;
  }
  // Accepts the next connection and starts it.
  TZorSocketBase* AcceptStarted(TZorSynSocket* listener, Record& lr, Record& r) {
    EXPECT_TRUE(PumpUntil([&] { return lr.Has("session"); }));
    TZorSocketBase* s = nullptr;
    EXPECT_TRUE(PumpUntil([&] { return (s = listener->GetNewSocket()) != nullptr; }));
    if (s == nullptr) return nullptr;
    Wire(s, r);
    s->StartNewSocket();
    EXPECT_TRUE(PumpUntil([&] { return r.Has("state 5"); }));
    return s;
  }

  MessageLoop loop_{true};
};

TEST_F(SynSocketTest, ServesAConnectionFromAcceptToPeerClose) {
  Record lr, r;
  TZorSynSocket* listener = StartListener(lr);
  std::string port = listener->GetLocalPort();
  EXPECT_EQ("127.0.0.1", listener->GetLocalAddr());
  UniqueFd client = ConnectClient(port);
  TZorSocketBase* s = AcceptStarted(listener, lr, r);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ("127.0.0.1", s->GetPeerAddr());
  EXPECT_EQ(port, s->GetLocalPort());
  // Connected, then ready to send.
  EXPECT_EQ((std::vector<std::string>{"state 5", "sent"}), r.Snapshot());

  s->NeedMoreData();
  ASSERT_EQ(5, ::send(client.Get(), "hello", 5, 0));
  ASSERT_TRUE(PumpUntil([&] { return r.Has("received"); }));
  std::string bytes;
  EXPECT_EQ(5, s->ReceiveEx(bytes));
  EXPECT_EQ("hello", bytes);
  EXPECT_EQ(0, s->ReceiveEx(bytes));

  EXPECT_EQ(5, s->SendEx("world"));
  EXPECT_EQ("world", ReadExactly(client.Get(), 5));
  ASSERT_TRUE(PumpUntil([&] { return r.Has("out 5"); }));
  auto events = r.Snapshot();
  EXPECT_EQ((std::vector<std::string>{"state 5", "sent", "in 5", "received", "out 5", "sent"}),
            events);

  client.Reset();
  s->NeedMoreData();
  ASSERT_TRUE(PumpUntil([&] { return r.Has("state 12"); }));
  EXPECT_EQ("#-1: Connection error", s->GetLastErrorText());
  s->SetSilent(true);
  s->Release();
  listener->SetSilent(true);
  listener->Release();
}

TEST_F(SynSocketTest, TwoSendsBeforeTheWriteRunGoOutAsOneChunk) {
  Record lr, r;
  TZorSynSocket* listener = StartListener(lr);
  UniqueFd client = ConnectClient(listener->GetLocalPort());
  TZorSocketBase* s = AcceptStarted(listener, lr, r);
  ASSERT_NE(s, nullptr);
  auto* own = static_cast<TZorSynSocket*>(s)->OwnThread();
  ASSERT_NE(own, nullptr);
  // Hold the socket's own thread so that both sends are queued first.
  TZorEvent entered(true, false), go(true, false);
  struct Hold : TZorJob {
    TZorEvent &entered, &go;
    Hold(TZorEvent& e, TZorEvent& g) : entered(e), go(g) {}
    bool Run(TZorThread*) override {
      entered.SetEvent();
      go.WaitFor(10000);
      return true;
    }
    void Kill() override { delete this; }
  };
  ASSERT_TRUE(TZorThread::PostJob(own, new Hold(entered, go)));
  ASSERT_TRUE(entered.WaitFor(10000));
  s->SendEx("aaaa");
  s->SendEx("bbbb");
  go.SetEvent();
  EXPECT_EQ("aaaabbbb", ReadExactly(client.Get(), 8));
  ASSERT_TRUE(PumpUntil([&] { return r.Has("out 8"); }));
  EXPECT_FALSE(r.Has("out 4"));
  s->SetSilent(true);
  s->Release();
  listener->SetSilent(true);
  listener->Release();
}

TEST_F(SynSocketTest, SilentPeerDoesNotHoldUpOthers) {
  Record lr, ra, rb;
  TZorSynSocket* listener = StartListener(lr);
  UniqueFd quiet = ConnectClient(listener->GetLocalPort());
  TZorSocketBase* a = AcceptStarted(listener, lr, ra);
  UniqueFd talker = ConnectClient(listener->GetLocalPort());
  TZorSocketBase* b = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (b = listener->GetNewSocket()) != nullptr; }));
  Wire(b, rb);
  b->StartNewSocket();
  ASSERT_TRUE(PumpUntil([&] { return rb.Has("state 5"); }));
  a->NeedMoreData();
  b->NeedMoreData();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(2, ::send(talker.Get(), "hi", 2, 0));
    ASSERT_TRUE(PumpUntil([&] { return rb.Has("received"); }));
    std::string bytes;
    EXPECT_EQ(2, b->ReceiveEx(bytes));
    rb.events.clear();
    b->NeedMoreData();
  }
  EXPECT_FALSE(ra.Has("received"));
  EXPECT_FALSE(ra.Has("state 12"));
  for (TZorSocketBase* s : {a, b, static_cast<TZorSocketBase*>(listener)}) {
    s->SetSilent(true);
    s->Release();
  }
}

TEST_F(SynSocketTest, ReleasingAnAcceptedSocketThatNeverStartedFreesItAtOnce) {
  Record lr;
  TZorSynSocket* listener = StartListener(lr);
  UniqueFd client = ConnectClient(listener->GetLocalPort());
  TZorSocketBase* s = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (s = listener->GetNewSocket()) != nullptr; }));
  uint64_t id = s->SocketId();
  ASSERT_EQ(s, TZorSocketBase::SocketById(id));
  s->Release();
  EXPECT_EQ(nullptr, TZorSocketBase::SocketById(id));
  // The peer sees the connection end.
  char c;
  EXPECT_EQ(0, ::recv(client.Get(), &c, 1, 0));
  listener->SetSilent(true);
  listener->Release();
}

TEST_F(SynSocketTest, FailedListenReportsStateNineWithItsText) {
  Record lr, r2;
  TZorSynSocket* first = StartListener(lr);
  auto* second = new TZorSynSocket;
  Wire(second, r2);
  second->SetAddr("127.0.0.1");
  second->SetPort(first->GetLocalPort());
  second->Listen();
  ASSERT_TRUE(PumpUntil([&] { return r2.Has("state 9"); }));
  EXPECT_EQ("#10048: Address or Port already in use", second->GetLastErrorText());
  EXPECT_EQ(kSockStateClosed, second->State());
  EXPECT_FALSE(r2.Has("state 7"));
  for (TZorSocketBase* s : {static_cast<TZorSocketBase*>(first), static_cast<TZorSocketBase*>(second)}) {
    s->SetSilent(true);
    s->Release();
  }
}

TEST_F(SynSocketTest, EventsGoToTheProvidersThreadWhenItHasOne) {
  // The provider's virtual thread turns the shared messages into DoMessage.
  struct ProviderThread : TZorThread {
    TZorSocketBase* socket = nullptr;
    std::atomic<bool> inside{false};
    bool RunJob() override {
      if (auto* m = dynamic_cast<TZorSockMessage*>(CurrentJob())) {
        inside = true;
        socket->DoMessage(m->Code, 0);
        return false;
      }
      return TZorThread::RunJob();
    }
  };
  auto* provider = new ProviderThread;
  auto* s = new TZorSynSocket;
  provider->socket = s;
  s->SetThread(provider);
  TZorEvent listening(true, false);
  std::atomic<bool> on_provider{false};
  s->OnChangeState = [&](TZorSocketBase*, int code) {
    if (code == kSockStateListening) {
      on_provider = InsideThread(provider);
      listening.SetEvent();
    }
  };
  s->SetAddr("127.0.0.1");
  s->SetPort("0");
  s->Listen();
  ASSERT_TRUE(listening.WaitFor(10000));
  EXPECT_TRUE(on_provider.load());
  s->SetSilent(true);
  s->Release();
  provider->Stop();
}

TEST(SynSocketCommands, UnknownCodeIsRefused) {
  struct Probe : TZorSynSocket {
    using TZorSynSocket::TZorSynSocket;
  };
  auto* s = new TZorSynSocket;
  try {
    s->ExecCommand(12);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ("Unknown ID 12", e.what());
  }
  s->Release();
}

TEST(SynSocketCommands, SharedMarkersAreTenFixedInstances) {
  for (int code = 0; code < 10; ++code) {
    ASSERT_NE(nullptr, SynCommandMessage(code));
    EXPECT_EQ(code, SynCommandMessage(code)->Code);
    EXPECT_EQ(SynCommandMessage(code), SynCommandMessage(code));
  }
  EXPECT_EQ(nullptr, SynCommandMessage(10));
}

}  // namespace
}  // namespace zor
