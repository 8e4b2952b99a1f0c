#include "conn/timeouts.h"

#include <algorithm>
#include <cstdint>

#include "conn/conn_log.h"
#include "conn/connection.h"
#include "log/log_files.h"
#include "threads/timers.h"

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
  if (!connection_) return false;
  try {
    CloseForTimeout(connection_);
  } catch (const std::exception& e) {
    LogConnException("TZorTimeoutDisconnect.Run", e);
  } catch (...) {
    LogConnUnknown("TZorTimeoutDisconnect.Run");
  }
  return false;
}

TZorTimeout::TZorTimeout(TZorConnection* connection) : connection_(connection) {}

TZorTimeout::~TZorTimeout() {
  try {
    Stop();
    close_job_.reset();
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

// The timer (and the close job) are made when the time-out is first armed:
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
  if (timer_) TZorTimer::Stop(timer_);
  timer_ = nullptr;
  started_ = false;
  current_interval_ = -1;
  target_thread_ = nullptr;
}

void TZorTimeout::Disable() {
  TZorTimer::Disable(timer_);
  current_interval_ = -1;
}

void TZorTimeout::Restart(int32_t V) {
  if (!started_ || V == kTimeoutUnchanged) return;
  if (V < 0) {
    TZorTimer::Disable(timer_);
    return;
  }
  if (V == 0 || V == current_interval_) {
    TZorTimer::Reset(timer_);
    return;
  }
  current_interval_ = V;
  if (!timer_) timer_ = new TZorTimer(multithreaded_);
  // Seconds beyond what 32 bits of milliseconds hold are the longest wait.
  const uint32_t ms = static_cast<uint32_t>(std::min<int64_t>(int64_t{V} * 1000, UINT32_MAX));
  if (target_thread_) {
    if (!close_job_) close_job_ = std::make_unique<TZorTimeoutDisconnect>(connection_);
    TZorTimer::Enable(timer_, ms, target_thread_, close_job_.get(), false, false);
  } else {
    TZorTimer::Enable(
        timer_, ms, [this] { TriggerTimeout(); }, false, false);
  }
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
