// Timers counted in ticks, served by at most two timer threads.
//
// A TZorTimer fires an event (a call on the thread that serves it) or posts a
// job to a virtual thread after an interval of ticks (TimerTickMs, 50 ms).
// Each timer chooses its timer thread when it is created: multithreaded =
// false is served by the synchronised timer thread, whose events run on the
// main thread (through SyncHook when one is set, else Synchronize on the main
// message loop; after CloseThreadPool they are dropped); multithreaded = true
// by the free-running timer thread, which calls the events itself. Each thread
// is started, once, by the first timer that needs it.
//
// Ticks come from the monotonic clock: the current tick is the time since the
// service started, in ms, divided by TimerTickMs and truncated. An interval of
// I ms is I / TimerTickMs ticks (at least 1), and a timer is due at the tick
// "now + interval", so it fires between interval - 1 tick and interval after
// Enable (plus scheduling latency). Timers due at the same tick form one batch
// and fire in the order of their identity.
//
// Lifetimes. A timer is alive while it is in the registry. Enable, Disable,
// Reset and Stop act only on live timers (given null or a timer that was
// already freed by auto-destroy they do nothing), so a timer that
// auto-destroyed in its last firing may still be handed to them; the timer
// does not own its target thread or job. The owner frees a timer with Stop
// (or delete). Any thread may create, arm, reset, disable and stop timers;
// events may arm or stop timers (they run without the service's locks).
//
// Events that raise: the exception is caught at the timer thread's boundary,
// logged (kind "ERROR", when LogTimerExceptions is on) as "TZorTimer.Event",
// and the rest of the batch still fires.
//
// Service life: TimerServiceStart / TimerServiceStop (both repeatable, for
// tests). Stop closes the thread pool, stops both timer threads and waits up
// to 10 s for them while dispatching the calling thread's messages. Timers
// that outlive the service are neutralised: they are no longer alive, so every
// operation on them does nothing and their destructor touches nothing of the
// stopped service; a timer created while the service is stopped is inert.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "zor/threads/thread_pool.h"

namespace zor {

class TZorTimerThread;

using TZorTimerEvent = std::function<void()>;

class TZorTimer {
 public:
  // Any thread. Starts the matching timer thread on first need.
  explicit TZorTimer(bool multithreaded);
  // Unregisters and unschedules the timer. Must not run while another thread
  // uses the same timer. Never throws (a failure is logged as
  // "TZorTimer.Destroy", kind "ERROR", when LogTimerExceptions is on).
  ~TZorTimer();
  TZorTimer(const TZorTimer&) = delete;
  TZorTimer& operator=(const TZorTimer&) = delete;

  // Event form. auto_destroy implies auto_disable. Any thread.
  static void Enable(TZorTimer* timer, uint32_t interval_ms, TZorTimerEvent event,
                     bool auto_disable, bool auto_destroy);
  // Job form: posts job to thread (normal priority) when due. Any thread.
  static void Enable(TZorTimer* timer, uint32_t interval_ms, TZorThread* thread, TZorJob* job,
                     bool auto_disable, bool auto_destroy);
  // Call form: when due, calls job->Run(nullptr) where an event would run
  // (its answer is ignored; the job is neither posted nor killed). An event
  // without a heap block of its own, for owners that fire often or are many.
  // Any thread.
  static void Enable(TZorTimer* timer, uint32_t interval_ms, TZorJob* job, bool auto_disable,
                     bool auto_destroy);
  // Disarms an enabled timer. Any thread.
  static void Disable(TZorTimer* timer);
  // Moves an enabled timer's due tick to now + interval. Any thread.
  static void Reset(TZorTimer* timer);
  // Frees the timer held by the variable if it is still alive, and clears the
  // variable then. Any thread.
  static void Stop(TZorTimer*& timer);

  // Snapshots for tests and diagnostics (read under the registry lock).
  bool Enabled() const;
  uint32_t Interval() const;  // ticks
  uint32_t Due() const;       // tick; 0 = not scheduled
  bool Multithreaded() const { return multithreaded_; }

 private:
  friend class TZorTimerThread;
  friend struct TimerService;
  static void EnableCommon(TZorTimer* timer, uint32_t interval_ms, TZorTimerEvent* event,
                           TZorThread* thread, TZorJob* job, bool call_job, bool auto_disable,
                           bool auto_destroy);

  // All guarded by the registry lock; due_ also by the schedule lock. The
  // flags share one word with the ticks, and the event lives apart, made by
  // the event form only: each connection with a time-out holds a timer.
  std::unique_ptr<TZorTimerEvent> event_;
  TZorThread* target_thread_ = nullptr;
  TZorJob* target_job_ = nullptr;
  TZorTimerThread* thread_ = nullptr;  // null: inert (made while the service was stopped)
  // The ring of timers due at due_ (schedule lock); null while in none.
  TZorTimer* next_ = nullptr;
  TZorTimer* prev_ = nullptr;
  uint32_t interval_ = 0;
  uint32_t due_ = 0;
  bool auto_disable_ = false;
  bool auto_destroy_ = false;
  const bool multithreaded_;
  bool enabled_ = false;
  bool call_job_ = false;  // the call form
};
static_assert(sizeof(TZorTimer) <= 64);

// Length of a tick in ms; read when the service starts.
inline std::atomic<uint32_t> TimerTickMs{50};

// The current tick of the running service (0 while stopped). Any thread.
uint32_t TimerCurrentTick();

void TimerServiceStart();
void TimerServiceStop();

// Snapshot for tests: live timers and timer threads in existence.
struct TZorTimerCounts {
  size_t timers = 0;
  size_t threads = 0;
  bool running = false;
};
TZorTimerCounts TimerCounts();

}  // namespace zor
