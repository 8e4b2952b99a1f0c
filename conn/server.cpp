/*
 * Answers a listener's provider: makes a copy for each new connection, counts the copy in and out,
 * and starts, stops and restarts the listening. The provider reaches an object through a table of
 * codes; each code leads to a Trigger method, which updates flags and counts and, where a handler
 * exists, runs it through a Fire method inside an event scope. What a handler asks for in that
 * scope is mostly just noted in flags, which TriggerReadyToRelease acts on once the scope has
 * ended. Calls that can run handlers may free the object, so the results of InEvent and Unhold
 * decide whether it may still be touched.
 */
#include "zor/conn/server.h"

#include <algorithm>
#include <mutex>
#include <typeinfo>

#include "zor/conn/conn_log.h"
#include "zor/threads/timers.h"

namespace zor {
namespace {

// The connection counters. The lock itself outlives the module so that a
// late connection can still ask; "open" stands for the lock's existence.
struct Counters {
  std::mutex lock;
  bool open = true;
  int total = 0;
  // Moves in step with total, so the lower limit refuses first: with limits of 100 in total and 50
  // for servers, the connection after the 50th gets the server message.
  int server = 0;
};

// Built on the first call, which C++ makes thread-safe. As open starts true, counting works before
// ConnectionModuleStart has run.
Counters& TheCounters() {
  static Counters counters;
  return counters;
}

}  // namespace

void ConnectionModuleStart() {
  Counters& c = TheCounters();
  std::lock_guard<std::mutex> guard(c.lock);
  c.open = true;
  c.total = 0;
  c.server = 0;
}

void ConnectionModuleStop(bool close_thread_pool) {
  // Done before the lock is taken, so connection threads that end meanwhile can still lock the
  // counters and count themselves out.
  if (close_thread_pool) CloseThreadPool();
  Counters& c = TheCounters();
  std::lock_guard<std::mutex> guard(c.lock);
  c.open = false;
}

namespace conn_counters {
int Total() {
  Counters& c = TheCounters();
  std::lock_guard<std::mutex> guard(c.lock);
  return c.total;
}
int Server() {
  Counters& c = TheCounters();
  std::lock_guard<std::mutex> guard(c.lock);
  return c.server;
}
}  // namespace conn_counters

bool TZorRestartJob::Run(TZorThread*) {
  if (server_) server_->RestartTimerFired();
  return true;
}

TZorServer::TZorServer(TZorComponent* owner) : TZorConnection(owner) {}

TZorServer::~TZorServer() {
  try {
    // The base's destructor can no longer reach the timer.
    CancelRestartTimer();
    // Done while this is still a TZorServer: once the base destructor runs, virtual calls no
    // longer reach this class's overrides.
    ReleaseProvider();
    // A copy whose provider went silently (its server freed without the
    // close events) is still counted; it is uncounted here, without events.
    Uncount();
  } catch (const std::exception& e) {
    LogConnException("TZorServer.Destroy", e);
  } catch (...) {
    LogConnUnknown("TZorServer.Destroy");
  }
}

// Relies on parent_ being a server, as TriggerNewProvider sets it. It is null for a listener, so
// callers test IsChild first.
TZorServer* TZorServer::ParentServer() { return static_cast<TZorServer*>(parent_); }

TZorServer::TRestarts& TZorServer::Restarts() {
  if (!restarts_) restarts_ = std::make_unique<TRestarts>();
  return *restarts_;
}

// RestartTimerFired tests the armed flag, so a restart that reaches its test after this call does
// nothing.
void TZorServer::CancelRestartTimer() {
  // Armed without a timer: a restart at once, or one handed to the
  // listener's thread.
  restart_timer_armed_ = false;
  if (!restarts_ || !restarts_->timer) return;
  TZorTimer::Stop(restarts_->timer);
  restarts_->timer = nullptr;
}

void TZorServer::SetMultiThreaded(bool value) {
  // A copy already has its provider when CopyFrom calls this; the IsChild test keeps that provider
  // from being released and just stores the value.
  if (value != multithreaded_ && !IsChild() && provider_) {
    if (Listening()) throw EZorConnection("Can not change MultiThreaded after Listen.");
    ReleaseProvider();
  }
  multithreaded_ = value;
}

void TZorServer::FillServerCodes(TZorTriggerCodes& c) {
  FillConnectionCodes(c);
  // Called without GuardServer, whose steps return nothing, because the new provider must go back
  // to the caller.
  c.OnNewProvider = [](void* o) {
    return static_cast<TZorServer*>(static_cast<TZorConnection*>(o))->TriggerNewProvider();
  };
  c.OnConnectionAccepting = [](void* o) {
    GuardServer(o, [](TZorServer* s) { s->TriggerConnectionAccepting(); });
  };
  c.OnConnectionAccepted = [](void* o) {
    GuardServer(o, [](TZorServer* s) { s->TriggerConnectionAccepted(); });
  };
  c.OnConnectionLost = [](void* o) {
    GuardServer(o, [](TZorServer* s) { s->TriggerConnectionLost(); });
  };
  c.OnListenStart = [](void* o) { GuardServer(o, [](TZorServer* s) { s->TriggerListenStart(); }); };
  c.OnListenStop = [](void* o) { GuardServer(o, [](TZorServer* s) { s->TriggerListenStop(); }); };
  c.OnListenError = [](void* o, const std::exception& E) {
    GuardServer(o, [&E](TZorServer* s) { s->TriggerListenError(E); });
  };
  c.OnListenLost = [](void* o) { GuardServer(o, [](TZorServer* s) { s->TriggerListenLost(); }); };
}

void TZorServer::SetTriggers() {
  TZorConnection::SetTriggers();
  auto* p = dynamic_cast<TZorServerProvider*>(provider_);
  if (!p) return;
  // One table serves every server: the codes hold no object but get it as an argument, and the
  // virtual Trigger methods pick the derived behaviour.
  static const TZorTriggerCodes codes = [] {
    TZorTriggerCodes c;
    FillServerCodes(c);
    return c;
  }();
  p->SetTargets(&codes, TriggerObject());
}

void TZorServer::ClearTriggers() {
  // Drops the server targets too.
  TZorConnection::ClearTriggers();
}

void TZorServer::CopyFrom(TZorServer& other) {
  ServerAddr = other.ServerAddr;
  ServerPort = other.ServerPort;
  SetMultiThreaded(other.MultiThreaded());
  if (other.timeout_) SetTimeout(*other.timeout_);
  // The events: a copy of the same class shares its listener's table;
  // between classes they are copied one by one.
  if (typeid(*this) == typeid(other)) {
    // Costs one pointer and a count. Setting an event on the copy later gives it a table of its
    // own, so the listener's handlers stay as they are.
    events_ = other.events_;
    return;
  }
  // An unset event makes no table on a copy that has none, as TZorEventRef skips an empty handler
  // there; the first set one makes it.
  OnConnecting() = other.OnConnecting();
  OnDisconnecting() = other.OnDisconnecting();
  OnConnect() = other.OnConnect();
  OnDisconnect() = other.OnDisconnect();
  OnClientConnect() = other.OnClientConnect();
  OnClientDisconnect() = other.OnClientDisconnect();
  OnListenStart() = other.OnListenStart();
  OnListenStop() = other.OnListenStop();
  OnException() = other.OnException();
  OnDataOut() = other.OnDataOut();
  OnDataIn() = other.OnDataIn();
  OnDataSent() = other.OnDataSent();
  OnDataReceived() = other.OnDataReceived();
  OnReadyToSend() = other.OnReadyToSend();
}

TZorConnectionProvider* TZorServer::TriggerNewProvider() {
  TZorComponent* made = NewInstance(nullptr);
  auto* copy = dynamic_cast<TZorServer*>(made);
  if (!copy || typeid(*copy) != typeid(*this)) {
    // A class without its own virtual constructor would serve connections
    // with its base class's behaviour; refuse it instead.
    delete made;
    throw EZorConnection(std::string(ClassName()) + " can not make a copy of itself.");
  }
  // Set before the provider and the settings, because IsChild depends on it and CopyFrom reaches
  // SetMultiThreaded, which treats a copy differently.
  copy->parent_ = this;
  try {
    TZorConnectionProvider* provider = copy->CreateProvider();
    if (!provider) {
      // The caller refuses the connection; the copy must not outlive it.
      delete copy;
      return nullptr;
    }
    copy->CopyFrom(*this);
    copy->SetParams();
    return provider;
  } catch (...) {
    delete copy;
    throw;
  }
}

// ---- Counting ----

void TZorServer::TriggerConnectionAccepting() {
  Counters& c = TheCounters();
  std::lock_guard<std::mutex> guard(c.lock);
  if (!c.open) throw EClientLimitReached("Closing application.");
  // The new connection is not counted yet, hence >=: with a limit of 2 the third is refused when
  // total is 2, and a limit of 0 refuses all.
  if (c.total >= TotalConnectionLimit) throw EClientLimitReached("Total connection limit reached.");
  if (c.server >= ServerConnectionLimit)
    throw EClientLimitReached("Server connection limit reached.");
}

void TZorServer::TriggerConnectionAccepted() {
  if (counted_) return;
  {
    // The lock is held for this block only. The mutex is not recursive, so a handler that asks for
    // Total() under it would deadlock.
    Counters& c = TheCounters();
    std::lock_guard<std::mutex> guard(c.lock);
    // Tested again because the module may have stopped since TriggerConnectionAccepting. The throw
    // leaves counted_ false, so TriggerConnectionLost will then do nothing for this copy.
    if (!c.open) throw EClientLimitReached("Closing application.");
    ++c.server;
    ++c.total;
  }
  counted_ = true;
  StartTimeout();
  RestartTimeout(&TZorTimeout::AfterConnecting);
  TriggerClientConnect();
}

bool TZorServer::Uncount() {
  if (!counted_) return false;
  {
    Counters& c = TheCounters();
    std::lock_guard<std::mutex> guard(c.lock);
    // After a stop the counts stay, but counted_ is still cleared and true answered, so
    // OnClientDisconnect still follows.
    if (c.open) {
      --c.server;
      --c.total;
    }
  }
  counted_ = false;
  return true;
}

void TZorServer::TriggerConnectionLost() {
  if (!Uncount()) return;
  Hold();
  try {
    TriggerClientDisconnect();
  } catch (...) {
    // The handler may have let the object go. Unhold answers false then, and no member may be used
    // after it.
    if (Unhold()) StopTimeout();
    throw;
  }
  if (!Unhold()) return;
  StopTimeout();
}

void TZorServer::TriggerClientConnect() {
  if (client_connect_fired_) return;
  // Set before the handler runs, so a connect handler that throws is still paired with one
  // OnClientDisconnect.
  client_connect_fired_ = true;
  InEvent([this] { FireClientConnect(); });
}

void TZorServer::TriggerClientDisconnect() {
  if (!client_connect_fired_) return;
  client_connect_fired_ = false;
  InEvent([this] { FireClientDisconnect(); });
}

// ---- Listener events ----

void TZorServer::TriggerListenStart() {
  InEvent([this] { FireListenStart(); });
}

void TZorServer::TriggerListenStop() {
  InEvent([this] {
    // Makes Listening() answer false while the handler runs. It is reset on both ways out, or the
    // listener would keep looking closed after a handler threw.
    closing_ = true;
    try {
      FireListenStop();
    } catch (...) {
      closing_ = false;
      throw;
    }
    closing_ = false;
  });
}

void TZorServer::TriggerListenLost() {
  bool alive = InEvent([this] {
    closing_ = true;
    try {
      FireListenLost();
    } catch (...) {
      closing_ = false;
      throw;
    }
    closing_ = false;
  });
  if (!alive) return;
  // Only notes the wish; TriggerReadyToRelease starts the restart later. A release the handler
  // asked for wins.
  if (RestartRules().ListenLost && !release_requested_) restart_requested_ = true;
}

void TZorServer::TriggerListenError(const std::exception& E) {
  bool alive = InEvent([this, &E] {
    closing_ = true;
    try {
      FireListenError(E);
    } catch (...) {
      closing_ = false;
      throw;
    }
    closing_ = false;
  });
  if (!alive) return;
  // With the restart rule on, a restart is noted unless one is pending; otherwise a set handler
  // settles the error, and without one it is raised.
  if (RestartRules().ListenError) {
    if (!restart_requested_ && !release_requested_ && !restart_timer_armed_)
      restart_requested_ = true;
  } else if (!ListenErrorEvent()) {
    throw EZorConnection(E.what());
  }
}

void TZorServer::FireClientConnect() {
  if (OnClientConnect()) OnClientConnect().Get()(this);
}
void TZorServer::FireClientDisconnect() {
  if (OnClientDisconnect()) OnClientDisconnect().Get()(this);
}
void TZorServer::FireListenStart() {
  if (OnListenStart()) OnListenStart().Get()(this);
}
void TZorServer::FireListenStop() {
  if (OnListenStop()) OnListenStop().Get()(this);
}
void TZorServer::FireListenLost() {
  if (const TZorNotifyEvent& event = ListenLostEvent()) event(this);
}
void TZorServer::FireListenError(const std::exception& E) {
  if (const TZorErrorEvent& event = ListenErrorEvent()) event(this, E);
}
void TZorServer::FireRestart() {
  if (const TZorNotifyEvent& event = RestartEvent()) event(this);
}

// ---- Deferred actions ----

void TZorServer::TriggerReadyToRelease() {
  // Most reports come with nothing deferred (every piece of a download
  // brings one): that needs neither the event scope nor the hold.
  if (!release_requested_ && !restart_requested_ && !disconnect_requested_) return;
  if (InsideEvent()) return;  // the provider fires it again after the scope
  // A release or close below may free this object (its provider going);
  // the hold makes that wait until this operation is done with it.
  Hold();
  try {
    // Release goes before restart, and restart before a plain disconnect. Each flag is cleared
    // before its action, so a nested report does not repeat it.
    if (release_requested_) {
      StopTimeout();
      closing_ = false;
      release_requested_ = false;
      restart_requested_ = false;
      if (stop_listen_requested_) {
        stop_listen_requested_ = false;
        if (IsChild())
          StopListen();
        else
          Release();
      } else {
        if (disconnect_requested_) {
          disconnect_requested_ = false;
          Disconnect();
        }
        Release();
      }
    } else if (restart_requested_) {
      DisableTimeout();
      restart_requested_ = false;
      // A copy has no restart of its own: the request goes to its listener, with the listener's
      // Wait.
      TZorServer* target = IsChild() ? ParentServer() : this;
      if (stop_listen_requested_ || disconnect_requested_) {
        stop_listen_requested_ = false;
        disconnect_requested_ = false;
        target->StopListen();
        target->RestartAfter(target->RestartRules().Wait);
      } else {
        target->RestartAfter(target->RestartRules().Wait);
      }
    } else if (disconnect_requested_) {
      DisableTimeout();
      closing_ = false;
      disconnect_requested_ = false;
      if (stop_listen_requested_) {
        stop_listen_requested_ = false;
        StopListen();
      } else {
        Disconnect();
      }
    }
  } catch (...) {
    Unhold();
    throw;
  }
  Unhold();
}

// ---- Life cycle ----

void TZorServer::Listen(bool restarting) {
  if (InsideEvent()) {
    // The latest request wins: asking to listen drops a release noted earlier in the same event.
    release_requested_ = false;
    restart_requested_ = true;
    return;
  }
  if (IsChild()) {
    ParentServer()->Listen(restarting);
    return;
  }
  if (!provider_) CreateProvider();
  SetParams();
  auto* p = dynamic_cast<TZorServerProvider*>(provider_);
  if (!p) throw EZorConnection(std::string(ClassName()) + ": no server provider to listen with.");
  p->Listen(restarting);
}

void TZorServer::StopListen() {
  // When multithreaded, the disconnect goes to the provider at once, even inside an event; the
  // flags below are for the other case.
  if (provider_ && multithreaded_) {
    if (IsChild())
      ParentServer()->Disconnect();
    else
      provider_->Disconnect();
    return;
  }
  if (InsideEvent()) {
    if (IsChild()) {
      ParentServer()->Disconnect();
    } else {
      release_requested_ = false;
      closing_ = true;
      // With both flags set and no release or restart noted, TriggerReadyToRelease calls
      // StopListen again after the event, which then reaches the provider.
      disconnect_requested_ = true;
      stop_listen_requested_ = true;
    }
    return;
  }
  if (IsChild())
    ParentServer()->Disconnect();
  else if (provider_)
    provider_->Disconnect();
}

void TZorServer::RestartAfter(int32_t seconds) {
  if (InsideEvent()) {
    // The seconds are not kept; the deferred restart takes RestartRules().Wait.
    release_requested_ = false;
    restart_requested_ = true;
    return;
  }
  if (restart_timer_armed_) return;
  // Set before the immediate path too, as RestartTimerFired returns at once when it is false.
  restart_timer_armed_ = true;
  if (seconds <= 0) {
    RestartTimerFired();
    return;
  }
  TRestarts& restarts = Restarts();
  restarts.timer = new TZorTimer(multithreaded_);
  // Multiplied in 64 bits, as 2147484 seconds already overflow 32 signed bits in milliseconds.
  // From 4294968 seconds on, the result is capped at 4294967295 ms, about 49.7 days.
  const uint32_t ms = static_cast<uint32_t>(std::min<int64_t>(int64_t{seconds} * 1000, UINT32_MAX));
  TZorTimer::Enable(
      restarts.timer, ms, [this] { RestartTimerFired(); }, true, true);
}

void TZorServer::RestartTimerFired() {
  if (!InsideThread() && provider_ && provider_->VirtualThread()) {
    auto* job = new TZorRestartJob(this);
    // Once posted, the job frees itself through Kill. If it is not taken, it is deleted here and
    // the restart runs on this thread.
    if (PostJob(job, false)) return;
    delete job;
  }
  if (!restart_timer_armed_) return;
  restart_timer_armed_ = false;
  // Cleared before DoRestart, which may arm a new timer, and so that CancelRestartTimer never
  // stops one that is gone.
  if (restarts_) restarts_->timer = nullptr;  // it destroyed itself when it fired
  try {
    DoRestart();
  } catch (const std::exception& e) {
    try {
      // A timer or job has no caller to catch this, so the error is reported; what the report
      // itself throws is dropped.
      TriggerException(e);
    } catch (...) {
    }
  } catch (...) {
  }
}

void TZorServer::DoRestart() {
  if (provider_ && provider_->GetState() == TZorProviderState::Listening) StopListen();
  if (provider_ && provider_->GetState() != TZorProviderState::Closed) {
    // At least 1 second: with a Wait of 0, RestartAfter would come straight back here and recurse
    // while the provider is still closing. A Wait of 5 stays 5.
    RestartAfter(RestartRules().Wait > 0 ? RestartRules().Wait : 1);
    return;
  }
  // False means the handler freed this object. If it asked for a release or restart instead, that
  // request takes the place of Listen.
  if (!InEvent([this] { FireRestart(); })) return;
  if (!release_requested_ && !restart_requested_) Listen(true);
}

bool TZorServer::Listening() {
  // A stop already asked for counts as not listening, even while the provider's state has yet to
  // change.
  if (!provider_ || IsChild() || closing_ || disconnect_requested_) return false;
  const TZorProviderState state = provider_->GetState();
  return state == TZorProviderState::Listening || state == TZorProviderState::Connected;
}

}  // namespace zor
