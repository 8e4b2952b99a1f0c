#include "zor/runtime/runtime.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "zor/datasrv/data_server.h"
#include "zor/http/http_server.h"
#include "zor/platform/clock.h"
#include "zor/platform/fd.h"
#include "zor/sockets/message_windows.h"
#include "zor/sockets/socket_threads.h"
#include "zor/threads/thread_pool.h"

namespace zor {
namespace {

enum class Mode { kMainLoop, kMultiThreaded, kBlocking };

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kMainLoop:
      return "main loop";
    case Mode::kMultiThreaded:
      return "multithreaded";
    case Mode::kBlocking:
      return "blocking";
  }
  return "?";
}

// A server on a free 127.0.0.1 port under the runtime, answering every
// request with "ok".
class Served {
 public:
  Served(Runtime& runtime, Mode mode) : runtime_(runtime) {
    server_.ServerAddr = "127.0.0.1";
    server_.ServerPort = "0";
    server_.SetMultiThreaded(mode == Mode::kMultiThreaded);
    server_.SetBlocking(mode == Mode::kBlocking);
    server_.OnListenStart() = [this](TZorConnection* sender) {
      port_ = std::stoi(sender->LocalPort());
    };
    provider_.SetServer(&server_);
    provider_.OnCheckRequest = [](TZorConnection* sender) {
      static_cast<TZorDataServer*>(sender)->Accept();
    };
    provider_.OnDataReceived = [](TZorConnection* sender) {
      auto* server = static_cast<TZorHttpServer*>(sender);
      if (server->Request().Complete) server->Write("ok");
    };
    runtime_.Serve(server_);
  }
  ~Served() { runtime_.Forget(server_); }

  // Listens and waits for the port; 0 when it did not open in time.
  int Listen() {
    port_ = 0;
    server_.Listen();
    const uint64_t deadline = GetTickCount64() + 5000;
    while (port_ == 0 && GetTickCount64() < deadline) runtime_.Loop().RunOnce(10);
    return port_;
  }
  TZorHttpServer& Server() { return server_; }

 private:
  Runtime& runtime_;
  TZorHttpServer server_;
  TZorDataProvider provider_;
  std::atomic<int> port_{0};
};

// A blocking client whose every wait ends after 10 s.
class Client {
 public:
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval limit{10, 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool Connected() const { return connected_; }
  // Sends a keep-alive request and answers the reply (up to its body "ok").
  std::string Get() {
    const std::string request = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";
    if (::send(fd_.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      return "send failed";
    std::string reply;
    char buffer[4096];
    while (reply.find("\r\n\r\nok") == std::string::npos) {
      const ssize_t got = ::recv(fd_.Get(), buffer, sizeof buffer, 0);
      if (got <= 0) break;
      reply.append(buffer, static_cast<size_t>(got));
    }
    return reply;
  }
  // The server closed the connection (within the 10 s).
  bool Closed() {
    char byte;
    return ::recv(fd_.Get(), &byte, 1, 0) == 0;
  }

 private:
  UniqueFd fd_;
  bool connected_ = false;
};

constexpr Mode kModes[] = {Mode::kMainLoop, Mode::kMultiThreaded, Mode::kBlocking};

// Run ends by Stop from another thread or by SIGTERM sent to the main
// thread, in every transport, and returns only once the idle keep-alive
// connection it served is closed and no socket is left registered.
TEST(RuntimeTest, StopAndSigtermEndRunAfterEveryConnectionIsClosed) {
  for (const Mode mode : kModes) {
    for (const bool by_signal : {false, true}) {
      SCOPED_TRACE(std::string(ModeName(mode)) + (by_signal ? ", SIGTERM" : ", Stop"));
      Runtime runtime;
      Served served(runtime, mode);
      const int port = served.Listen();
      ASSERT_NE(port, 0);
      Client client(port);
      ASSERT_TRUE(client.Connected());
      const pthread_t main_thread = pthread_self();
      std::string reply;
      bool closed = false;
      std::thread peer([&] {
        reply = client.Get();
        if (by_signal)
          pthread_kill(main_thread, SIGTERM);
        else
          runtime.Stop();
        closed = client.Closed();
      });
      const int exit_code = runtime.Run();
      EXPECT_EQ(exit_code, 0);
      EXPECT_EQ(TZorConnection::ServerConnectionCount(), 0);
      EXPECT_EQ(RegisteredSocketCount(), 0u);
      EXPECT_EQ(LiveSocketThreads(), 0u);
      EXPECT_EQ(PoolCounts().threads, 0u) << "a blocking connection's thread is gone too";
      EXPECT_FALSE(served.Server().Listening());
      peer.join();
      EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
      EXPECT_TRUE(closed) << "the connection must be closed by the stop";
    }
  }
}

// Listen and Run again with the same runtime, then the whole again with a
// new runtime: the modules stop and start again in one process.
TEST(RuntimeTest, RunsAgainAfterAStopAndAfterANewRuntime) {
  for (int runtime_round = 0; runtime_round < 2; ++runtime_round) {
    Runtime runtime;
    Served served(runtime, Mode::kMultiThreaded);
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE("runtime " + std::to_string(runtime_round) + ", run " + std::to_string(run));
      const int port = served.Listen();
      ASSERT_NE(port, 0);
      std::string reply;
      std::thread peer([&] {
        Client client(port);
        reply = client.Get();
        runtime.Stop();
      });
      EXPECT_EQ(runtime.Run(), 0);
      peer.join();
      EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
      EXPECT_FALSE(runtime.Stopping());
    }
  }
}

TEST(RuntimeTest, StopBeforeRunEndsItAtOnce) {
  Runtime runtime;
  runtime.Stop();
  EXPECT_TRUE(runtime.Stopping());
  EXPECT_EQ(runtime.Run(), 0);
  EXPECT_FALSE(runtime.Stopping());
}

// SIGHUP runs its handler on the main thread and Run goes on; without a
// handler it ends Run like SIGTERM.
TEST(RuntimeTest, HangupRunsItsHandlerOrStops) {
  Runtime runtime;
  const pthread_t main_thread = pthread_self();
  int hangups = 0;
  bool on_main_thread = true;
  runtime.OnHangup([&] {
    ++hangups;
    on_main_thread = on_main_thread && pthread_equal(pthread_self(), main_thread);
    if (hangups == 1)
      pthread_kill(main_thread, SIGHUP);  // a second one, handled in a later pass
    else
      runtime.Stop();
  });
  pthread_kill(main_thread, SIGHUP);
  EXPECT_EQ(runtime.Run(), 0);
  EXPECT_EQ(hangups, 2);
  EXPECT_TRUE(on_main_thread);

  runtime.OnHangup(nullptr);
  pthread_kill(main_thread, SIGHUP);
  EXPECT_EQ(runtime.Run(), 0);
  EXPECT_EQ(hangups, 2);
}

// What ends the loop with an exception leaves Run, after the servers have
// been stopped all the same.
TEST(RuntimeTest, AFailureInTheLoopLeavesRunAfterTheStop) {
  Runtime runtime;
  Served served(runtime, Mode::kMainLoop);
  ASSERT_NE(served.Listen(), 0);
  bool stopping_ran = false;
  runtime.OnStopping([&] { stopping_ran = true; });
  runtime.Loop().PostTask([] { throw std::runtime_error("broken handler"); });
  EXPECT_THROW(runtime.Run(), std::runtime_error);
  EXPECT_TRUE(stopping_ran);
  EXPECT_FALSE(served.Server().Listening());
}

}  // namespace
}  // namespace zor
