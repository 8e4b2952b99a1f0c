#include "conn/connection_provider.h"

#include <utility>

#include "conn/conn_log.h"

namespace zor {

// The lock is abstract: the constructor and the destructor, which run before
// and after the derived part that implements it, call their targets directly
// (nothing else can reach the provider then).
TZorConnectionProvider::TZorConnectionProvider() {
  if (Triggers.OnCreate) Triggers.OnCreate();
}

TZorConnectionProvider::~TZorConnectionProvider() {
  try {
    auto call = std::exchange(Triggers.OnProviderDestroyed, nullptr);
    if (call) call();
  } catch (const std::exception& e) {
    LogConnException("TZorConnectionProvider.Destroy", e);
  } catch (...) {
    LogConnUnknown("TZorConnectionProvider.Destroy");
  }
}

void TZorConnectionProvider::Error(const std::string& message) {
  if (auto call = Target(Triggers.OnError)) call(message);
  // A failure the caller must see is never dropped, target or not.
  throw EZorConnection(message);
}

// The target is copied under the lock and called outside it: the component
// may clear the triggers (releasing its provider, from its own thread or
// another) while a trigger fires.
#define ZOR_FIRE(target)              \
  do {                                \
    if (auto call = Target(target)) { \
      call();                         \
    }                                 \
  } while (0)

void TZorConnectionProvider::TriggerReadyToRelease() { ZOR_FIRE(Triggers.OnReadyToRelease); }
void TZorConnectionProvider::TriggerCreate() { ZOR_FIRE(Triggers.OnCreate); }
void TZorConnectionProvider::SetTargets(TZorConnectionTriggers triggers) {
  Enter();
  Triggers = std::move(triggers);
  Leave();
}
void TZorServerProvider::SetServerTargets(TZorServerTriggers triggers) {
  Enter();
  ServerTriggers = std::move(triggers);
  Leave();
}
void TZorConnectionProvider::TriggerProviderDestroyed() {
  // One shot: the component frees itself here, so a derived destructor that
  // fires it early must not have the base destructor fire it again.
  Enter();
  auto call = std::exchange(Triggers.OnProviderDestroyed, nullptr);
  Leave();
  if (call) call();
}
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
  if (auto call = Target(Triggers.OnException)) call(E);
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
  auto call = Target(ServerTriggers.OnNewProvider);
  return call ? call() : nullptr;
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
  if (auto call = Target(ServerTriggers.OnListenError)) call(E);
}
void TZorServerProvider::TriggerListenLost() { ZOR_FIRE(ServerTriggers.OnListenLost); }

#undef ZOR_FIRE

TZorBasicServerProvider::TZorBasicServerProvider() = default;

void TZorBasicServerProvider::Release() { delete this; }

}  // namespace zor
