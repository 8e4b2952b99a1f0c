// A data server over the scripted provider, for the dispatch tests.
// Header-only.
#pragma once

#include <atomic>
#include <string>

#include "conn/support/test_servers.h"
#include "zor/datasrv/data_server.h"

namespace zor::test {

class TestDataServer : public TZorDataServer {
  ZOR_COMPONENT(TestDataServer)

 public:
  explicit TestDataServer(TZorComponent* owner = nullptr) : TZorDataServer(owner) { ++Alive; }
  ~TestDataServer() override { --Alive; }
  inline static std::atomic<int> Alive{0};

  TZorConnectionProvider* CreateProvider() override {
    if (!provider_) {
      provider_ = new ScriptedProvider();
      SetTriggers();
    }
    return provider_;
  }
  ScriptedProvider* Scripted() { return static_cast<ScriptedProvider*>(provider_); }

  // Stands in for the HTTP reader: the bytes received are the request's
  // path, and the request is under way.
  void TriggerDataReceived() override {
    std::string in = Read();
    if (!in.empty()) Request().FileName = in;
    Request().Active = true;
    TZorDataServer::TriggerDataReceived();
  }

  // Writing is the HTTP server component's; here it is only counted.
  void Flush() override { ++Flushes; }
  void WriteHeader(bool) override {}
  void WriteHeader(const std::string&, bool) override {}
  int Flushes = 0;
};

}  // namespace zor::test
