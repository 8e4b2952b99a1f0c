// Destroying a listening server component (the program's end) while
// keep-alive connections are open: idle after their answer, stalled in the
// middle of a large answer, or still taking one in. Everything the server made
// must be released, and no connection may run into the listener after it has
// gone. Run with MultiThreaded off and on, with both socket classes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/http/support/http_test_server.h"
#include "zor/conn/server.h"
#include "zor/http/http_server.h"
#include "zor/platform/fd.h"
#include "zor/sockets/message_windows.h"
#include "zor/sockets/socket_threads.h"
#include "zor/threads/thread_pool.h"

namespace zor::test {
namespace {

// A blocking client socket that a helper thread drains until the server
// closes it, so that the server is sending while it is destroyed.
class DrainedClient {
 public:
  explicit DrainedClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{10, 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~DrainedClient() {
    if (reader_.joinable()) reader_.join();
  }
  bool Connected() const { return connected_; }
  // Sends the request and reads on another thread until the peer closes.
  void Start(const std::string& request) {
    ::send(fd_.Get(), request.data(), request.size(), MSG_NOSIGNAL);
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        received_ += static_cast<size_t>(n);
      }
      done_ = true;
    });
  }
  size_t Received() const { return received_; }
  bool Done() const { return done_; }
  // The blocking calls for a caller that runs its own exchange.
  bool SendAll(const std::string& bytes) {
    return ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  ssize_t Receive(char* buf, size_t size) { return ::recv(fd_.Get(), buf, size, 0); }

 private:
  UniqueFd fd_;
  bool connected_ = false;
  std::thread reader_;
  std::atomic<size_t> received_{0};
  std::atomic<bool> done_{false};
};

// Keep-alive connections of every kind, open when the server goes: answered
// and idle, stalled in a large answer, and taking a large answer in.
class HttpServerTeardownTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  bool Multithreaded() const { return std::get<0>(GetParam()); }
  bool Blocking() const { return std::get<1>(GetParam()); }

  void StartWithOpenConnections() {
    if (Blocking()) server.Server().SetBlocking(true);
    // "/big" streams 1 GB in 1 MB writes, one more on each data-sent event;
    // anything else gets a short answer.
    server.on_data = [](TZorHttpServer& c) {
      if (!c.Request().Complete) return;
      if (c.Request().FileName == "/big") {
        c.Response().SetContentLength(int64_t{1} << 30);
        c.Write(std::string(1 << 20, 'z'));
      } else {
        c.Write("ok");
      }
    };
    server.on_sent = [](TZorHttpServer& c) {
      if (!c.Response().Sent) c.Write(std::string(1 << 20, 'z'));
    };
    ASSERT_GT(server.Start(), 0);
    for (int i = 0; i < 14; ++i) {
      answered.emplace_back(env.Loop(), server.Port());
      answered.back().Send("GET /small HTTP/1.1\r\n\r\n");
      ASSERT_EQ(CountResponses(answered.back().ReadResponses(1)), 1u);
    }
    // Read a little of the large answer, then never again: the server's send
    // buffer fills and the answer stays under way.
    for (int i = 0; i < 3; ++i) {
      stalled.emplace_back(env.Loop(), server.Port());
      stalled.back().Send("GET /big HTTP/1.1\r\n\r\n");
      ASSERT_GT(
          stalled.back().ReadUntil([](const std::string& s) { return s.size() > 100000; }).size(),
          100000u);
    }
    for (int i = 0; i < 3; ++i) {
      drained.push_back(std::make_unique<DrainedClient>(server.Port()));
      ASSERT_TRUE(drained.back()->Connected());
      drained.back()->Start("GET /big HTTP/1.1\r\n\r\n");
    }
    ASSERT_TRUE(PumpUntil(env.Loop(), [&] {
      for (auto& d : drained)
        if (d->Received() < 100000) return false;
      return true;
    })) << "the drained answers are under way";
    for (RawClient& c : answered) ASSERT_FALSE(c.PeerClosed());
  }

  // Connections accepted just now, before their first event: not yet active.
  void ConnectFresh() {
    const int32_t before = TZorConnection::ServerConnectionCount();
    for (int i = 0; i < 5; ++i) fresh.emplace_back(env.Loop(), server.Port());
    ASSERT_TRUE(PumpUntil(env.Loop(),
                          [&] { return TZorConnection::ServerConnectionCount() >= before + 5; }));
  }

  void ExpectEverythingReleased() {
    EXPECT_TRUE(PumpUntil(env.Loop(), [] {
      return LiveSocketThreads() == 0 && PoolCounts().threads == 0 && RegisteredSocketCount() == 0;
    }));
    EXPECT_EQ(LiveSocketThreads(), 0u) << "every listener and client thread has ended";
    EXPECT_EQ(PoolCounts().threads, 0u);
    EXPECT_EQ(RegisteredSocketCount(), 0u) << "no socket is left registered";
    // The connections went without their events; a program that makes its
    // servers anew must not drift toward the connection limits.
    EXPECT_EQ(TZorConnection::ServerConnectionCount(), 0) << "every connection is uncounted";
    EXPECT_EQ(TZorConnection::TotalConnectionCount(), 0);
    for (RawClient& c : answered)
      EXPECT_TRUE(c.WaitClosed()) << "an idle keep-alive connection is closed";
    for (RawClient& c : stalled) EXPECT_TRUE(c.WaitClosed()) << "a stalled answer is cut off";
    for (RawClient& c : fresh)
      EXPECT_TRUE(c.WaitClosed()) << "a connection not yet active is closed";
    for (auto& d : drained) {
      EXPECT_TRUE(PumpUntil(
          env.Loop(), [&] { return d->Done(); }, 10000))
          << "a drained answer is cut off";
      EXPECT_LT(d->Received(), size_t{1} << 30);
    }
  }

  HttpTestEnv env;
  TestServer server{env, Multithreaded()};
  std::vector<RawClient> answered;
  std::vector<RawClient> stalled;
  std::vector<RawClient> fresh;
  std::vector<std::unique_ptr<DrainedClient>> drained;
};

INSTANTIATE_TEST_SUITE_P(Modes, HttpServerTeardownTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param) ? "MultiThreaded" : "MainLoop") +
                                  (std::get<1>(p.param) ? "Blocking" : "Async");
                         });

// The listener's threads still run, and fire what they took, after the
// component let go of its provider: the component must outlast them.
TEST_P(HttpServerTeardownTest, DestroyingWithOpenKeepAliveConnectionsReleasesEverything) {
  ASSERT_NO_FATAL_FAILURE(StartWithOpenConnections());
  ASSERT_NO_FATAL_FAILURE(ConnectFresh());
  server.DestroyListeningServerFirst();
  ExpectEverythingReleased();
}

// The listener thread is still stopping (its last triggers, its connections
// ending normally) when the component goes.
TEST_P(HttpServerTeardownTest, DestroyingRightAfterStopListen) {
  ASSERT_NO_FATAL_FAILURE(StartWithOpenConnections());
  ASSERT_NO_FATAL_FAILURE(ConnectFresh());
  server.Server().StopListen();
  server.DestroyListeningServerFirst();
  ExpectEverythingReleased();
}

// A keep-alive client on its own thread that asks again as soon as an answer
// has come, until the server closes the connection.
class LoopingClient {
 public:
  explicit LoopingClient(int port) : client_(port) {
    if (client_.Connected()) thread_ = std::thread([this] { Run(); });
  }
  ~LoopingClient() {
    if (thread_.joinable()) thread_.join();
  }
  bool Connected() const { return client_.Connected(); }
  size_t Answers() const { return answers_; }

 private:
  void Run() {
    const std::string request = "GET /busy HTTP/1.1\r\n\r\n";
    char buf[4096];
    for (;;) {
      if (!client_.SendAll(request)) return;
      // Every answer is "HTTP/1.1 200 OK ... ok": its last byte ends it.
      for (;;) {
        const ssize_t n = client_.Receive(buf, sizeof buf);
        if (n <= 0) return;
        if (buf[n - 1] == 'k') break;
      }
      ++answers_;
    }
  }

  DrainedClient client_;
  std::thread thread_;
  std::atomic<size_t> answers_{0};
};

// A multithreaded server whose connections are all in the middle of requests
// when it goes: its listener and client threads are running triggers into
// the component and the data provider at that very moment.
class BusyTeardownTest : public ::testing::TestWithParam<bool> {
 protected:
  void StartBusy() {
    if (GetParam()) server.Server().SetBlocking(true);
    server.on_data = [this](TZorHttpServer& c) {
      if (!c.Request().Complete) return;
      // Every other request is given up by its handler once asked for.
      if (release_half && released.fetch_add(1) % 2 == 0) {
        c.Release();
        return;
      }
      c.Write("ok");
    };
    ASSERT_GT(server.Start(), 0);
    for (int i = 0; i < 8; ++i) {
      clients.push_back(std::make_unique<LoopingClient>(server.Port()));
      ASSERT_TRUE(clients.back()->Connected());
    }
    ASSERT_TRUE(PumpUntil(env.Loop(), [&] {
      for (auto& c : clients)
        if (c->Answers() < 3) return false;
      return true;
    })) << "every client is being served";
  }

  void ExpectEverythingReleased() {
    EXPECT_TRUE(PumpUntil(env.Loop(), [] {
      return LiveSocketThreads() == 0 && PoolCounts().threads == 0 && RegisteredSocketCount() == 0;
    }));
    EXPECT_EQ(LiveSocketThreads(), 0u);
    EXPECT_EQ(RegisteredSocketCount(), 0u);
    EXPECT_EQ(TZorConnection::ServerConnectionCount(), 0);
    clients.clear();  // each ends once the server has closed its connection
  }

  HttpTestEnv env;
  TestServer server{env, true};
  std::atomic<bool> release_half{false};
  std::atomic<int> released{0};
  std::vector<std::unique_ptr<LoopingClient>> clients;
};

INSTANTIATE_TEST_SUITE_P(Modes, BusyTeardownTest, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "Blocking" : "Async"); });

TEST_P(BusyTeardownTest, ServerDestroyedWhileRequestsRun) {
  ASSERT_NO_FATAL_FAILURE(StartBusy());
  server.DestroyListeningServerFirst();
  ExpectEverythingReleased();
}

// The data provider the connections call goes while they call it.
TEST_P(BusyTeardownTest, ProviderDestroyedBeforeItsServer) {
  ASSERT_NO_FATAL_FAILURE(StartBusy());
  server.DestroyProviderFirst();
  ExpectEverythingReleased();
}

// The component lets go of its listener on a thread that is not the main
// one: the release must still wait for the listener's threads.
TEST_P(BusyTeardownTest, ServerDestroyedOffTheMainThread) {
  ASSERT_NO_FATAL_FAILURE(StartBusy());
  std::thread([&] { server.DeleteServer(); }).join();
  server.DestroyListening();
  ExpectEverythingReleased();
}

// Handlers on the connections' threads release their connections in the
// middle of a request while the others keep asking, then the server goes.
TEST_P(BusyTeardownTest, ConnectionsReleasedOnTheirThreads) {
  ASSERT_NO_FATAL_FAILURE(StartBusy());
  release_half = true;
  ASSERT_TRUE(PumpUntil(env.Loop(), [&] { return released.load() >= 8; }));
  server.DestroyListeningServerFirst();
  ExpectEverythingReleased();
}

// Listening again right after a stop, while the listener thread that
// stopped is still ending: the new listen waits for that end and serves.
// Disabled: TZorServer::Listen sets the provider's parameters (SetParams) on
// the caller while the stopping listener thread still reads them and fires
// the listen-stop event into the component; TSan reports that race. To be
// enabled once Listen waits for the stopping listener first.
TEST(ListenerRestartTest, DISABLED_ListenRightAfterStopListenServesAgain) {
  HttpTestEnv env;
  TestServer server{env, true};
  std::atomic<int> starts{0};
  std::atomic<int> port{0};
  server.Server().OnListenStart() = [&](TZorConnection* sender) {
    port = std::stoi(sender->LocalPort());
    ++starts;
  };
  server.on_data = [](TZorHttpServer& c) {
    if (c.Request().Complete) c.Write("ok");
  };
  server.Server().Listen();
  ASSERT_TRUE(PumpUntil(env.Loop(), [&] { return starts == 1; }));
  // Each listen is let start before the next stop: a Listen sets the
  // provider's address while a starting listener thread reads it.
  for (int i = 0; i < 5; ++i) {
    server.Server().StopListen();
    server.Server().Listen();
    ASSERT_TRUE(PumpUntil(env.Loop(), [&] { return starts == i + 2; })) << "started " << starts;
  }
  RawClient client(env.Loop(), port);
  client.Send("GET /again HTTP/1.1\r\n\r\n");
  EXPECT_EQ(CountResponses(client.ReadResponses(1)), 1u);
  server.Server().StopListen();
  EXPECT_TRUE(PumpUntil(env.Loop(), [] { return LiveSocketThreads() == 0; }));
}

}  // namespace
}  // namespace zor::test
