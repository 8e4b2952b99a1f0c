#include "zor/sockets/syn_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sockets/support/loopback_client.h"
#include "zor/platform/clock.h"
#include "zor/platform/fd.h"
#include "zor/platform/message_loop.h"
#include "zor/sockets/syn_watcher.h"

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
  s->OnChangeState() = [&r](TZorSocketBase*, int code) { r.Add("state " + std::to_string(code)); };
  s->OnSessionAvailable() = [&r](TZorSocketBase*, int) { r.Add("session"); };
  s->OnDataReceived() = [&r](TZorSocketBase*, int) { r.Add("received"); };
  s->OnDataSent() = [&r](TZorSocketBase*, int) { r.Add("sent"); };
  s->OnDataOut() = [&r](TZorSocketBase*, int64_t n) { r.Add("out " + std::to_string(n)); };
  s->OnDataIn() = [&r](TZorSocketBase*, int64_t n) { r.Add("in " + std::to_string(n)); };
}

// A plain listening socket on 127.0.0.1 (its address in sin), for tests
// whose blocking socket is the client; invalid on failure.
UniqueFd PlainListener(sockaddr_in& sin) {
  UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sin = sockaddr_in{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (::bind(server.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
      ::listen(server.Get(), 4) != 0 ||
      ::getsockname(server.Get(), reinterpret_cast<sockaddr*>(&sin), &len) != 0)
    return UniqueFd();
  return server;
}

// The next connection of a plain listener; its reads give up after 10 s, so
// that a failing test does not hang in one.
UniqueFd AcceptPeer(const UniqueFd& server) {
  UniqueFd peer(::accept4(server.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  timeval limit{10, 0};
  if (peer.Valid()) ::setsockopt(peer.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return peer;
}

class SynSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ThreadPoolStart(); }
  void TearDown() override {
    // Every socket released: their own threads end and free them.
    EXPECT_TRUE(PumpUntil([] { return PoolCounts().threads == 0; }));
    // No socket is left with the readiness watcher.
    EXPECT_EQ(0u, SynWatchedSockets());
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

  // Connects a client and accepts, starts and wires its server side.
  TZorSocketBase* Connected(TZorSynSocket* listener, Record& lr, Record& r, UniqueFd& client) {
    client = ConnectClient(listener->GetLocalPort());
    return AcceptStarted(listener, lr, r);
  }

  // Connects the blocking client socket s (wired to r) to a plain listener
  // and answers the listener's side of the connection, invalid on failure.
  UniqueFd ConnectToPlain(TZorSynSocket* s, Record& r, const UniqueFd& server,
                          const sockaddr_in& sin) {
    s->SetAddr("127.0.0.1");
    s->SetPort(std::to_string(ntohs(sin.sin_port)));
    s->Connect();
    if (!PumpUntil([&] { return r.Has("state 5"); })) return UniqueFd();
    return AcceptPeer(server);
  }

  MessageLoop loop_{true};
};

// A listener that counts the passes of its accept loop (each pass waits once
// with the accept wait; the looks between accepts do not wait).
struct PassCountingListener : TZorSynSocket {
  std::atomic<int> passes{0};
  int PrimCountWaiting(int ms) override {
    if (ms > 0) ++passes;
    return TZorSynSocket::PrimCountWaiting(ms);
  }
};

// Holds a virtual thread until released, so that work queues up behind it.
struct Hold : TZorJob {
  TZorEvent entered{true, false}, go{true, false};
  bool Run(TZorThread*) override {
    entered.SetEvent();
    go.WaitFor(10000);
    return false;  // owned by the test
  }
  void Kill() override {}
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

TEST_F(SynSocketTest, AddressTextsAreTheConnectionsOwnAndStayAfterItEnds) {
  Record lr, r;
  TZorSynSocket* listener = StartListener(lr);
  const std::string port = listener->GetLocalPort();
  UniqueFd client = ConnectClient(port);
  sockaddr_in me{};
  socklen_t len = sizeof me;
  ASSERT_EQ(0, ::getsockname(client.Get(), reinterpret_cast<sockaddr*>(&me), &len));
  const std::string client_port = std::to_string(ntohs(me.sin_port));
  TZorSocketBase* s = AcceptStarted(listener, lr, r);
  ASSERT_NE(s, nullptr);
  const std::vector<std::string> texts{"127.0.0.1", port, "127.0.0.1", client_port};
  auto texts_of = [](TZorSocketBase* x) {
    return std::vector<std::string>{x->GetLocalAddr(), x->GetLocalPort(), x->GetPeerAddr(),
                                    x->GetPeerPort()};
  };
  EXPECT_EQ(texts, texts_of(s));
  // A listener has no peer, not even after it has accepted connections.
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1", port, "", ""}), texts_of(listener));
  // A connection taken but not started has no addresses yet.
  UniqueFd second = ConnectClient(port);
  TZorSocketBase* pending = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (pending = listener->GetNewSocket()) != nullptr; }));
  EXPECT_EQ((std::vector<std::string>{"", "", "", ""}), texts_of(pending));
  pending->Release();
  // The texts outlive the connection.
  client.Reset();
  s->NeedMoreData();
  ASSERT_TRUE(PumpUntil([&] { return r.Has("state 12"); }));
  EXPECT_EQ(texts, texts_of(s));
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
  Hold hold;
  ASSERT_TRUE(TZorThread::PostJob(own, &hold));
  ASSERT_TRUE(hold.entered.WaitFor(10000));
  s->SendEx("aaaa");
  s->SendEx("bbbb");
  hold.go.SetEvent();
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

TEST_F(SynSocketTest, IdleReadsLeaveTheWorkersToNewConnectionsAndRequests) {
  // More idle connections than the pool has workers: were each idle read
  // polling, they would keep every worker waiting and the listener and the
  // talking connections would queue behind them.
  constexpr int kIdle = 150;
  Record lr;
  TZorSynSocket* listener = StartListener(lr);
  std::deque<Record> records(kIdle);
  std::vector<UniqueFd> clients(kIdle);
  std::vector<TZorSocketBase*> sockets;
  for (int i = 0; i < kIdle; ++i) {
    TZorSocketBase* s =
        Connected(listener, lr, records[static_cast<size_t>(i)], clients[static_cast<size_t>(i)]);
    ASSERT_NE(s, nullptr) << i;
    sockets.push_back(s);
    s->NeedMoreData();
  }
  EXPECT_TRUE(PumpUntil([] { return SynWatchedSockets() == kIdle; }, 5000)) << SynWatchedSockets();
  // Nothing waits for a worker while they idle.
  EXPECT_TRUE(PumpUntil([] { return PoolCounts().ready == 0; }, 5000)) << PoolCounts().ready;

  // A request on an idle connection is taken up.
  constexpr size_t kTalker = kIdle / 2;
  ASSERT_EQ(3, ::send(clients[kTalker].Get(), "GET", 3, 0));
  ASSERT_TRUE(PumpUntil([&] { return records[kTalker].Has("received"); }));
  std::string bytes;
  EXPECT_EQ(3, sockets[kTalker]->ReceiveEx(bytes));
  EXPECT_EQ("GET", bytes);
  EXPECT_EQ(static_cast<size_t>(kIdle - 1), SynWatchedSockets());
  // It can idle again and be woken again.
  sockets[kTalker]->NeedMoreData();
  EXPECT_TRUE(PumpUntil([] { return SynWatchedSockets() == kIdle; }, 5000));
  ASSERT_EQ(2, ::send(clients[kTalker].Get(), "ok", 2, 0));
  ASSERT_TRUE(PumpUntil([&] { return records[kTalker].Has("in 2"); }));

  // A new connection is accepted and served.
  Record nr;
  UniqueFd newcomer;
  TZorSocketBase* n = Connected(listener, lr, nr, newcomer);
  ASSERT_NE(n, nullptr);
  n->NeedMoreData();
  ASSERT_EQ(2, ::send(newcomer.Get(), "hi", 2, 0));
  ASSERT_TRUE(PumpUntil([&] { return nr.Has("received"); }));
  EXPECT_EQ(2, n->ReceiveEx(bytes));

  // None of the others reported anything.
  for (size_t i = 0; i < sockets.size(); ++i)
    if (i != kTalker) {
      EXPECT_EQ((std::vector<std::string>{"state 5", "sent"}), records[i].Snapshot()) << i;
    }
  sockets.push_back(n);
  sockets.push_back(listener);
  for (TZorSocketBase* s : sockets) {
    s->SetSilent(true);
    s->Release();
  }
}

TEST_F(SynSocketTest, WatchedReadEndsSafely) {
  // How a read that waits in the watcher ends: the peer closes, the provider
  // closes or releases the socket, or releases it just as data arrives (run
  // many times so that the race is met under the sanitizers).
  enum class End { kPeerCloses, kClose, kRelease, kReleaseAsDataArrives };
  struct Case {
    const char* name;
    End end;
    int rounds;
  };
  const Case cases[] = {{"peer closes", End::kPeerCloses, 1},
                        {"close", End::kClose, 1},
                        {"release", End::kRelease, 1},
                        {"release as data arrives", End::kReleaseAsDataArrives, 30}};
  Record lr;
  TZorSynSocket* listener = StartListener(lr);
  for (const Case& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      Record r;
      UniqueFd client;
      TZorSocketBase* s = Connected(listener, lr, r, client);
      ASSERT_NE(s, nullptr);
      s->NeedMoreData();
      ASSERT_TRUE(PumpUntil([] { return SynWatchedSockets() == 1; }));
      auto threads_before = PoolCounts().threads;
      switch (c.end) {
        case End::kPeerCloses:
          client.Reset();
          ASSERT_TRUE(PumpUntil([&] { return r.Has("state 12"); }));
          EXPECT_EQ("#-1: Connection error", s->GetLastErrorText());
          EXPECT_EQ(0u, SynWatchedSockets());
          s->SetSilent(true);
          s->Release();
          break;
        case End::kClose:
          s->Close();
          ASSERT_TRUE(PumpUntil([&] { return r.Has("state 8"); }));
          EXPECT_EQ(0u, SynWatchedSockets());
          // Data for the closed socket wakes nothing.
          ::send(client.Get(), "late", 4, MSG_NOSIGNAL);
          s->Release();
          break;
        case End::kRelease:
          s->SetSilent(true);
          s->Release();
          break;
        case End::kReleaseAsDataArrives:
          s->SetSilent(true);
          ::send(client.Get(), "x", 1, MSG_NOSIGNAL);
          s->Release();
          break;
      }
      // The socket's thread ended and freed it; the watcher forgot it.
      ASSERT_TRUE(PumpUntil([&] { return PoolCounts().threads < threads_before; }));
      EXPECT_EQ(0u, SynWatchedSockets());
      EXPECT_FALSE(r.Has("received"));
    }
  }
  listener->SetSilent(true);
  listener->Release();
}

TEST_F(SynSocketTest, AKeptConnectionWaitsInTheWatcherForEachOfItsRequests) {
  // Between requests the connection stays in the watcher's set and each wait
  // only re-arms it: every request must still wake its read, and the socket
  // must leave the set when it closes (the next connection, which may get
  // the same descriptor number, is served the same way).
  Record lr;
  TZorSynSocket* listener = StartListener(lr);
  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE("connection " + std::to_string(connection));
    Record r;
    UniqueFd client;
    TZorSocketBase* s = Connected(listener, lr, r, client);
    ASSERT_NE(s, nullptr);
    for (int request = 0; request < 5; ++request) {
      SCOPED_TRACE("request " + std::to_string(request));
      s->NeedMoreData();
      ASSERT_TRUE(PumpUntil([] { return SynWatchedSockets() == 1; }));
      ASSERT_EQ(3, ::send(client.Get(), "abc", 3, MSG_NOSIGNAL));
      ASSERT_TRUE(PumpUntil([&] {
        const std::vector<std::string> events = r.Snapshot();
        return std::count(events.begin(), events.end(), std::string("received")) == request + 1;
      }));
      std::string got;
      EXPECT_EQ(3, s->ReceiveEx(got));
      EXPECT_EQ("abc", got);
    }
    s->Close();
    ASSERT_TRUE(PumpUntil([&] { return r.Has("state 8"); }));
    EXPECT_EQ(0u, SynWatchedSockets());
    s->SetSilent(true);
    s->Release();
  }
  listener->SetSilent(true);
  listener->Release();
}

TEST_F(SynSocketTest, StalledWriteWaitsInTheWatcherAndResumes) {
  // Peers that do not read: their sends stall once the buffers are full.
  // Each stalled write waits in the watcher, the pool stays free, and the
  // writes finish intact once the peers read; a socket released while its
  // write waits there ends safely.
  Record lr, ra, rb;
  TZorSynSocket* listener = StartListener(lr);
  auto slow_client = [&] {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int small = 4096;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval limit{10, 0};  // a failing test must not hang in a read
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(std::stoi(listener->GetLocalPort())));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin));
    return fd;
  };
  UniqueFd ca = slow_client();
  TZorSocketBase* a = AcceptStarted(listener, lr, ra);
  ASSERT_NE(a, nullptr);
  UniqueFd cb = slow_client();
  TZorSocketBase* b = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (b = listener->GetNewSocket()) != nullptr; }));
  Wire(b, rb);
  b->StartNewSocket();
  ASSERT_TRUE(PumpUntil([&] { return rb.Has("state 5"); }));

  constexpr size_t kSize = 4 << 20;
  std::string payload(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) payload[i] = static_cast<char>(i % 251);
  a->SendEx(payload);
  b->SendEx(payload);
  // A read asked for meanwhile waits for the write rather than spinning.
  a->NeedMoreData();
  EXPECT_TRUE(PumpUntil([] { return SynWatchedSockets() == 2; }, 5000)) << SynWatchedSockets();
  EXPECT_TRUE(PumpUntil([] { return PoolCounts().ready == 0; }, 5000)) << PoolCounts().ready;

  b->SetSilent(true);
  b->Release();
  EXPECT_TRUE(PumpUntil([] { return SynWatchedSockets() == 1; }, 5000));
  cb.Reset();

  // Read on a thread of its own: the reports come through the main loop.
  std::string got;
  std::atomic<bool> read_all{false};
  std::thread reader([&] {
    got = ReadExactly(ca.Get(), kSize);
    read_all = true;
  });
  EXPECT_TRUE(PumpUntil([&] { return read_all.load(); }));
  reader.join();
  EXPECT_TRUE(got == payload) << got.size();
  // Every byte reported out, then the read goes on and takes a request.
  ASSERT_TRUE(PumpUntil([&] {
    uint64_t out = 0;
    for (const std::string& e : ra.Snapshot())
      if (e.rfind("out ", 0) == 0) out += std::stoull(e.substr(4));
    return out == kSize;
  }));
  ASSERT_EQ(2, ::send(ca.Get(), "hi", 2, 0));
  ASSERT_TRUE(PumpUntil([&] { return ra.Has("in 2"); }));
  for (TZorSocketBase* s : {a, static_cast<TZorSocketBase*>(listener)}) {
    s->SetSilent(true);
    s->Release();
  }
}

// Sets a wait for the length of a test.
struct WaitSetting {
  WaitSetting(std::atomic<int>& setting, int value) : setting_(setting), old_(setting.load()) {
    setting_ = value;
  }
  ~WaitSetting() { setting_ = old_; }
  std::atomic<int>& setting_;
  const int old_;
};

TEST_F(SynSocketTest, WaitsForTheNetworkHoldNoWorker) {
  // With receive and send waits far longer than the test, a read that finds
  // nothing and a write that finds no room would each hold a worker for the
  // whole wait were it spent there (and a few thousand slow connections
  // would hold them all); they are spent in the watcher instead, and end as
  // soon as the network allows.
  WaitSetting receive(SynReceiveWait, 60000), send(SynSendWait, 60000);
  sockaddr_in sin{};
  UniqueFd server = PlainListener(sin);
  ASSERT_TRUE(server.Valid());
  // A client socket: no listener of ours holds a worker in its accept wait.
  Record r;
  auto* s = new TZorSynSocket;
  Wire(s, r);
  UniqueFd peer = ConnectToPlain(s, r, server, sin);
  ASSERT_TRUE(peer.Valid());
  auto no_worker_busy = [] {
    const TZorPoolCounts c = PoolCounts();
    return c.ready == 0 && c.idle == c.workers;
  };

  s->NeedMoreData();
  EXPECT_TRUE(PumpUntil([] { return SynWatchedSockets() == 1; }));
  EXPECT_TRUE(PumpUntil(no_worker_busy));
  ASSERT_EQ(2, ::send(peer.Get(), "hi", 2, 0));
  ASSERT_TRUE(PumpUntil([&] { return r.Has("in 2"); }));

  // The peer does not read: the write finds no room once the buffers fill.
  constexpr size_t kSize = 8 << 20;
  std::string payload(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) payload[i] = static_cast<char>(i % 253);
  s->SendEx(payload);
  EXPECT_TRUE(PumpUntil([] { return SynWatchedSockets() == 1; }));
  EXPECT_TRUE(PumpUntil(no_worker_busy));
  std::string got;
  std::atomic<bool> read_all{false};
  std::thread reader([&] {
    got = ReadExactly(peer.Get(), kSize);
    read_all = true;
  });
  EXPECT_TRUE(PumpUntil([&] { return read_all.load(); }));
  reader.join();
  EXPECT_TRUE(got == payload) << got.size();
  s->SetSilent(true);
  s->Release();
}

TEST_F(SynSocketTest, AcceptLoopTakesAWaitingBurstInOnePassUpToItsBound) {
  Record lr;
  auto* listener = new PassCountingListener;
  std::vector<int> pass_of_session;  // main thread only
  Wire(listener, lr);
  listener->OnSessionAvailable() = [&](TZorSocketBase*, int) {
    pass_of_session.push_back(listener->passes.load());
  };
  listener->SetAddr("127.0.0.1");
  listener->SetPort("0");
  listener->Listen();
  ASSERT_TRUE(PumpUntil([&] { return lr.Has("state 7"); }));
  // With the accept loop held, a burst of connections completes in the
  // kernel's backlog.
  constexpr int kBurst = kSynAcceptBatch + 8;
  Hold hold;
  ASSERT_TRUE(TZorThread::PostJob(listener->OwnThread(), &hold));
  ASSERT_TRUE(hold.entered.WaitFor(10000));
  std::vector<UniqueFd> clients;
  for (int i = 0; i < kBurst; ++i) clients.push_back(ConnectClient(listener->GetLocalPort()));
  int first = listener->passes.load() + 1;
  hold.go.SetEvent();
  ASSERT_TRUE(PumpUntil([&] { return pass_of_session.size() == kBurst; }));
  for (int i = 0; i < kBurst; ++i)
    EXPECT_EQ(i < kSynAcceptBatch ? first : first + 1, pass_of_session[static_cast<size_t>(i)])
        << "connection " << i;
  while (TZorSocketBase* s = listener->GetNewSocket()) s->Release();
  listener->SetSilent(true);
  listener->Release();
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
  EXPECT_EQ(SocketState::kClosed, second->State());
  EXPECT_FALSE(r2.Has("state 7"));
  for (TZorSocketBase* s :
       {static_cast<TZorSocketBase*>(first), static_cast<TZorSocketBase*>(second)}) {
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
  s->OnChangeState() = [&](TZorSocketBase*, int code) {
    if (StateOfCode(code) == SocketState::kListening) {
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

// A provider's virtual thread: the shared messages become DoMessage of its
// socket while it holds one (as a connection's thread does: a message that
// comes after the provider let go of the socket finds none), and a test runs
// the provider's calls there as jobs.
struct ProviderThread : TZorThread {
  TZorSocketBase* socket = nullptr;  // the provider's thread only, once running
  bool RunJob() override {
    if (auto* m = dynamic_cast<TZorSockMessage*>(CurrentJob())) {
      if (socket != nullptr) socket->DoMessage(m->Code, 0);
      return false;
    }
    return TZorThread::RunJob();
  }
};

struct CallJob : TZorJob {
  explicit CallJob(std::function<void()> f) : call(std::move(f)) {}
  bool Run(TZorThread*) override {
    call();
    return true;
  }
  void Kill() override { delete this; }
  std::function<void()> call;
};

// A blocking client socket that counts its full receives (the ones after a
// wait), and its looks off the provider's thread.
struct CountingSocket : TZorSynSocket {
  std::atomic<int> receives{0};
  std::atomic<TZorThread*> provider{nullptr};
  std::atomic<int> looks_elsewhere{0};
  bool PrimReceive(std::string& bytes, int ms) override {
    ++receives;
    return TZorSynSocket::PrimReceive(bytes, ms);
  }
  bool PrimReceiveWaiting(std::string& bytes) override {
    if (!InsideThread(provider.load())) ++looks_elsewhere;
    return TZorSynSocket::PrimReceiveWaiting(bytes);
  }
};

TEST_F(SynSocketTest, ReadsAndWritesAskedOnTheProvidersThreadRunThereWhenTheSocketIsFree) {
  // The provider's read and write run on its thread when nothing else uses
  // the socket: data already waiting is taken at once, a read that finds
  // nothing waits in the watcher as before, the limited receive waits still
  // end and come back, the peer's close and a stalled write are handled as
  // on the own thread. Every event still reaches the provider as a job of
  // its thread, never inside the call that asked for it.
  enum class Step { kDataFirst, kDataLater, kTimedWaits, kPeerCloses, kStalledWrite };
  const struct {
    const char* name;
    Step step;
  } cases[] = {{"data already there", Step::kDataFirst},
               {"data after a wait", Step::kDataLater},
               {"limited waits come back", Step::kTimedWaits},
               {"peer closes while waiting", Step::kPeerCloses},
               {"stalled write", Step::kStalledWrite}};
  sockaddr_in sin{};
  UniqueFd server = PlainListener(sin);
  ASSERT_TRUE(server.Valid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool timed = c.step == Step::kTimedWaits;
    WaitSetting after(SynWatchAfterEmptyReads, timed ? 0 : SynWatchAfterEmptyReads.load());
    WaitSetting wait(SynReceiveWait, timed ? 10 : SynReceiveWait.load());
    auto* provider = new ProviderThread;
    auto* s = new CountingSocket;
    provider->socket = s;
    s->provider = provider;
    s->SetThread(provider);
    Record r;
    std::atomic<bool> in_call{false}, nested{false}, elsewhere{false};
    auto note = [&](std::string e) {
      if (in_call) nested = true;
      if (!InsideThread(provider)) elsewhere = true;
      r.Add(std::move(e));
    };
    s->OnChangeState() = [&](TZorSocketBase*, int code) { note("state " + std::to_string(code)); };
    s->OnDataIn() = [&](TZorSocketBase*, int64_t n) { note("in " + std::to_string(n)); };
    s->OnDataOut() = [&](TZorSocketBase*, int64_t n) { note("out " + std::to_string(n)); };
    s->OnDataSent() = [&](TZorSocketBase*, int) { note("sent"); };
    s->OnDataReceived() = [&](TZorSocketBase*, int) {};
    auto sent_count = [&] {
      const std::vector<std::string> events = r.Snapshot();
      return std::count(events.begin(), events.end(), std::string("sent"));
    };
    auto on_provider = [&](std::function<void()> f) {
      TZorEvent done(true, false);
      TZorThread::PostJob(provider, new CallJob([&] {
                            in_call = true;
                            f();
                            in_call = false;
                            done.SetEvent();
                          }));
      ASSERT_TRUE(done.WaitFor(10000));
    };
    UniqueFd peer = ConnectToPlain(s, r, server, sin);
    ASSERT_TRUE(peer.Valid());

    if (c.step == Step::kDataFirst) {
      ASSERT_EQ(5, ::send(peer.Get(), "hello", 5, 0));
      // Let the bytes arrive, so that the read's first look finds them.
      EXPECT_TRUE(PumpUntil([&] {
        int n = 0;
        return ::ioctl(peer.Get(), TIOCOUTQ, &n) == 0 && n == 0;
      }));
    }
    on_provider([&] { s->NeedMoreData(); });
    switch (c.step) {
      case Step::kDataFirst:
        ASSERT_TRUE(PumpUntil([&] { return r.Has("in 5"); }));
        EXPECT_EQ(0, s->receives.load()) << "the first look took the bytes, without a wait";
        break;
      case Step::kDataLater:
      case Step::kTimedWaits:
        ASSERT_TRUE(PumpUntil([] { return SynWatchedSockets() == 1; }));
        if (timed) {
          EXPECT_TRUE(PumpUntil([&] { return s->receives >= 3; }));
        }
        ASSERT_EQ(5, ::send(peer.Get(), "hello", 5, 0));
        ASSERT_TRUE(PumpUntil([&] { return r.Has("in 5"); }));
        // The watcher woke the read on the provider's thread, which took the
        // bytes itself: no turn of the own thread between.
        EXPECT_EQ(0, s->looks_elsewhere.load());
        break;
      case Step::kPeerCloses:
        ASSERT_TRUE(PumpUntil([] { return SynWatchedSockets() == 1; }));
        peer.Reset();
        ASSERT_TRUE(PumpUntil([&] { return r.Has("state 12"); }));
        EXPECT_EQ("#-1: Connection error", s->GetLastErrorText());
        break;
      case Step::kStalledWrite: {
        ASSERT_TRUE(PumpUntil([] { return SynWatchedSockets() == 1; }));
        constexpr size_t kSize = 8 << 20;
        std::string payload(kSize, '\0');
        for (size_t i = 0; i < kSize; ++i) payload[i] = static_cast<char>(i % 253);
        on_provider([&] {
          s->SendEx(payload.substr(0, 1000));
          s->SendEx(payload.substr(1000));
        });
        std::string got = ReadExactly(peer.Get(), kSize);
        EXPECT_TRUE(got == payload) << got.size();
        // Every byte reported out, and then sent (at least once more than
        // at the connect: a data-out report that finds nothing left to count
        // reports sent again).
        ASSERT_TRUE(PumpUntil([&] {
          uint64_t out = 0;
          for (const std::string& e : r.Snapshot())
            if (e.rfind("out ", 0) == 0) out += std::stoull(e.substr(4));
          return out == kSize && sent_count() >= 2;
        }));
        // The read asked for before the write is still served.
        ASSERT_EQ(2, ::send(peer.Get(), "hi", 2, 0));
        ASSERT_TRUE(PumpUntil([&] { return r.Has("in 2"); }));
        break;
      }
    }
    if (c.step != Step::kPeerCloses && c.step != Step::kStalledWrite) {
      // A write from the provider's thread: out and sent come as jobs.
      on_provider([&] { s->SendEx("world"); });
      EXPECT_EQ("world", ReadExactly(peer.Get(), 5));
      ASSERT_TRUE(PumpUntil([&] { return r.Has("out 5") && sent_count() >= 2; }));
    }
    EXPECT_FALSE(nested.load()) << "an event ran inside the call that asked for it";
    EXPECT_FALSE(elsewhere.load()) << "an event ran off the provider's thread";
    on_provider([&] {
      s->SetSilent(true);
      s->Release();
      provider->socket = nullptr;
    });
    ASSERT_TRUE(PumpUntil([] { return SynWatchedSockets() == 0; }));
    provider->Stop();
    ASSERT_TRUE(PumpUntil([] { return PoolCounts().threads == 0; }));
  }
}

TEST_F(SynSocketTest, AReadWokenOnTheProvidersThreadEndsSafelyWithIt) {
  // The watcher wakes a waiting read on the provider's thread, so the watch
  // must be over before that thread ends: the provider's Close or Release
  // ends it, and a report the watcher had made already is a message that
  // finds the provider without the socket. Each case races a report (data,
  // or the peer's reset) against the provider letting go of the socket and
  // its thread ending at once; many rounds, so that the sanitizers meet every
  // order.
  enum class End { kCloseAsDataArrives, kReleaseAsDataArrives, kPeerResets, kReleaseAsPeerResets };
  const struct {
    const char* name;
    End end;
  } cases[] = {{"close as data arrives", End::kCloseAsDataArrives},
               {"release as data arrives", End::kReleaseAsDataArrives},
               {"peer resets", End::kPeerResets},
               {"release as peer resets", End::kReleaseAsPeerResets}};
  sockaddr_in sin{};
  UniqueFd server = PlainListener(sin);
  ASSERT_TRUE(server.Valid());
  for (const auto& c : cases) {
    for (int round = 0; round < 25; ++round) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      auto* provider = new ProviderThread;
      auto* s = new TZorSynSocket;
      provider->socket = s;
      s->SetThread(provider);
      Record r;
      Wire(s, r);
      UniqueFd peer = ConnectToPlain(s, r, server, sin);
      ASSERT_TRUE(peer.Valid());
      auto on_provider = [&](std::function<void()> f) {
        TZorThread::PostJob(provider, new CallJob(std::move(f)));
      };
      on_provider([s] { s->NeedMoreData(); });
      ASSERT_TRUE(PumpUntil([] { return SynWatchedSockets() == 1; }));
      auto reset_peer = [&] {
        linger hard{1, 0};
        ::setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        peer.Reset();
      };
      std::atomic<size_t> watches_left{0};
      auto release = [s, provider, &watches_left] {
        s->SetSilent(true);
        s->Release();
        provider->socket = nullptr;
        // From here on the provider's thread may end: nothing may post to it.
        watches_left = SynWatchesFor(provider);
      };
      switch (c.end) {
        case End::kCloseAsDataArrives:
          ASSERT_EQ(1, ::send(peer.Get(), "x", 1, MSG_NOSIGNAL));
          on_provider([s] { s->Close(); });
          on_provider(release);
          break;
        case End::kReleaseAsDataArrives:
          ASSERT_EQ(1, ::send(peer.Get(), "x", 1, MSG_NOSIGNAL));
          on_provider(release);
          break;
        case End::kPeerResets:
          reset_peer();
          ASSERT_TRUE(PumpUntil([&] { return r.Has("state 12"); }));
          on_provider(release);
          break;
        case End::kReleaseAsPeerResets:
          on_provider(release);
          reset_peer();
          break;
      }
      provider->Stop();
      // Both threads ended (the socket freed with its own), nothing watched.
      ASSERT_TRUE(PumpUntil([] { return PoolCounts().threads == 0; }));
      EXPECT_EQ(0u, SynWatchedSockets());
      EXPECT_EQ(0u, watches_left.load()) << "a watch outlived the provider's release";
    }
  }
}

TEST(SynSocketCommands, UnknownCodeIsRefused) {
  struct Probe : TZorSynSocket {
    using TZorSynSocket::TZorSynSocket;
  };
  auto* s = new TZorSynSocket;
  try {
    s->ExecCommand(static_cast<SynCommand>(12));
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ("Unknown ID 12", e.what());
  }
  s->Release();
}

TEST(SynSocketCommands, SharedMarkersAreOneFixedInstancePerCommand) {
  for (int code = 0; code < kSynCommandCount; ++code) {
    const auto command = static_cast<SynCommand>(code);
    ASSERT_NE(nullptr, SynCommandMessage(command)) << code;
    EXPECT_EQ(command, SynCommandMessage(command)->Code);
    EXPECT_EQ(SynCommandMessage(command), SynCommandMessage(command));
  }
  EXPECT_EQ(nullptr, SynCommandMessage(static_cast<SynCommand>(kSynCommandCount)));
}

}  // namespace
}  // namespace zor
