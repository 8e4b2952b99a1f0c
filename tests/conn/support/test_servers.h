// Server components over the scripted provider, and an event recorder, for
// the connection framework's and the data server's tests. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zor/conn/server.h"
#include "conn/support/scripted_provider.h"
#include "zor/platform/message_loop.h"
#include "zor/threads/thread_pool.h"
#include "zor/threads/timers.h"

namespace zor::test {

// Records event names in order; safe from any thread.
class EventLog {
 public:
  void Add(const std::string& name) {
    std::lock_guard<std::mutex> g(lock_);
    names_.push_back(name);
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> g(lock_);
    return names_;
  }
  size_t Size() {
    std::lock_guard<std::mutex> g(lock_);
    return names_.size();
  }
  bool Has(const std::string& name) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto& n : names_)
      if (n == name) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(lock_);
    names_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<std::string> names_;
};

// A server whose provider is a scripted one.
class TestServer : public TZorServer {
  ZOR_COMPONENT(TestServer)

 public:
  explicit TestServer(TZorComponent* owner = nullptr) : TZorServer(owner) { ++Alive; }
  ~TestServer() override { --Alive; }
  inline static std::atomic<int> Alive{0};
  TZorConnectionProvider* CreateProvider() override {
    if (!provider_) {
      provider_ = new ScriptedProvider();
      SetTriggers();
    }
    return provider_;
  }
  ScriptedProvider* Scripted() { return static_cast<ScriptedProvider*>(provider_); }
  // The test reaches the flags a handler cannot see.
  bool ClosingFlag() const { return closing_; }
  bool RestartRequestedFlag() const { return restart_requested_; }
};

// Wires every connection and server event of server into log, naming the
// event and whether Sender was the listener ("L:") or a copy ("C:").
template <class Server>
void RecordAll(Server& server, EventLog& log) {
  TZorConnection* listener = &server;
  auto rec = [&log, listener](const char* name) {
    return [&log, listener, name](TZorConnection* Sender) {
      log.Add(std::string(Sender == listener ? "L:" : "C:") + name);
    };
  };
  server.OnConnecting() = rec("Connecting");
  server.OnConnect() = rec("Connect");
  server.OnDisconnecting() = rec("Disconnecting");
  server.OnDisconnect() = rec("Disconnect");
  server.OnDataIn() = rec("DataIn");
  server.OnDataOut() = rec("DataOut");
  server.OnDataReceived() = rec("DataReceived");
  server.OnDataSent() = rec("DataSent");
  server.OnReadyToSend() = rec("ReadyToSend");
  server.OnClientConnect() = rec("ClientConnect");
  server.OnClientDisconnect() = rec("ClientDisconnect");
  server.OnListenStart() = rec("ListenStart");
  server.OnListenStop() = rec("ListenStop");
  server.OnListenLost() = rec("ListenLost");
  server.OnRestart() = rec("Restart");
  server.OnException() = [&log, listener](TZorConnection* Sender, const std::exception& E) {
    log.Add(std::string(Sender == listener ? "L:" : "C:") + "Exception:" + E.what());
  };
}

// A fresh process-wide state per test: the pool (the test thread is its main
// thread), the timer service, the connection counters, and a main message
// loop on the test thread. Parameter: MultiThreaded.
class ConnTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    loop_ = std::make_unique<MessageLoop>(true);
    ThreadPoolStart();
    TimerServiceStart();
    ConnectionModuleStart();
    providers_before_ = ScriptedProvider::Alive;
    servers_before_ = TestServer::Alive;
  }
  void TearDown() override {
    // Providers released at the end of a test go on their own threads; let
    // them finish before the pool closes (it would drop their jobs).
    WaitUntil([&] { return ScriptedProvider::Alive <= providers_before_; }, 3000);
    WaitUntil([] { return PoolCounts().threads == 0; }, 3000);
    TimerServiceStop();
    ThreadPoolStop();
    loop_.reset();
  }
  bool MT() const { return GetParam(); }
  // Every copy and every provider made during the test is gone.
  bool AllCopiesGone(int listeners = 0) {
    return WaitUntil([&] {
      return TestServer::Alive == servers_before_ + listeners &&
             ScriptedProvider::Alive <= providers_before_ + listeners;
    });
  }

  std::unique_ptr<MessageLoop> loop_;
  int providers_before_ = 0;
  int servers_before_ = 0;
};

inline std::string ModeName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "MultiThreaded" : "MainThread";
}

}  // namespace zor::test
