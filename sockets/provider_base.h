// The two lower levels of the socket server provider
// (sockets/socket_server_provider.h): TZorThrServerProvider routes jobs,
// thread tests and main-thread calls to the provider's virtual thread;
// TZorBaseSockServerProvider adds the provider lock, the crypt plug-in and
// the socket time-outs.
#pragma once

#include <cstdint>

#include "zor/conn/connection_provider.h"
#include "zor/platform/sync.h"

namespace zor {

class TZorThread;
class TZorCryptPlugin;
struct TZorTimeoutsOfAPI;

// The virtual-thread half of the provider.
class TZorThrServerProvider : public TZorBasicServerProvider {
 public:
  // The client thread if any, else the listener thread, else none. Any thread.
  TZorThread* VirtualThread() override;
  // Any thread.
  bool PostJob(TZorJob* job, bool high_priority) override;
  bool InsideMainThread() override;
  bool InsideThread() override;
  bool SyncEvent(TZorSyncRoutine routine, void* object) override;

  // The listener's / the accepted connection's virtual thread, or none.
  virtual TZorThread* ServerThread() = 0;
  virtual TZorThread* ClientThread() = 0;
};

class TZorBaseSockServerProvider : public TZorThrServerProvider {
 public:
  TZorBaseSockServerProvider();

  void Enter() override { lock_.Enter(); }
  void Leave() override { lock_.Leave(); }

  // Takes the listener's settings for an accepted connection.
  virtual void CopyFrom(TZorBaseSockServerProvider* listener) = 0;

  // Not owned. Set before listening (the HTTP server's SetParams does it).
  TZorCryptPlugin* CryptPlugin = nullptr;
  TZorTimeoutsOfAPI* TimeoutsOfAPI = nullptr;

 protected:
  TZorCritSec lock_;
  // The plug-in's own per-connection word.
  uintptr_t plugin_connection_id_ = 0;
};

}  // namespace zor
