#include "zor/conn/connection_provider.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "zor/conn/conn_log.h"

namespace zor {

namespace {

// Takes the provider's lock for a scope.
class Locked {
 public:
  explicit Locked(TZorConnectionProvider* p) : p_(p) { p_->Enter(); }
  ~Locked() { p_->Leave(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  TZorConnectionProvider* p_;
};

}  // namespace

// The lock is abstract: the constructor and the destructor, which run before
// and after the derived part that implements it, use the targets directly
// (nothing else can reach the provider then). No target can be set before the
// constructor has run, so its creation trigger has nothing to call.
TZorConnectionProvider::TZorConnectionProvider() = default;

TZorConnectionProvider::~TZorConnectionProvider() {
  try {
    if (!destroyed_fired_) {
      destroyed_fired_ = true;
      TZorProviderEvent call;
      if (callables_) call = std::exchange(callables_->connection.OnProviderDestroyed, nullptr);
      const TZorTriggerCodes* codes = codes_.load(std::memory_order_acquire);
      if (call) {
        call();
      } else if (codes && codes->OnProviderDestroyed) {
        codes->OnProviderDestroyed(object_.load(std::memory_order_acquire));
      }
    }
  } catch (const std::exception& e) {
    LogConnException("TZorConnectionProvider.Destroy", e);
  } catch (...) {
    LogConnUnknown("TZorConnectionProvider.Destroy");
  }
}

// Changes are made under the lock (or before the provider's thread runs),
// one at a time, so plain stores carry the state. The targets themselves are
// stored with release between the two: a reader that sees a new target sees
// the change begun as well.
void TZorConnectionProvider::BeginTargetsChange() {
  const uint16_t state = targets_seq_.load(std::memory_order_relaxed);
  targets_seq_.store(static_cast<uint16_t>(state | kTargetsChanging), std::memory_order_relaxed);
}

void TZorConnectionProvider::EndTargetsChange(bool callables) {
  const uint16_t state = targets_seq_.load(std::memory_order_relaxed);
  const auto count = static_cast<uint16_t>(((state & kChangeCount) + 2) & kChangeCount);
  targets_seq_.store(static_cast<uint16_t>(count | (callables ? kCallablesSet : 0)),
                     std::memory_order_release);
}

bool TZorConnectionProvider::ReadCodeTargets(const TZorTriggerCodes*& codes, void*& object) const {
  const uint16_t before = targets_seq_.load(std::memory_order_acquire);
  if ((before & (kTargetsChanging | kCallablesSet)) != 0) return false;
  // Acquired: a new target read here shows the change under way to the
  // last look.
  codes = codes_.load(std::memory_order_acquire);
  object = object_.load(std::memory_order_acquire);
  return targets_seq_.load(std::memory_order_relaxed) == before;
}

TZorConnectionProvider::Callables& TZorConnectionProvider::MakeCallables() {
  if (!callables_) {
    auto made = std::make_unique<Callables>();
    BeginTargetsChange();
    callables_ = std::move(made);
    EndTargetsChange(true);
  }
  return *callables_;
}

TZorConnectionTriggers& TZorConnectionProvider::Triggers() { return MakeCallables().connection; }
TZorServerTriggers& TZorConnectionProvider::ServerTriggers() { return MakeCallables().server; }

void TZorConnectionProvider::SetTargets(const TZorTriggerCodes* codes, void* object) {
  // Callables dropped under the lock are freed outside it.
  std::unique_ptr<Callables> dropped;
  Locked lock(this);
  BeginTargetsChange();
  codes_.store(codes, std::memory_order_release);
  object_.store(object, std::memory_order_release);
  dropped = std::move(callables_);
  EndTargetsChange(false);
}

void TZorConnectionProvider::SetTargets(TZorConnectionTriggers triggers) {
  Locked lock(this);
  std::swap(MakeCallables().connection, triggers);
}

void TZorServerProvider::SetServerTargets(TZorServerTriggers triggers) {
  Locked lock(this);
  std::swap(MakeCallables().server, triggers);
}

// The target is taken as it stands and called outside the lock: the
// component may replace or clear the targets (releasing its provider, from
// its own thread or another) while a trigger fires. A code and its object are
// plain words, read together without the lock (a change under way sends the
// reader to the lock); a callable is copied under the lock, so that it lives
// through its call. Every request fires several triggers, and the lock was
// most of what each cost.
template <class R, class Group, class F, class Code, class... A>
R TZorConnectionProvider::FireTarget(Group Callables::*group, F Group::*callable,
                                     Code TZorTriggerCodes::*code, A&&... args) {
  const TZorTriggerCodes* codes = nullptr;
  void* object = nullptr;
  if (ReadCodeTargets(codes, object)) {
    const Code c = codes != nullptr ? codes->*code : nullptr;
    if (c) return c(object, std::forward<A>(args)...);
    return R();
  }
  F call;
  Code c = nullptr;
  {
    Locked lock(this);
    codes = codes_.load(std::memory_order_relaxed);
    if (callables_ && ((*callables_).*group).*callable) {
      call = ((*callables_).*group).*callable;
    } else if (codes) {
      c = codes->*code;
      object = object_.load(std::memory_order_relaxed);
    }
  }
  if (call) return call(std::forward<A>(args)...);
  if (c) return c(object, std::forward<A>(args)...);
  return R();
}

#define ZOR_FIRE(name) \
  FireTarget<void>(&Callables::connection, &TZorConnectionTriggers::name, &TZorTriggerCodes::name)
#define ZOR_FIRE_SERVER(name) \
  FireTarget<void>(&Callables::server, &TZorServerTriggers::name, &TZorTriggerCodes::name)

void TZorConnectionProvider::Error(const std::string& message) {
  FireTarget<void>(&Callables::connection, &TZorConnectionTriggers::OnError,
                   &TZorTriggerCodes::OnError, message);
  // A failure the caller must see is never dropped, target or not.
  throw EZorConnection(message);
}

void TZorConnectionProvider::TriggerReadyToRelease() { ZOR_FIRE(OnReadyToRelease); }
void TZorConnectionProvider::TriggerCreate() { ZOR_FIRE(OnCreate); }
void TZorConnectionProvider::TriggerProviderDestroyed() {
  // One shot: the component frees itself here, so a derived destructor that
  // fires it early must not have the base destructor fire it again.
  TZorProviderEvent call;
  TZorTriggerCode c = nullptr;
  void* object = nullptr;
  {
    Locked lock(this);
    if (destroyed_fired_) return;
    destroyed_fired_ = true;
    if (callables_) call = std::exchange(callables_->connection.OnProviderDestroyed, nullptr);
    const TZorTriggerCodes* codes = codes_.load(std::memory_order_relaxed);
    if (!call && codes) {
      c = codes->OnProviderDestroyed;
      object = object_.load(std::memory_order_relaxed);
    }
  }
  if (call) {
    call();
  } else if (c) {
    c(object);
  }
}
void TZorConnectionProvider::TriggerConnecting() { ZOR_FIRE(OnConnecting); }
void TZorConnectionProvider::TriggerConnect() { ZOR_FIRE(OnConnect); }
void TZorConnectionProvider::TriggerDisconnecting() { ZOR_FIRE(OnDisconnecting); }
void TZorConnectionProvider::TriggerDisconnect() { ZOR_FIRE(OnDisconnect); }
void TZorConnectionProvider::TriggerDataSent() { ZOR_FIRE(OnDataSent); }
void TZorConnectionProvider::TriggerDataOut() { ZOR_FIRE(OnDataOut); }
void TZorConnectionProvider::TriggerDataIn() { ZOR_FIRE(OnDataIn); }
void TZorConnectionProvider::TriggerLastWrite() { ZOR_FIRE(OnLastWrite); }
void TZorConnectionProvider::TriggerDataReceived() { ZOR_FIRE(OnDataReceived); }
void TZorConnectionProvider::TriggerDataLost() { ZOR_FIRE(OnDataLost); }
void TZorConnectionProvider::FireInvalidRequestTarget() { ZOR_FIRE(OnInvalidRequest); }

void TZorConnectionProvider::TriggerException(const std::exception& E) {
  FireTarget<void>(&Callables::connection, &TZorConnectionTriggers::OnException,
                   &TZorTriggerCodes::OnException, E);
}

void TZorConnectionProvider::SetLost(bool value) {
  Enter();
  lost_.store(value, std::memory_order_release);
  Leave();
}
void TZorConnectionProvider::SetClosed(bool value) {
  Enter();
  closed_.store(value, std::memory_order_release);
  Leave();
}
void TZorConnectionProvider::SetSilent(bool value) {
  Enter();
  silent_.store(value, std::memory_order_release);
  Leave();
}

TZorConnectionProvider* TZorServerProvider::TriggerNewProvider() {
  return FireTarget<TZorConnectionProvider*>(&Callables::server, &TZorServerTriggers::OnNewProvider,
                                             &TZorTriggerCodes::OnNewProvider);
}
void TZorServerProvider::TriggerConnectionAccepting() { ZOR_FIRE_SERVER(OnConnectionAccepting); }
void TZorServerProvider::TriggerConnectionAccepted() { ZOR_FIRE_SERVER(OnConnectionAccepted); }
void TZorServerProvider::TriggerConnectionLost() { ZOR_FIRE_SERVER(OnConnectionLost); }
void TZorServerProvider::TriggerListenStart() { ZOR_FIRE_SERVER(OnListenStart); }
void TZorServerProvider::TriggerListenStop() { ZOR_FIRE_SERVER(OnListenStop); }
void TZorServerProvider::TriggerListenError(const std::exception& E) {
  FireTarget<void>(&Callables::server, &TZorServerTriggers::OnListenError,
                   &TZorTriggerCodes::OnListenError, E);
}
void TZorServerProvider::TriggerListenLost() { ZOR_FIRE_SERVER(OnListenLost); }

#undef ZOR_FIRE
#undef ZOR_FIRE_SERVER

TZorBasicServerProvider::TZorBasicServerProvider() = default;

void TZorBasicServerProvider::Release() { delete this; }

}  // namespace zor
