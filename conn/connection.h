// The connection component: settings, events, the provider's triggers turned
// into events, the event scopes that decide when a connection object may be
// freed, and the operations handlers call (Read, Write, Disconnect, PostJob,
// PostEvent, Sync).
//
// Two kinds of objects of one server class exist: the listening component
// the program creates (owned by its owner, e.g. the window), and one copy per
// accepted connection, made by the listener (TZorServer::TriggerNewProvider).
// Every event of an accepted connection is fired on its copy, so a handler's
// Sender is the copy. A copy has no owner: it frees itself when its provider
// is destroyed, at once or, when that happens inside one of its events, when
// the last event scope ends (FreeOnLeave).
//
// Events: TZorNotifyEvent is a callable taking Sender; an empty one is "not
// set". It is a std::function, so a handler may be a lambda or a method bound
// with ZorMethod<&Class::Method>(object); either that captures no more than
// two pointers is stored inline. The events live in one table shared by a
// listener and its copies until one of them sets an event (event_table.h):
// obj.OnConnect() = handler sets one, obj.OnConnect() reads as the event.
//
// Threads: not multithreaded, every trigger, event and job of every
// connection runs on the main thread. Multithreaded, each connection's
// triggers run as jobs of its own virtual thread, one at a time. The event
// depth, the request flags and FreeOnLeave are touched only on the
// connection's own thread; so is every operation here unless its comment says
// "any thread".
//
// Errors: handler exceptions leave the trigger into the provider, which hands
// them to TriggerException (OnException). Refusals are EZorConnection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "zor/conn/connection_provider.h"
#include "zor/conn/event_table.h"
#include "zor/conn/shared_text.h"
#include "zor/conn/timeouts.h"
#include "zor/platform/clock.h"
#include "zor/platform/component.h"
#include "zor/platform/release_gate.h"
#include "zor/threads/thread_pool.h"

namespace zor {

class TZorConnection;
class TZorInfo;
class TZorTimer;

using TZorNotifyEvent = std::function<void(TZorConnection* Sender)>;
using TZorErrorEvent = std::function<void(TZorConnection* Sender, const std::exception& E)>;

// The events of a connection, in the table a listener shares with its
// per-connection copies (zor/conn/event_table.h).
struct TZorConnectionEvents : TZorEventLevel<TZorConnectionEvents, TZorEventTableHead> {
  TZorNotifyEvent OnConnecting;
  TZorNotifyEvent OnDisconnecting;
  TZorNotifyEvent OnConnect;
  TZorNotifyEvent OnDisconnect;
  TZorErrorEvent OnException;
  TZorNotifyEvent OnDataOut;
  TZorNotifyEvent OnDataIn;
  TZorNotifyEvent OnDataSent;
  TZorNotifyEvent OnDataReceived;
  TZorNotifyEvent OnReadyToSend;
};

// A method of object as an event: ZorMethod<&TForm1::DataReceived>(this).
// Stores one pointer, so copying the event never allocates.
template <auto Method, class C>
TZorNotifyEvent ZorMethod(C* object) {
  return [object](TZorConnection* Sender) { (object->*Method)(Sender); };
}
template <auto Method, class C>
TZorErrorEvent ZorErrorMethod(C* object) {
  return
      [object](TZorConnection* Sender, const std::exception& E) { (object->*Method)(Sender, E); };
}

// A job that calls an event with its connection (PostEvent). Run answers
// true, so the runner kills it; Kill frees it.
class TZorConEventJob : public TZorJob {
 public:
  TZorConEventJob(TZorConnection* connection, TZorNotifyEvent event)
      : connection_(connection), event_(std::move(event)) {}
  bool Run(TZorThread* thread) override;
  void Kill() override { delete this; }

 private:
  TZorConnection* connection_;
  TZorNotifyEvent event_;
};

class TZorConnection : public TZorComponent {
  ZOR_CLASS_NAME(TZorConnection)

 protected:
  // The flags come first: they fill the end of the component base, where a
  // word of their own would cost every connection 8 bytes.
  bool multithreaded_ = false;
  // ---- Where the connection stands ----
  // Counted in the connection limits (TZorServer).
  bool counted_ = false;
  bool connecting_fired_ = false;
  bool connected_fired_ = false;
  // The server's client-connect event was fired (TZorServer).
  bool client_connect_fired_ = false;
  // StartTimeout ran (and no StopTimeout since).
  bool timeout_started_ = false;
  bool restart_timer_armed_ = false;

  // ---- Actions a handler asked for, carried out when its event ends ----
  bool restart_requested_ = false;
  bool stop_listen_requested_ = false;
  bool release_requested_ = false;
  // Written on the listener's thread by its triggers and read by Listening()
  // on any thread (a setter refused while listening asks from the main one).
  std::atomic<bool> closing_{false};
  std::atomic<bool> disconnect_requested_{false};

 public:
  explicit TZorConnection(TZorComponent* owner = nullptr);
  // Stops a pending restart timer; frees Timeout, TimeoutsOfAPI and Info.
  // A provider still held is released (ReleaseProvider). Never throws.
  ~TZorConnection() override;

  // ---- Settings ----
  static std::string Version_SDK();
  bool MultiThreaded() const { return multithreaded_; }
  // Virtual: a server refuses the change while listening.
  virtual void SetMultiThreaded(bool value);
  // Made on first use (most connections never set a time-out); one made
  // after the connection was accepted starts at once.
  TZorTimeout& Timeout();
  void SetTimeout(const TZorTimeout& value) { Timeout().Assign(value); }
  // Made on first use too: a copy does not take its listener's.
  TZorTimeoutsOfAPI& TimeoutsOfAPI();
  void SetTimeoutsOfAPI(const TZorTimeoutsOfAPI& value) { TimeoutsOfAPI().Assign(value); }
  // The socket time-outs when made, else nullptr (every one 0).
  TZorTimeoutsOfAPI* TimeoutsOfAPIIfMade() const { return timeouts_of_api_.get(); }
  // Shared with the copies made of this component and their providers;
  // assigning one object's text leaves the others' as they are.
  TZorSharedText ServerAddr;
  TZorSharedText ServerPort;

  // ---- Events (Sender is the connection that fires them) ----
  // Held in the shared event table (see TZorConnectionEvents).
  auto OnConnecting() { return EventOf(&TZorConnectionEvents::OnConnecting); }
  auto OnDisconnecting() { return EventOf(&TZorConnectionEvents::OnDisconnecting); }
  auto OnConnect() { return EventOf(&TZorConnectionEvents::OnConnect); }
  auto OnDisconnect() { return EventOf(&TZorConnectionEvents::OnDisconnect); }
  auto OnException() { return EventOf(&TZorConnectionEvents::OnException); }
  auto OnDataOut() { return EventOf(&TZorConnectionEvents::OnDataOut); }
  auto OnDataIn() { return EventOf(&TZorConnectionEvents::OnDataIn); }
  auto OnDataSent() { return EventOf(&TZorConnectionEvents::OnDataSent); }
  auto OnDataReceived() { return EventOf(&TZorConnectionEvents::OnDataReceived); }
  auto OnReadyToSend() { return EventOf(&TZorConnectionEvents::OnReadyToSend); }
  // This object and other hold the same event table (diagnostics, tests).
  bool SharesEvents(const TZorConnection& other) const { return events_.Shares(other.events_); }

  // ---- State ----
  // Named values free for handlers; created with the object.
  // Made on first use: most connections never ask for it.
  TZorInfo& Info();
  TZorConnectionProvider* Provider() const { return provider_; }
  // The listening component this copy was made from; nullptr for a listener.
  TZorConnection* Parent() const { return parent_; }
  int64_t DataOut() const { return data_out_; }
  int64_t DataIn() const { return data_in_; }
  int64_t TotalDataOut() const { return total_data_out_; }
  int64_t TotalDataIn() const { return total_data_in_; }
  int EventDepth() const { return event_depth_; }
  bool Counted() const { return counted_; }

  // ---- Provider handling ----
  // Makes the provider when there is none, stores it (provider_), sets its
  // triggers (SetTriggers) and answers it.
  virtual TZorConnectionProvider* CreateProvider() = 0;
  // ClearTriggers, forget the provider, tell it to release itself. A derived
  // class that sets more targets calls this in its own destructor, while its
  // ClearTriggers override can still run.
  virtual void ReleaseProvider();
  // Counters to 0; hands ServerAddr, ServerPort and MultiThreaded to the
  // provider.
  virtual void SetParams();
  virtual void SetTriggers();
  virtual void ClearTriggers();

  // ---- Triggers (fired by the provider on the connection's thread) ----
  // Each wraps its Fire step in an event scope. The targets SetTriggers
  // gives the provider hold this object for the whole trigger (Guarded), so
  // an override may go on after the inherited trigger even when the provider
  // was destroyed inside the event: the object is freed when the trigger
  // returns to the provider. Called directly (not through the provider), a
  // trigger is not held.
  // Stop the time-out, forget the provider, free this object (deferred to the
  // end of the event scope when fired inside one on this thread).
  virtual void TriggerProviderDestroyed();
  // After each batch of triggers: carries out what was asked inside events.
  virtual void TriggerReadyToRelease() = 0;
  virtual void TriggerConnecting();
  virtual void TriggerConnect();
  virtual void TriggerDisconnecting();
  virtual void TriggerDisconnect();
  virtual void TriggerDataOut();
  virtual void TriggerDataIn();
  virtual void TriggerLastWrite();
  virtual void TriggerDataSent();
  virtual void TriggerDataReceived();
  virtual void TriggerException(const std::exception& E);

  // ---- Event scopes ----
  void EnterEvent();
  // Answers false when this ended the last scope with FreeOnLeave set: the
  // object is gone then, and the caller must not touch it again.
  bool LeaveEvent();
  // On the connection's own thread with an event scope open.
  bool InsideEvent();

  // ---- Handler-facing operations ----
  // Closes the transport now (the close triggers follow).
  virtual void InternalDisconnect();
  // Raises when the transport is not connected.
  virtual void Check();
  // Inside an event (not multithreaded) the close waits for the scope's end;
  // multithreaded it is posted to the connection's thread.
  virtual void Disconnect();
  // Inside an event: deferred to TriggerReadyToRelease. Otherwise releases
  // the provider (this object then goes with it) or frees this object.
  virtual void Release();
  // A release, close, stop or loss is asked for or under way, or there is no
  // usable transport.
  virtual bool Closing();
  virtual std::string PeerAddr();
  virtual std::string PeerPort();
  virtual std::string LocalAddr();
  virtual std::string LocalPort();
  // Counted connections of all kinds / of all servers. Any thread.
  static int TotalConnectionCount();
  static int ServerConnectionCount();

  // Queues job on the connection's thread (front with high_priority); see
  // TZorConnectionProvider::PostJob. Without a provider: multithreaded false
  // runs it at once. On false the caller keeps the job. Any thread.
  virtual bool PostJob(TZorJob* job, bool high_priority = false);
  // Posts a job that calls event(this); answers false (the job freed) when it
  // could not be posted. Any thread.
  virtual bool PostEvent(TZorNotifyEvent event);

  // The Sync family, as one template for every number and kind of arguments:
  // calls event(this, args...) on the main thread, at once when the caller is
  // there, else for the connection's virtual thread while the caller waits
  // (an exception of event is passed back to the caller).
  // Answers false for an event that is not set and when the caller is not on
  // the connection's thread. Args are passed through by reference.
  template <class Event, class... Args>
  bool Sync(const Event& event, Args&&... args) {
    if constexpr (std::is_constructible_v<bool, const Event&>) {
      if (!static_cast<bool>(event)) return false;
    }
    if (InsideMainThread()) {
      event(this, std::forward<Args>(args)...);
      return true;
    }
    if (!InsideThread()) return false;
    std::function<void()> call = [&] { event(this, std::forward<Args>(args)...); };
    return SyncStored(std::move(call));
  }

  virtual bool InsideMainThread();
  virtual bool InsideThread();

  // The provider's read (for HTTP the decoded body); restarts the time-out
  // with AfterDataReceived when something came. Empty without a provider.
  virtual std::string Read();
  virtual std::string ReadEx();
  // Restarts the time-out with AfterDataSend and sends now. Nothing without
  // a provider.
  virtual void Write(const std::string& text);
  virtual void WriteEx(const std::string& bytes);

 protected:
  // Fire steps: each calls the event of its name when set.
  virtual void FireConnecting();
  virtual void FireConnect();
  virtual void FireDisconnecting();
  virtual void FireDisconnect();
  virtual void FireDataOut();
  virtual void FireDataIn();
  virtual void FireLastWrite() {}
  virtual void FireDataSent();
  virtual void FireReadyToSend();
  virtual void FireDataReceived();
  virtual void FireException(const std::exception& E);

  // Runs step inside an event scope (also leaving it when step raises).
  // Answers false when the scope's end freed this object.
  template <class Step>
  bool InEvent(Step&& step) {
    EnterEvent();
    try {
      step();
    } catch (...) {
      LeaveEvent();
      throw;
    }
    return LeaveEvent();
  }

  // Keeps this object alive across a step that may free it (a release or
  // close carried out by TriggerReadyToRelease): a free asked for meanwhile
  // on this thread waits for Unhold, which answers false when it freed the
  // object. Unlike an event scope, a hold does not make InsideEvent true.
  void Hold();
  bool Unhold();
  // Frees this object now, or when the open event scopes and holds end.
  void FreeSelf();
  // Runs step under a hold (also when it raises); a derived class wraps the
  // trigger targets it adds to the provider this way (see SetTriggers).
  template <class Step>
  void Guarded(Step&& step) {
    Hold();
    try {
      step();
    } catch (...) {
      Unhold();
      throw;
    }
    Unhold();
  }

  // The codes SetTriggers gives the provider, for this class's table; a
  // derived class that adds triggers fills the base's codes first. Each code
  // is called with TriggerObject().
  static void FillConnectionCodes(TZorTriggerCodes& codes);
  void* TriggerObject() { return static_cast<TZorConnection*>(this); }
  // Runs step(connection) under a hold, for the object a code was called with.
  template <class Step>
  static void Guard(void* object, Step step) {
    auto* self = static_cast<TZorConnection*>(object);
    self->Guarded([self, &step] { step(self); });
  }

  // Runs call through the provider's SyncEvent, with the call as the
  // routine's object.
  bool SyncStored(std::function<void()> call);

  // The time-out's operations; nothing while no time-out was made, as one
  // with every setting 0 would do nothing either.
  void RestartTimeout(int32_t TZorTimeout::*setting) {
    if (timeout_) timeout_->Restart((*timeout_).*setting);
  }
  void StartTimeout();
  void StopTimeout();
  void DisableTimeout() {
    if (timeout_) timeout_->Disable();
  }

  // Frees the restart timer if one is pending (a server's; a plain
  // connection has none and only forgets the armed flag).
  virtual void CancelRestartTimer() { restart_timer_armed_ = false; }

  // One event of the table, as its accessor answers it.
  template <class Table, class Fn>
  TZorEventRef<Table, Fn> EventOf(Fn Table::*field) {
    return TZorEventRef<Table, Fn>(events_, field, &MakeEvents, this);
  }
  // A new, empty event table of this class's deepest level; a class that
  // adds events overrides it.
  virtual TZorEventTableHead* NewEvents() const { return new TZorConnectionEvents; }

  // ---- Links (not owned) ----
  TZorConnectionProvider* provider_ = nullptr;
  TZorConnection* parent_ = nullptr;

  // ---- Settings and parts, made on first use where most never need them ----
  // Every event that a copy takes from its listener, shared until one of
  // them sets an event (the On... accessors of each class level).
  TZorEventTablePtr events_;
  std::unique_ptr<TZorTimeoutsOfAPI> timeouts_of_api_;
  std::unique_ptr<TZorTimeout> timeout_;
  std::unique_ptr<TZorInfo> info_;

  // ---- Data counters ----
  int64_t data_out_ = 0;
  int64_t data_in_ = 0;
  int64_t total_data_out_ = 0;
  int64_t total_data_in_ = 0;

 private:
  static void RunStoredSync(void* call);
  static TZorEventTableHead* MakeEvents(const void* self) {
    return static_cast<const TZorConnection*>(self)->NewEvents();
  }
  bool EndScope();

  // ---- Event scopes ----
  // Open event scopes (InsideEvent); the gate counts them and the holds.
  int event_depth_ = 0;
  ReleaseGate gate_;
};
// Memory budget: one per connection (each accepted connection has its copy).
static_assert(sizeof(TZorConnection) <= 152, "TZorConnection grew: every connection pays for it");

}  // namespace zor
