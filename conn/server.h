// The server component: the listener's life cycle (Listen, StopListen,
// restart after a loss or an error), the per-connection copies, counting of
// accepted connections against process-wide limits, and the deferred actions
// handlers ask for inside events.
//
// The listening component is owned by the program (its owner); each accepted
// connection gets a copy of it (same class, no owner), made by
// TriggerNewProvider and freed with its provider (TZorConnection).
//
// Threads: the listener's triggers and restarts run on the listener's own
// thread (its virtual thread when multithreaded, the main thread otherwise);
// a restart timer firing elsewhere hands the restart over with a
// TZorRestartJob. The connection counters are the only state shared between
// connections; they are read and changed under their own lock, from any
// thread.
//
// Errors: EZorConnection for refusals ("Can not change MultiThreaded after
// Listen.", an unhandled listen error with its message); EClientLimitReached
// from TriggerConnectionAccepting ("Total connection limit reached.",
// "Server connection limit reached.", "Closing application.").
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

#include "zor/conn/connection.h"

namespace zor {

class TZorServer;

// Connection limits, read where they are used. Any thread.
inline std::atomic<int32_t> TotalConnectionLimit{32000};
inline std::atomic<int32_t> ServerConnectionLimit{32000};

// Process-wide connection counting. The module is started from the start; its
// stop (program end) refuses every new connection with "Closing
// application." and leaves the counts alone as connections close. Stop also
// closes the thread pool unless told not to. Start opens it again with the
// counts at 0 (for a program's restart and for tests). Any thread.
void ConnectionModuleStart();
void ConnectionModuleStop(bool close_thread_pool = true);

namespace conn_counters {
int Total();
int Server();
}  // namespace conn_counters

// Restart rules of a listener.
struct TZorRestartParam {
  void Assign(const TZorRestartParam& source) { *this = source; }
  // Restart after OnListenLost / after OnListenError.
  bool ListenLost = false;
  bool ListenError = false;
  // Seconds before listening again; 0 or below: at once when asked for, and 1
  // second when the old listener must close first.
  int32_t Wait = 0;
};

// Runs the restart-timer operation on the listener's own thread. Run answers
// true (so it is killed); Kill frees it.
class TZorRestartJob : public TZorJob {
 public:
  explicit TZorRestartJob(TZorServer* server) : server_(server) {}
  bool Run(TZorThread* thread) override;
  void Kill() override { delete this; }

 private:
  TZorServer* server_;
};

// The server's events that a copy takes from its listener (CopyFrom).
struct TZorServerEvents : TZorEventLevel<TZorServerEvents, TZorConnectionEvents> {
  TZorNotifyEvent OnClientConnect;
  TZorNotifyEvent OnClientDisconnect;
  TZorNotifyEvent OnListenStart;
  TZorNotifyEvent OnListenStop;
};

class TZorServer : public TZorConnection {
  ZOR_CLASS_NAME(TZorServer)

 public:
  explicit TZorServer(TZorComponent* owner = nullptr);
  // Releases the provider first. Never throws.
  ~TZorServer() override;

  // ---- Settings ----
  // Made on first use, with the restart timer: copies never restart.
  TZorRestartParam& RestartOn() { return Restarts().on; }
  void SetRestartOn(const TZorRestartParam& value) { RestartOn().Assign(value); }
  auto OnClientConnect() { return EventOf(&TZorServerEvents::OnClientConnect); }
  auto OnClientDisconnect() { return EventOf(&TZorServerEvents::OnClientDisconnect); }
  auto OnListenStart() { return EventOf(&TZorServerEvents::OnListenStart); }
  auto OnListenStop() { return EventOf(&TZorServerEvents::OnListenStop); }
  // The listener's own events, which copies do not take: kept with the
  // restart rules.
  TZorNotifyEvent& OnListenLost() { return Restarts().on_listen_lost; }
  TZorErrorEvent& OnListenError() { return Restarts().on_listen_error; }
  TZorNotifyEvent& OnRestart() { return Restarts().on_restart; }

  // Refused while listening ("Can not change MultiThreaded after Listen.");
  // otherwise a change drops the provider. A copy never refuses.
  void SetMultiThreaded(bool value) override;

  // ---- The per-connection copy ----
  // Copies the settings a connection needs from its listener: addresses,
  // MultiThreaded, the Timeout values and the connection events. Derived
  // classes add theirs and call this first.
  virtual void CopyFrom(TZorServer& other);
  // Makes a copy of this component's own class (the virtual constructor,
  // see ZOR_COMPONENT), gives it its provider, CopyFrom(*this), SetParams;
  // answers the copy's provider. On failure the copy is freed and the
  // exception raised again.
  virtual TZorConnectionProvider* TriggerNewProvider();

  // ---- Server triggers (fired by the provider) ----
  // On the listener, before a connection is accepted: raises
  // EClientLimitReached to refuse it.
  virtual void TriggerConnectionAccepting();
  // On the copy: counted, time-out started, OnClientConnect.
  virtual void TriggerConnectionAccepted();
  // On the copy: uncounted, OnClientDisconnect, time-out stopped.
  virtual void TriggerConnectionLost();
  // Takes a counted copy out of the connection counts, without events;
  // answers whether it was counted.
  bool Uncount();
  virtual void TriggerClientConnect();
  virtual void TriggerClientDisconnect();
  virtual void TriggerListenStart();
  virtual void TriggerListenStop();
  virtual void TriggerListenLost();
  // Without a restart rule and without OnListenError, raises EZorConnection
  // with E's message, so that it reaches the caller of Listen.
  virtual void TriggerListenError(const std::exception& E);
  void TriggerReadyToRelease() override;

  // ---- Life cycle ----
  // Inside an event: a restart is scheduled instead. A copy asks its parent.
  virtual void Listen(bool restarting = false);
  virtual void StopListen();
  // One pending restart at a time; seconds <= 0 restarts now.
  virtual void RestartAfter(int32_t seconds);
  // Stops a listener that still listens, waits for it to close, fires
  // OnRestart and listens again.
  virtual void DoRestart();
  // The restart timer's operation; hands itself to the listener's thread when
  // called elsewhere.
  virtual void RestartTimerFired();
  virtual bool Listening();
  // A per-connection copy (it has a parent).
  virtual bool IsChild() { return parent_ != nullptr; }
  bool RestartTimerArmed() const { return restart_timer_armed_; }

  void SetTriggers() override;
  void ClearTriggers() override;

 protected:
  TZorEventTableHead* NewEvents() const override { return new TZorServerEvents; }
  // The connection's codes and the eight server triggers'.
  static void FillServerCodes(TZorTriggerCodes& codes);
  template <class Step>
  static void GuardServer(void* object, Step step) {
    Guard(object, [&step](TZorConnection* c) { step(static_cast<TZorServer*>(c)); });
  }

  virtual void FireClientConnect();
  virtual void FireClientDisconnect();
  virtual void FireListenStart();
  virtual void FireListenStop();
  virtual void FireListenLost();
  virtual void FireListenError(const std::exception& E);
  virtual void FireRestart();

  void CancelRestartTimer() override;

 private:
  TZorServer* ParentServer();

  // The restart rules, the pending restart timer and the listener's own
  // events: a listener's, so they are made on first use instead of being
  // carried by every copy.
  struct TRestarts {
    TZorRestartParam on;
    TZorTimer* timer = nullptr;
    TZorNotifyEvent on_listen_lost;
    TZorErrorEvent on_listen_error;
    TZorNotifyEvent on_restart;
  };
  TRestarts& Restarts();
  // A part of them, without making them: the defaults while none were made
  // (no rules: never restart; no events set).
  template <class T>
  const T& RestartsPart(T TRestarts::*part) const {
    static const T kNone{};
    return restarts_ ? (*restarts_).*part : kNone;
  }
  const TZorRestartParam& RestartRules() const { return RestartsPart(&TRestarts::on); }
  const TZorNotifyEvent& ListenLostEvent() const {
    return RestartsPart(&TRestarts::on_listen_lost);
  }
  const TZorErrorEvent& ListenErrorEvent() const {
    return RestartsPart(&TRestarts::on_listen_error);
  }
  const TZorNotifyEvent& RestartEvent() const { return RestartsPart(&TRestarts::on_restart); }

  std::unique_ptr<TRestarts> restarts_;
};
// Memory budget: one per connection.
static_assert(sizeof(TZorServer) <= 160, "TZorServer grew: every connection pays for it");

}  // namespace zor
