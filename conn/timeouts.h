// Idle time-outs of a connection, and the time-outs handed to its sockets.
//
// TZorTimeout is owned by its connection (TZorConnection::Timeout). It
// closes the connection (InternalDisconnect) when, after a kind of activity,
// nothing else restarts it within the interval that activity sets:
//   V > 0   arm for V seconds (repeating until disarmed),
//   V = 0   keep the current interval and only restart its countdown,
//   V < 0   disarm (the current interval is kept),
// except V = kTimeoutUnchanged, which leaves the timer alone: the countdown
// an earlier activity armed runs on. That makes a deadline of an interval:
// with AfterDataIn unchanged, bytes trickling in cannot hold a connection
// whose request head has not arrived within the interval armed for it.
// Not multithreaded (or without a provider) the timer fires on the main thread
// and calls TriggerTimeout; multithreaded with a provider it posts the close
// job (TZorTimeoutDisconnect) to the connection's virtual thread, so the close
// runs between the connection's other jobs and never beside its events.
//
// Threads: Start, Stop, Disable and the Restart operations are called on the
// connection's own thread; the timer service they use is safe from any
// thread. Assign copies the eight settings only. Nothing here throws to the
// connection: a failure while closing is logged ("TZorTimeout.TriggerTimeout"
// / "TZorTimeoutDisconnect.Run", kind "ERROR") when exception logging is on.
#pragma once

#include <cstdint>
#include <string>

#include "zor/threads/thread_pool.h"
#include "zor/threads/timers.h"

namespace zor {

class TZorConnection;
class TZorTimeout;

// The setting that leaves the timer as it is (see TZorTimeout).
inline constexpr int32_t kTimeoutUnchanged = INT32_MIN;

// The close job of a time-out, posted by its timer when multithreaded with a
// provider, else called by it (the call form): a base of TZorTimeout, so that
// it costs no allocation of its own. Reusable: Run answers false and
// Kill does nothing; it lives as long as its time-out.
class TZorTimeoutDisconnect : public TZorJob {
 public:
  bool Run(TZorThread* thread) override;
  void Kill() override {}
  // The job's own name in log texts, not its time-out's.
  std::string ClassName() const override { return "TZorTimeoutDisconnect"; }

 protected:
  TZorTimeoutDisconnect() = default;
  ~TZorTimeoutDisconnect() override = default;
};

class TZorTimeout : private TZorTimeoutDisconnect {
 public:
  // All settings 0, current interval -1, no timer, no target thread.
  explicit TZorTimeout(TZorConnection* connection);
  // Stop. Never throws.
  ~TZorTimeout() override;
  TZorTimeout(const TZorTimeout&) = delete;
  TZorTimeout& operator=(const TZorTimeout&) = delete;

  // Copies the eight settings of source (nothing when source is this).
  void Assign(const TZorTimeout& source);

  // Makes the time-out armable with a timer of the given kind (the timer
  // itself is made when first armed); chooses the job form when multithreaded
  // and the connection has a provider.
  void Start(bool multithreaded);
  // Stops and ends the timer; Restart does nothing until the next Start.
  void Stop();
  // Disarms the timer; current interval -1.
  void Disable();
  // Restarts with a setting V (see the header comment).
  void Restart(int32_t V);
  // Closes the connection now (the timer's event form). Never throws.
  void TriggerTimeout();
  // The timer fired: closes the connection when its countdown has run out,
  // else arms the timer for what is left. Never throws.
  void TimerFired();

  // Interval armed now in seconds, -1 for none; whether a timer exists (only
  // once a setting above 0 armed it). For the connection's diagnostics and
  // tests.
  int32_t CurrentInterval() const { return current_interval_; }
  bool HasTimer() const { return timer_ != nullptr; }
  TZorTimer* Timer() const { return timer_; }

  // Stored settings, in seconds.
  int32_t AfterConnecting = 0;
  int32_t AfterConnect = 0;
  int32_t AfterDataReceived = 0;
  int32_t AfterDataLost = 0;  // stored and copied; nothing restarts with it
  int32_t AfterDataSend = 0;
  int32_t AfterDataOut = 0;
  int32_t AfterDataIn = 0;
  int32_t AfterDataSent = 0;

 private:
  friend class TZorTimeoutDisconnect;
  // Arms the timer to fire ms milliseconds from now.
  void Arm(uint64_t ms);

  // The timer lives in timer_storage_ from its first arming to Stop: one
  // heap block less for each connection with a time-out.
  TZorTimer* timer_ = nullptr;
  // A restart only moves the deadline: the timer is armed for no longer
  // than the shortest interval armed so far, so it never fires after a
  // deadline that a later restart sets, and fires, sees the deadline moved,
  // and is armed for the rest. Ticks are GetTickCount64's milliseconds.
  uint64_t deadline_ = 0;
  uint64_t shortest_ms_ = UINT64_MAX;
  int32_t current_interval_ = -1;
  bool armed_ = false;
  bool started_ = false;
  bool multithreaded_ = false;
  TZorConnection* connection_;
  TZorThread* target_thread_ = nullptr;
  alignas(TZorTimer) unsigned char timer_storage_[sizeof(TZorTimer)];
};
// One per connection, idle or not: a size kept in view.
static_assert(sizeof(TZorTimeout) <= 88 + sizeof(TZorTimer));

// Time-outs applied by the sockets themselves, in seconds; only SendTimeout and
// ReceiveTimeout are used by the server side (each only when above 0).
struct TZorTimeoutsOfAPI {
  void Assign(const TZorTimeoutsOfAPI& source) { *this = source; }

  int32_t ResolveTimeout = 0;
  int32_t ConnectTimeout = 0;
  int32_t SendTimeout = 0;
  int32_t ReceiveTimeout = 0;
  int32_t ResponseTimeout = 0;
};

}  // namespace zor
