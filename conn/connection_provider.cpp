#include "conn/connection_provider.h"

#include "conn/conn_log.h"

namespace zor {

TZorConnectionProvider::TZorConnectionProvider() { TriggerCreate(); }

TZorConnectionProvider::~TZorConnectionProvider() {
  try {
    TZorConnectionProvider::TriggerProviderDestroyed();
  } catch (const std::exception& e) {
    LogConnException("TZorConnectionProvider.Destroy", e);
  } catch (...) {
    LogConnUnknown("TZorConnectionProvider.Destroy");
  }
}

void TZorConnectionProvider::Error(const std::string& message) {
  if (Triggers.OnError) Triggers.OnError(message);
  // A failure the caller must see is never dropped, target or not.
  throw EZorConnection(message);
}

// Copy the target before calling it: a target may clear the triggers (the
// component releasing its provider) while it runs.
#define ZOR_FIRE(target)  \
  do {                    \
    if (target) {         \
      auto call = target; \
      call();             \
    }                     \
  } while (0)

void TZorConnectionProvider::TriggerReadyToRelease() { ZOR_FIRE(Triggers.OnReadyToRelease); }
void TZorConnectionProvider::TriggerCreate() { ZOR_FIRE(Triggers.OnCreate); }
void TZorConnectionProvider::TriggerProviderDestroyed() { ZOR_FIRE(Triggers.OnProviderDestroyed); }
void TZorConnectionProvider::TriggerConnecting() { ZOR_FIRE(Triggers.OnConnecting); }
void TZorConnectionProvider::TriggerConnect() { ZOR_FIRE(Triggers.OnConnect); }
void TZorConnectionProvider::TriggerDisconnecting() { ZOR_FIRE(Triggers.OnDisconnecting); }
void TZorConnectionProvider::TriggerDisconnect() { ZOR_FIRE(Triggers.OnDisconnect); }
void TZorConnectionProvider::TriggerDataSent() { ZOR_FIRE(Triggers.OnDataSent); }
void TZorConnectionProvider::TriggerDataOut() { ZOR_FIRE(Triggers.OnDataOut); }
void TZorConnectionProvider::TriggerDataIn() { ZOR_FIRE(Triggers.OnDataIn); }
void TZorConnectionProvider::TriggerLastWrite() { ZOR_FIRE(Triggers.OnLastWrite); }
void TZorConnectionProvider::TriggerDataReceived() { ZOR_FIRE(Triggers.OnDataReceived); }
void TZorConnectionProvider::TriggerDataLost() { ZOR_FIRE(Triggers.OnDataLost); }

void TZorConnectionProvider::TriggerException(const std::exception& E) {
  if (Triggers.OnException) {
    auto call = Triggers.OnException;
    call(E);
  }
}

bool TZorConnectionProvider::Lost() {
  Enter();
  bool v = lost_;
  Leave();
  return v;
}
void TZorConnectionProvider::SetLost(bool value) {
  Enter();
  lost_ = value;
  Leave();
}
bool TZorConnectionProvider::Closed() {
  Enter();
  bool v = closed_;
  Leave();
  return v;
}
void TZorConnectionProvider::SetClosed(bool value) {
  Enter();
  closed_ = value;
  Leave();
}
bool TZorConnectionProvider::Silent() {
  Enter();
  bool v = silent_;
  Leave();
  return v;
}
void TZorConnectionProvider::SetSilent(bool value) {
  Enter();
  silent_ = value;
  Leave();
}

TZorConnectionProvider* TZorServerProvider::TriggerNewProvider() {
  if (!ServerTriggers.OnNewProvider) return nullptr;
  auto call = ServerTriggers.OnNewProvider;
  return call();
}
void TZorServerProvider::TriggerConnectionAccepting() {
  ZOR_FIRE(ServerTriggers.OnConnectionAccepting);
}
void TZorServerProvider::TriggerConnectionAccepted() {
  ZOR_FIRE(ServerTriggers.OnConnectionAccepted);
}
void TZorServerProvider::TriggerConnectionLost() { ZOR_FIRE(ServerTriggers.OnConnectionLost); }
void TZorServerProvider::TriggerListenStart() { ZOR_FIRE(ServerTriggers.OnListenStart); }
void TZorServerProvider::TriggerListenStop() { ZOR_FIRE(ServerTriggers.OnListenStop); }
void TZorServerProvider::TriggerListenError(const std::exception& E) {
  if (ServerTriggers.OnListenError) {
    auto call = ServerTriggers.OnListenError;
    call(E);
  }
}
void TZorServerProvider::TriggerListenLost() { ZOR_FIRE(ServerTriggers.OnListenLost); }

#undef ZOR_FIRE

TZorBasicServerProvider::TZorBasicServerProvider() = default;

void TZorBasicServerProvider::Release() { delete this; }

}  // namespace zor
