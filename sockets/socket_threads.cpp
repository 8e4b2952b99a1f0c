/*
 * Turns the jobs queued on a listener's or a connection's thread into calls on its provider and
 * socket, and takes those objects apart when the thread ends. RunJob sorts a job into socket
 * message, message job or shared marker, and passes what it does not recognise to the base class.
 * Markers such as WSFree only set flags or clear pointers; the destructor reads these later to
 * choose what to close and free. A client thread signs on with its listener when made and signs
 * off near the end of its destructor, so the listener's provider can outlast its connections.
 */
#include "zor/sockets/socket_threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "zor/log/log_files.h"
#include "zor/platform/clock.h"
#include "zor/sockets/socket_server_provider.h"

namespace zor {

namespace {

TZorBaseMessage g_ws_init;
TZorBaseMessage g_ws_reinit;
TZorBaseMessage g_ws_stop;
TZorBaseMessage g_ws_close_conn;
TZorBaseMessage g_ws_release_silent;
TZorBaseMessage g_ws_release_normal;
TZorBaseMessage g_ws_free;

// Raised in both constructors and lowered at the end of both destructors. The lowering is a
// release and the read in LiveSocketThreads an acquire, so a caller who sees zero also sees the
// effects of those teardowns.
std::atomic<size_t> g_live_threads{0};

// Signalled when a listener thread lets go of its provider (Listen waits for
// it to make the next one). Taken after the provider lock is let go.
std::mutex g_listener_end_mutex;
// The mutex guards no data: the state waited for is under the provider's lock. A waiter takes this
// mutex first and the provider lock inside it, so taking them the other way round could deadlock.
std::condition_variable g_listener_end;

// The listener whose listener or client thread runs a job on this worker.
thread_local const TZorSocketServerProvider* t_running_for = nullptr;

// Puts the earlier mark back on every way out of a job, exceptions included, so a job run inside
// another on the same worker does not erase the outer one's mark.
class RunningFor {
 public:
  explicit RunningFor(const TZorSocketServerProvider* listener)
      : before_(std::exchange(t_running_for, listener)) {}
  ~RunningFor() { t_running_for = before_; }
  RunningFor(const RunningFor&) = delete;
  RunningFor& operator=(const RunningFor&) = delete;

 private:
  const TZorSocketServerProvider* before_;
};

constexpr const char* kServerPrefix = "SRV:TZorSocketServerThread.RunJob ";
constexpr const char* kClientPrefix = "SRV:TZorSocketClientThread.RunJob ";

// The label of a job in the RunJob log texts.
std::string JobLabel(const char* prefix, const char* label, int code) {
  std::string text(prefix);
  text += '"';
  text += label;
  // A negative code means the job has none. With a code, the label brings its own opening bracket:
  // "DoMessage(" and 5 give "DoMessage(5)", while "WSInit" and -1 stay "WSInit".
  if (code >= 0) {
    text += std::to_string(code);
    text += ')';
  }
  text += '"';
  return text;
}

std::string ElseLabel(const char* prefix, const char* error_form, TZorPostable* job) {
  std::string text(prefix);
  try {
    // The whole piece is built before it is appended, so if ClassName throws, text still holds
    // just the prefix and the handler can add the error form.
    text += "(else: \"" + job->ClassName() + "\")";
  } catch (const std::exception& e) {
    const auto* own = dynamic_cast<const Exception*>(&e);
    text += std::string("(else: ") + error_form + " \"" + (own ? own->ClassName() : "exception") +
            ":" + e.what() + "\")";
  }
  return text;
}

void LogRunJob(const std::string& text, const std::exception& e) {
  if (LogExceptions) LogException(text, e, "ERROR");
}

// Keeps an exception inside one teardown step, so that the steps after it still run. With
// LogExceptions off the failure passes without a trace.
template <class Step>
void Guarded(const char* where, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    if (LogExceptions) LogException(where, e, "ERROR");
  } catch (...) {
    if (LogExceptions) LogException(where, std::current_exception(), "ERROR");
  }
}

}  // namespace

// RunJob compares the job's address with these pointers, so a copy of a marker would not be
// recognised.
TZorBaseMessage* const WSInit = &g_ws_init;
TZorBaseMessage* const WSReInit = &g_ws_reinit;
TZorBaseMessage* const WSStop = &g_ws_stop;
TZorBaseMessage* const WSCloseConn = &g_ws_close_conn;
TZorBaseMessage* const WSRelease_Silent = &g_ws_release_silent;
TZorBaseMessage* const WSRelease_Normal = &g_ws_release_normal;
TZorBaseMessage* const WSFree = &g_ws_free;

bool RunningForListener(const TZorSocketServerProvider* provider) {
  // An idle worker's mark is null too, so without the first test a null provider would match it.
  return provider != nullptr && t_running_for == provider;
}

size_t LiveSocketThreads() { return g_live_threads.load(std::memory_order_acquire); }

bool PostMarker(TZorThread* thread, TZorBaseMessage* marker, bool high_priority) {
  if (thread == nullptr) return false;
  try {
    return TZorThread::PostJob(thread, marker, high_priority);
  } catch (const std::exception& e) {
    if (LogExceptions) LogException("PostMarker", e, "ERROR");
    return false;
  }
}

bool WaitListenerThreadEnd(TZorSocketServerProvider* provider, TZorSocketServerThread* thread,
                           uint64_t give_up) {
  auto ended = [&] {
    std::lock_guard<TZorCritSec> guard(provider->lock_);
    return provider->ListenerThread() != thread;
  };
  std::unique_lock<std::mutex> lock(g_listener_end_mutex);
  for (;;) {
    if (ended()) return true;
    const uint64_t now = GetTickCount64();
    // give_up is an absolute tick, not a duration: at tick 4200 with give_up 5000 the wait is at
    // most 800 ms. This test also keeps the unsigned subtraction below from wrapping. The state is
    // checked first, so a thread already gone answers true even past the deadline.
    if (now >= give_up) return false;
    g_listener_end.wait_for(lock, std::chrono::milliseconds(give_up - now));
  }
}

// ---------------------------------------------------------------------------
// TZorSocketServerThread

TZorSocketServerThread::TZorSocketServerThread(TZorSocketServerProvider* provider)
    : provider_(provider) {
  g_live_threads.fetch_add(1, std::memory_order_relaxed);
}

TZorSocketServerThread::~TZorSocketServerThread() {
  try {
    if (TZorSocketServerProvider* p = provider_) {
      // The listener is stopped while the provider still names this thread,
      // so that a Release coming meanwhile from another thread is left to
      // this destructor instead of freeing the provider under it.
      p->Enter();
      const bool ours = p->ListenerThread() == this;
      const bool releasing = free_provider_ || p->release_requested_;
      p->Leave();
      // A listener let go of by its component stops silently, as its
      // destructor would: the component and the handlers behind it are
      // going away, so no connection may fire events into them any more.
      if (releasing) p->SetSilent(true);
      if (ours) Guarded("TZorSocketServerThread.Destroy StopListen", [&] { p->StopListen(); });
      p->Enter();
      // Asked again because the lock was let go during StopListen. The link is cleared only if it
      // still names this thread, so that another listener thread's entry is left alone.
      if (p->ListenerThread() == this) {
        p->listener_part_->thread = nullptr;
        p->listener_stopping_ = false;
      }
      // Read a second time, since a release may have been requested while StopListen ran.
      const bool free_it = free_provider_ || p->release_requested_;
      p->release_requested_ = false;
      p->Leave();
      { std::lock_guard<std::mutex> lock(g_listener_end_mutex); }
      // Locking and unlocking the mutex just before this means a waiter has either yet to check,
      // and sees the change, or is already asleep and gets the notice. Otherwise the notice could
      // fall between check and sleep, and the waiter would sleep on until its deadline.
      g_listener_end.notify_all();
      // Client threads still running free it when the last one ends.
      if (free_it)
        Guarded("WSockServerThread.Destroy", [&] {
          if (!p->DeferFreeForClients()) delete p;
        });
      provider_ = nullptr;
    }
  } catch (const std::exception& e) {
    if (LogExceptions) LogException("TZorSocketServerThread.Destroy", e, "ERROR");
  }
  g_live_threads.fetch_sub(1, std::memory_order_release);
}

bool TZorSocketServerThread::RunJob() {
  // Holds the pointer as it was when the job began, so the mark stays the same when WSStop clears
  // provider_.
  const RunningFor running(provider_);
  TZorPostable* job = CurrentJob();
  const char* label = nullptr;
  int code = -1;
  const char* prefix = kServerPrefix;
  try {
    // True when the provider or its socket is gone, which ends the thread. It is asked after the
    // job has run, because the job itself may have dropped the socket.
    auto kept = [this] { return !(provider_ != nullptr && provider_->Socket() != nullptr); };
    if (auto* msg = dynamic_cast<TZorSockMessage*>(job)) {
      label = "DoMessage(";
      code = msg->Code;
      // Thrown to reach the handler below, which logs it with the label and code set above and
      // ends the thread.
      if (provider_ == nullptr) throw Exception("ZorConn = nil");
      if (provider_->Socket() == nullptr) throw Exception("ZorConn.Conn = nil");
      provider_->Socket()->DoMessage(msg->Code, 0);
      return kept();
    }
    if (auto* mj = dynamic_cast<TZorSocketMessageJob*>(job)) {
      label = "TZorSocketMessageJob(";
      code = mj->Code();
      prefix = kClientPrefix;
      if (provider_ == nullptr || provider_->Socket() == nullptr) {
        KillJob();
        throw Exception(provider_ == nullptr ? "ZorConn = nil" : "ZorConn.Conn = nil");
      }
      TZorThread::RunJob();
      return kept();
    }
    if (job == WSInit || job == WSReInit) {
      label = job == WSInit ? "WSInit" : "WSReInit";
      if (provider_ != nullptr) provider_->StartListen(job == WSReInit);
      return kept();
    }
    if (job == WSCloseConn) {
      label = "WSCloseConn";
      if (provider_ != nullptr) provider_->StopListen();
      return kept();
    }
    if (job == WSFree) {
      free_provider_ = true;
      return true;
    }
    if (job == WSStop) {
      // With no provider left, the destructor skips the stop and the free and only lowers the
      // count.
      provider_ = nullptr;
      return true;
    }
    TZorThread::RunJob();
    return kept();
  } catch (const std::exception& e) {
    if (LogExceptions) {
      LogRunJob(
          label != nullptr ? JobLabel(prefix, label, code) : ElseLabel(prefix, "*ClassError*", job),
          e);
    }
  } catch (...) {
    if (LogExceptions)
      LogException("TZorSocketServerThread.RunJob *AV*", std::current_exception(), "ERROR");
  }
  return true;
}

// ---------------------------------------------------------------------------
// TZorSocketClientThread

TZorSocketClientThread::TZorSocketClientThread(TZorSocketServerProvider* listener,
                                               TZorSocketBase* socket,
                                               TZorSocketServerProvider* provider)
    : in_listener_(listener != nullptr), socket_(socket), provider_(provider), made_by_(listener) {
  g_live_threads.fetch_add(1, std::memory_order_relaxed);
  // Paired with ClientThreadEnded in the destructor. It goes by made_by_, not Listener(), so the
  // pair stays balanced after a marker has taken the thread out of the set.
  if (made_by_ != nullptr) made_by_->ClientThreadBegins();
}

TZorSocketClientThread::~TZorSocketClientThread() {
  try {
    if (TZorSocketServerProvider* l = Listener()) {
      Guarded("TZorSocketClientThread.Destroy Par.RemoveThread", [&] { l->RemoveThread(this); });
      in_listener_ = false;
    }
    if (TZorSocketServerProvider* p = provider_) {
      provider_ = nullptr;
      Guarded("TZorSocketClientThread.Destroy ZorConn.Free", [&] {
        // The silent way marks the provider closed and silent and cuts its parent link before the
        // delete, in place of a disconnect.
        if (silent_release_) {
          p->SetClosed(true);
          p->SetSilent(true);
          p->parent_ = nullptr;
        } else {
          p->InternalDisconnect();
        }
        p->Enter();
        p->client_thread_ = nullptr;
        p->Leave();
        delete p;
      });
    }
    // Still set only if StartConnection never took the socket over; otherwise the socket belongs
    // to the provider and must not be released here.
    if (TZorSocketBase* s = socket_) {
      socket_ = nullptr;
      Guarded("TZorSocketClientThread.Destroy Sock.Release", [&] { s->Release(); });
    }
  } catch (const std::exception& e) {
    if (LogExceptions) LogException("TZorSocketClientThread.Destroy", e, "ERROR");
  }
  // Last: the listener may be freed here.
  if (TZorSocketServerProvider* l = std::exchange(made_by_, nullptr)) l->ClientThreadEnded();
  g_live_threads.fetch_sub(1, std::memory_order_release);
}

void TZorSocketClientThread::StartConnection() {
  TZorSocketBase* s = socket_;
  // Ownership moves to the provider here, so the destructor will not release the socket a second
  // time.
  socket_ = nullptr;
  provider_->socket_ = s;
  s->SetTimeoutsOfAPI(provider_->TimeoutsOfAPI);
  s->SetMultiThreaded(true);
  // Thread, timeouts and the listener's settings are all in place before StartNewSocket, because
  // events may follow as soon as the socket starts.
  s->SetThread(this);
  if (TZorSocketServerProvider* l = Listener()) provider_->CopyFrom(l);
  provider_->state_ = TZorProviderState::Connecting;
  s->StartNewSocket();
  provider_->TriggerConnectionAccepted();
}

bool TZorSocketClientThread::RunJob() {
  const RunningFor running(made_by_);
  TZorPostable* job = CurrentJob();
  const char* label = nullptr;
  int code = -1;
  try {
    auto kept = [this] { return !(provider_ != nullptr && provider_->Socket() != nullptr); };
    if (auto* msg = dynamic_cast<TZorSockMessage*>(job)) {
      label = "DoMessage(";
      code = msg->Code;
      // Unlike on the listener thread, a message that finds no socket is dropped without an error;
      // kept() then ends the thread.
      if (provider_ != nullptr && provider_->Socket() != nullptr)
        provider_->Socket()->DoMessage(msg->Code, 0);
      return kept();
    }
    if (auto* mj = dynamic_cast<TZorSocketMessageJob*>(job)) {
      label = "TZorSocketMessageJob(";
      code = mj->Code();
      if (provider_ == nullptr || provider_->Socket() == nullptr) {
        KillJob();
        throw Exception(provider_ == nullptr ? "ZorConn = nil" : "ZorConn.Conn = nil");
      }
      TZorThread::RunJob();
      return kept();
    }
    if (job == WSInit) {
      label = "Init";
      // The first WSInit empties socket_, so a repeated one starts nothing.
      if (provider_ != nullptr && socket_ != nullptr) StartConnection();
      return kept();
    }
    if (job == WSRelease_Silent) {
      label = "WSRelease_Silent";
      in_listener_ = false;
      silent_release_ = true;
      return true;
    }
    if (job == WSRelease_Normal) {
      label = "WSRelease_Normal";
      in_listener_ = false;
      silent_release_ = false;
      return true;
    }
    // Leaves silent_release_ as it is, so unless it was set before, the destructor takes the
    // InternalDisconnect path.
    if (job == WSFree) return true;
    if (job == WSStop) {
      label = "WSStop";
      in_listener_ = false;
      // The destructor then neither disconnects nor frees the provider, but it still releases an
      // unstarted socket and signs off from the listener.
      provider_ = nullptr;
      return true;
    }
    TZorThread::RunJob();
    return kept();
  } catch (const std::exception& e) {
    if (LogExceptions) {
      LogRunJob(label != nullptr ? JobLabel(kClientPrefix, label, code)
                                 : ElseLabel(kClientPrefix, "*Error*", job),
                e);
    }
  } catch (...) {
    if (LogExceptions)
      LogException("SRV:TZorSocketClientThread.RunJob *AV*", std::current_exception(), "ERROR");
  }
  // Reached only after an exception: a failed job ends the connection's thread, and the destructor
  // cleans up.
  return true;
}

}  // namespace zor
