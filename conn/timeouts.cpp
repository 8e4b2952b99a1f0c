#include "zor/conn/timeouts.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "zor/conn/conn_log.h"
#include "zor/conn/connection.h"
#include "zor/log/log_files.h"
#include "zor/platform/clock.h"
#include "zor/threads/timers.h"

namespace zor {
namespace {

// Closes connection after a time-out. The connection (and with it the
// time-out that called this) may be gone when InternalDisconnect returns.
void CloseForTimeout(TZorConnection* connection) {
  if (LogActive && LogTimeouts) {
    Log("ABORT with Timeout. Local " + connection->LocalAddr() + ":" + connection->LocalPort() +
            ", Peer " + connection->PeerAddr() + ":" + connection->PeerPort(),
        "TIMEOUT");
  }
  connection->InternalDisconnect();
}

}  // namespace

bool TZorTimeoutDisconnect::Run(TZorThread*) {
  static_cast<TZorTimeout*>(this)->TimerFired();
  return false;
}

TZorTimeout::TZorTimeout(TZorConnection* connection) : connection_(connection) {}

TZorTimeout::~TZorTimeout() {
  try {
    Stop();
  } catch (const std::exception& e) {
    LogConnException("TZorTimeout.Destroy", e);
  } catch (...) {
    LogConnUnknown("TZorTimeout.Destroy");
  }
}

void TZorTimeout::Assign(const TZorTimeout& source) {
  if (&source == this) return;
  AfterConnecting = source.AfterConnecting;
  AfterConnect = source.AfterConnect;
  AfterDataReceived = source.AfterDataReceived;
  AfterDataLost = source.AfterDataLost;
  AfterDataSend = source.AfterDataSend;
  AfterDataOut = source.AfterDataOut;
  AfterDataIn = source.AfterDataIn;
  AfterDataSent = source.AfterDataSent;
}

// The timer is made when the time-out is first armed:
// with every setting 0, as most connections have, none is ever needed, and a
// first timer would start a timer thread.
void TZorTimeout::Start(bool multithreaded) {
  started_ = true;
  multithreaded_ = multithreaded;
  current_interval_ = -1;
  TZorConnectionProvider* provider = connection_ ? connection_->Provider() : nullptr;
  target_thread_ = multithreaded && provider ? provider->VirtualThread() : nullptr;
}

void TZorTimeout::Stop() {
  if (timer_) timer_->~TZorTimer();  // unregisters it, whether the service runs or not
  timer_ = nullptr;
  armed_ = false;
  shortest_ms_ = UINT64_MAX;
  started_ = false;
  current_interval_ = -1;
  target_thread_ = nullptr;
}

void TZorTimeout::Disable() {
  TZorTimer::Disable(timer_);
  armed_ = false;
  current_interval_ = -1;
}

void TZorTimeout::Restart(int32_t V) {
  if (!started_ || V == kTimeoutUnchanged) return;
  if (V < 0) {
    TZorTimer::Disable(timer_);
    armed_ = false;
    return;
  }
  // Every request restarts the countdown a few times; a trip to the timer
  // service (its lock, its tick sets) is taken only when the deadline comes
  // earlier than the timer would fire.
  if (V == 0 || V == current_interval_) {
    if (armed_)
      deadline_ = GetTickCount64() + uint64_t{static_cast<uint32_t>(current_interval_)} * 1000;
    return;
  }
  current_interval_ = V;
  // Seconds beyond what 32 bits of milliseconds hold are the longest wait.
  const uint64_t ms = std::min<uint64_t>(uint64_t{static_cast<uint32_t>(V)} * 1000, UINT32_MAX);
  const uint64_t now = GetTickCount64();
  deadline_ = now + ms;
  if (armed_ && ms >= shortest_ms_) return;
  shortest_ms_ = std::min(shortest_ms_, ms);
  Arm(shortest_ms_);
}

void TZorTimeout::Arm(uint64_t ms) {
  if (!timer_) timer_ = new (timer_storage_) TZorTimer(multithreaded_);
  armed_ = true;
  const uint32_t wait = static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX));
  TZorJob* job = static_cast<TZorTimeoutDisconnect*>(this);
  if (target_thread_)
    TZorTimer::Enable(timer_, wait, target_thread_, job, false, false);
  else
    TZorTimer::Enable(timer_, wait, job, false, false);
}

void TZorTimeout::TimerFired() {
  if (!armed_) return;
  try {
    const uint64_t now = GetTickCount64();
    if (now < deadline_) {
      Arm(std::min(deadline_ - now, shortest_ms_));
      return;
    }
  } catch (const std::exception& e) {
    LogConnException("TZorTimeout.TriggerTimeout", e);
    return;
  }
  TriggerTimeout();
}

void TZorTimeout::TriggerTimeout() {
  if (!connection_) return;
  try {
    CloseForTimeout(connection_);
  } catch (const std::exception& e) {
    LogConnException("TZorTimeout.TriggerTimeout", e);
  } catch (...) {
    LogConnUnknown("TZorTimeout.TriggerTimeout");
  }
}

}  // namespace zor
