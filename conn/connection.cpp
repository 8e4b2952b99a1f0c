/*
 * Turns a provider's callbacks into events and decides when the connection object may be deleted.
 * SetTriggers hands the provider a shared code table and this object; a callback reaches the
 * matching virtual Trigger method, which updates flags, counters or the time-out around a Fire
 * step run in an event scope. Scopes and holds are counted by one gate, and a free asked for while
 * one is open waits for the last to close. The provider pointer can become null in the middle of
 * an event, so the operations test it before use.
 */
#include "zor/conn/connection.h"

#include "zor/conn/conn_log.h"
#include "zor/conn/server.h"
#include "zor/model/http_header.h"
#include "zor/threads/timers.h"

namespace zor {

bool TZorConEventJob::Run(TZorThread*) {
  if (event_) event_(connection_);
  return true;
}

TZorConnection::TZorConnection(TZorComponent* owner) : TZorComponent(owner) {}

TZorTimeoutsOfAPI& TZorConnection::TimeoutsOfAPI() {
  if (!timeouts_of_api_) timeouts_of_api_ = std::make_unique<TZorTimeoutsOfAPI>();
  return *timeouts_of_api_;
}

TZorTimeout& TZorConnection::Timeout() {
  if (!timeout_) {
    timeout_ = std::make_unique<TZorTimeout>(this);
    // timeout_started_ remembers a StartTimeout that found no object to start, so a time-out first
    // asked for in a later event still begins running.
    if (timeout_started_) timeout_->Start(multithreaded_);
  }
  return *timeout_;
}

void TZorConnection::StartTimeout() {
  timeout_started_ = true;
  if (timeout_) timeout_->Start(multithreaded_);
}

void TZorConnection::StopTimeout() {
  timeout_started_ = false;
  if (timeout_) timeout_->Stop();
}

TZorInfo& TZorConnection::Info() {
  if (!info_) info_ = std::make_unique<TZorInfo>();
  return *info_;
}

TZorConnection::~TZorConnection() {
  try {
    // Virtual calls made in a destructor stop at this class, so overrides in derived classes do
    // not run here.
    CancelRestartTimer();
    ReleaseProvider();
    timeout_.reset();
    info_.reset();
  } catch (const std::exception& e) {
    LogConnException("TZorConnection.Destroy", e);
  } catch (...) {
    LogConnUnknown("TZorConnection.Destroy");
  }
}

std::string TZorConnection::Version_SDK() { return "ZOR Server Framework 4.0 for Linux"; }

void TZorConnection::SetMultiThreaded(bool value) { multithreaded_ = value; }

// ---- Provider handling ----

void TZorConnection::ReleaseProvider() {
  if (!provider_) return;
  // The targets are cleared before the release so that the provider cannot call back into this
  // object, which may be in its destructor. Release() leaves them set, because there the callback
  // is what frees the object.
  ClearTriggers();
  TZorConnectionProvider* p = provider_;
  provider_ = nullptr;
  p->Release();
}

void TZorConnection::SetParams() {
  data_out_ = 0;
  data_in_ = 0;
  // TriggerDataSent tests this total, so after a reset OnDataSent stays quiet until data has gone
  // out again.
  total_data_out_ = 0;
  total_data_in_ = 0;
  if (provider_) {
    provider_->Addr = ServerAddr;
    provider_->Port = ServerPort;
    provider_->MultiThreaded = multithreaded_;
  }
}

// Every target holds this object for the whole trigger, overrides included:
// a free that happens inside (the provider destroyed in an event) waits until
// the trigger has returned to the provider.
void TZorConnection::FillConnectionCodes(TZorTriggerCodes& c) {
  c.OnError = [](void*, const std::string& message) { throw EZorConnection(message); };
  c.OnReadyToRelease = [](void* o) {
    Guard(o, [](TZorConnection* s) { s->TriggerReadyToRelease(); });
  };
  c.OnCreate = [](void*) {};
  c.OnProviderDestroyed = [](void* o) {
    static_cast<TZorConnection*>(o)->TriggerProviderDestroyed();
  };
  c.OnConnecting = [](void* o) { Guard(o, [](TZorConnection* s) { s->TriggerConnecting(); }); };
  c.OnConnect = [](void* o) { Guard(o, [](TZorConnection* s) { s->TriggerConnect(); }); };
  c.OnDisconnecting = [](void* o) {
    Guard(o, [](TZorConnection* s) { s->TriggerDisconnecting(); });
  };
  c.OnDisconnect = [](void* o) { Guard(o, [](TZorConnection* s) { s->TriggerDisconnect(); }); };
  c.OnDataSent = [](void* o) { Guard(o, [](TZorConnection* s) { s->TriggerDataSent(); }); };
  c.OnDataOut = [](void* o) { Guard(o, [](TZorConnection* s) { s->TriggerDataOut(); }); };
  c.OnDataIn = [](void* o) { Guard(o, [](TZorConnection* s) { s->TriggerDataIn(); }); };
  c.OnLastWrite = [](void* o) { Guard(o, [](TZorConnection* s) { s->TriggerLastWrite(); }); };
  c.OnDataReceived = [](void* o) { Guard(o, [](TZorConnection* s) { s->TriggerDataReceived(); }); };
  c.OnDataLost = [](void*) {};
  c.OnException = [](void* o, const std::exception& E) {
    Guard(o, [&E](TZorConnection* s) { s->TriggerException(E); });
  };
}

void TZorConnection::SetTriggers() {
  if (!provider_) return;
  // Built once and kept for the life of the program, since providers keep only a pointer to it.
  // One table also serves derived classes: the codes call virtual triggers on the object passed
  // beside it.
  static const TZorTriggerCodes codes = [] {
    TZorTriggerCodes c;
    FillConnectionCodes(c);
    return c;
  }();
  provider_->SetTargets(&codes, TriggerObject());
}

void TZorConnection::ClearTriggers() {
  if (provider_) provider_->SetTargets(nullptr, nullptr);
}

// ---- Triggers ----

void TZorConnection::TriggerProviderDestroyed() {
  StopTimeout();
  // Cleared before FreeSelf, so that the destructor finds no provider to release a second time.
  // FreeSelf comes last because it may delete this object.
  provider_ = nullptr;
  FreeSelf();
}

void TZorConnection::TriggerConnecting() {
  // The flag lets the event fire once until TriggerDisconnecting clears it, which in turn fires
  // only if connecting did. connected_fired_ pairs connect and disconnect the same way.
  if (connecting_fired_) return;
  connecting_fired_ = true;
  // False means the end of the scope deleted this object, so touching the time-out after it would
  // use freed memory.
  if (!InEvent([this] { FireConnecting(); })) return;
  RestartTimeout(&TZorTimeout::AfterConnecting);
}

void TZorConnection::TriggerConnect() {
  if (connected_fired_) return;
  connected_fired_ = true;
  if (!InEvent([this] { FireConnect(); })) return;
  RestartTimeout(&TZorTimeout::AfterConnect);
}

void TZorConnection::TriggerDisconnecting() {
  if (!connecting_fired_) return;
  connecting_fired_ = false;
  InEvent([this] { FireDisconnecting(); });
}

void TZorConnection::TriggerDisconnect() {
  if (!connected_fired_) return;
  connected_fired_ = false;
  // The scope is written out instead of using InEvent because closing_ must be reset before
  // LeaveEvent, which may delete this object. While the handler runs, Closing() answers true.
  EnterEvent();
  closing_ = true;
  try {
    FireDisconnect();
  } catch (...) {
    closing_ = false;
    LeaveEvent();
    throw;
  }
  closing_ = false;
  LeaveEvent();
}

void TZorConnection::TriggerDataOut() {
  // Restarted ahead of the event, so nothing here touches the object after a scope that may have
  // freed it.
  RestartTimeout(&TZorTimeout::AfterDataOut);
  InEvent([this] {
    // The count covers one batch and the total adds them up: batches of 100 and 50 bytes leave
    // data_out_ at 50 and total_data_out_ at 150.
    data_out_ = provider_ ? provider_->DataOutCount : 0;
    total_data_out_ += data_out_;
    FireDataOut();
  });
}

void TZorConnection::TriggerDataIn() {
  RestartTimeout(&TZorTimeout::AfterDataIn);
  InEvent([this] {
    data_in_ = provider_ ? provider_->DataInCount : 0;
    total_data_in_ += data_in_;
    FireDataIn();
  });
}

void TZorConnection::TriggerLastWrite() {
  InEvent([this] { FireLastWrite(); });
}

void TZorConnection::TriggerDataSent() {
  if (total_data_out_ > 0) RestartTimeout(&TZorTimeout::AfterDataSent);
  InEvent([this] {
    if (total_data_out_ > 0) FireDataSent();
    // Asked after the sent handler has run, so a Release made in that handler suppresses
    // OnReadyToSend.
    if (!Closing()) FireReadyToSend();
  });
}

void TZorConnection::TriggerDataReceived() {
  InEvent([this] { FireDataReceived(); });
}

void TZorConnection::TriggerException(const std::exception& E) {
  InEvent([this, &E] { FireException(E); });
}

void TZorConnection::FireConnecting() {
  if (OnConnecting()) OnConnecting().Get()(this);
}
void TZorConnection::FireConnect() {
  if (OnConnect()) OnConnect().Get()(this);
}
void TZorConnection::FireDisconnecting() {
  if (OnDisconnecting()) OnDisconnecting().Get()(this);
}
void TZorConnection::FireDisconnect() {
  if (OnDisconnect()) OnDisconnect().Get()(this);
}
void TZorConnection::FireDataOut() {
  if (OnDataOut()) OnDataOut().Get()(this);
}
void TZorConnection::FireDataIn() {
  if (OnDataIn()) OnDataIn().Get()(this);
}
void TZorConnection::FireDataSent() {
  if (OnDataSent()) OnDataSent().Get()(this);
}
void TZorConnection::FireReadyToSend() {
  if (OnReadyToSend()) OnReadyToSend().Get()(this);
}
void TZorConnection::FireDataReceived() {
  if (OnDataReceived()) OnDataReceived().Get()(this);
}
void TZorConnection::FireException(const std::exception& E) {
  if (OnException()) OnException().Get()(this, E);
}

// ---- Event scopes ----

void TZorConnection::EnterEvent() {
  ++event_depth_;
  gate_.Enter();
}

bool TZorConnection::LeaveEvent() {
  // An unmatched call must not reach the gate, where it would use up a count that belongs to a
  // hold.
  if (event_depth_ <= 0) return true;
  --event_depth_;
  return EndScope();
}

void TZorConnection::Hold() { gate_.Enter(); }

bool TZorConnection::Unhold() {
  if (!gate_.InCall()) return true;
  return EndScope();
}

bool TZorConnection::EndScope() {
  // A trigger held by Guard counts 1 and its event scope makes it 2. Leaving the scope brings it
  // back to 1 and the object lives on; Unhold reaches 0 and deletes it if a free was asked for
  // meanwhile.
  if (gate_.Leave() != ReleaseGate::Exit::kFree) return true;
  delete this;
  return false;
}

void TZorConnection::FreeSelf() {
  // A free asked for while a scope or hold is open (on this thread or, for
  // a release from elsewhere, on the connection's) waits for its end.
  if (gate_.Release()) delete this;
}

bool TZorConnection::InsideEvent() { return event_depth_ > 0 && InsideThread(); }

// ---- Handler-facing operations ----

void TZorConnection::InternalDisconnect() {
  if (provider_) provider_->InternalDisconnect();
}

void TZorConnection::Check() {
  if (provider_) provider_->Check();
}

void TZorConnection::Disconnect() {
  CancelRestartTimer();
  if (provider_ && multithreaded_) {
    provider_->Disconnect();
    return;
  }
  if (InsideEvent()) {
    // The later request wins: a Disconnect after a Release in the same event replaces it.
    // Closing() answers true from here on, before the transport is closed.
    release_requested_ = false;
    closing_ = true;
    disconnect_requested_ = true;
    return;
  }
  if (provider_) provider_->Disconnect();
}

void TZorConnection::Release() {
  if (InsideEvent()) {
    release_requested_ = true;
    return;
  }
  if (provider_) {
    // Kept in a local because p->Release() may delete this object through
    // TriggerProviderDestroyed; no member may be touched after that call.
    TZorConnectionProvider* p = provider_;
    provider_ = nullptr;
    p->Release();  // this object goes in TriggerProviderDestroyed
    return;
  }
  FreeSelf();
}

bool TZorConnection::Closing() {
  // A missing provider counts as closing, and testing it here also keeps GetState from being
  // called on null.
  if (release_requested_ || closing_ || disconnect_requested_ || !provider_) return true;
  const TZorProviderState state = provider_->GetState();
  return state == TZorProviderState::Closed || state == TZorProviderState::Closing;
}

std::string TZorConnection::PeerAddr() { return provider_ ? provider_->GetPeerAddr() : ""; }
std::string TZorConnection::PeerPort() { return provider_ ? provider_->GetPeerPort() : ""; }
std::string TZorConnection::LocalAddr() {
  return provider_ ? provider_->GetLocalAddr() : ServerAddr;
}
std::string TZorConnection::LocalPort() {
  return provider_ ? provider_->GetLocalPort() : ServerPort;
}

int TZorConnection::TotalConnectionCount() { return conn_counters::Total(); }
int TZorConnection::ServerConnectionCount() { return conn_counters::Server(); }

bool TZorConnection::PostJob(TZorJob* job, bool high_priority) {
  if (!job) return false;
  if (provider_) return provider_->PostJob(job, high_priority);
  // With no provider there is no connection thread to queue on, so a multithreaded connection
  // refuses and the caller keeps the job.
  if (multithreaded_) return false;
  // Runs on the caller's thread with no TZorThread. A job whose Run answers false is not killed
  // here.
  if (job->Run(nullptr)) job->Kill();
  return true;
}

bool TZorConnection::PostEvent(TZorNotifyEvent event) {
  auto* job = new TZorConEventJob(this, std::move(event));
  if (PostJob(job, false)) return true;
  // A refused job still belongs to this method, so it is freed here.
  delete job;
  return false;
}

bool TZorConnection::SyncStored(std::function<void()> call) {
  if (!provider_) return false;
  // SyncEvent returns only once the call has run (or will not run), so the
  // object it runs the routine with may be the call in this frame.
  return provider_->SyncEvent(&TZorConnection::RunStoredSync, &call);
}

void TZorConnection::RunStoredSync(void* call) {
  const auto* stored = static_cast<const std::function<void()>*>(call);
  if (*stored) (*stored)();
}

bool TZorConnection::InsideMainThread() {
  // Answers true for any caller when not multithreaded, without looking at the thread, so Sync
  // then calls its event directly.
  if (!multithreaded_) return true;
  if (provider_) return provider_->InsideMainThread();
  return ::zor::InsideMainThread();
}

bool TZorConnection::InsideThread() {
  if (provider_) return provider_->InsideThread();
  return !multithreaded_;
}

std::string TZorConnection::Read() {
  if (!provider_) return {};
  std::string s = provider_->Read();
  // An empty read leaves the time-out alone, so polling without incoming data does not keep an
  // idle connection alive.
  if (!s.empty()) RestartTimeout(&TZorTimeout::AfterDataReceived);
  return s;
}

std::string TZorConnection::ReadEx() {
  if (!provider_) return {};
  std::string s = provider_->ReadEx();
  if (!s.empty()) RestartTimeout(&TZorTimeout::AfterDataReceived);
  return s;
}

void TZorConnection::Write(const std::string& text) {
  if (!provider_) return;
  // Restarted before the write, so that a restart made by a trigger during the write is not
  // overwritten afterwards.
  RestartTimeout(&TZorTimeout::AfterDataSend);
  provider_->Write(text, true);
}

void TZorConnection::WriteEx(const std::string& bytes) {
  if (!provider_) return;
  RestartTimeout(&TZorTimeout::AfterDataSend);
  provider_->WriteEx(bytes, true);
}

}  // namespace zor
