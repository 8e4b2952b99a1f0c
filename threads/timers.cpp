#include "zor/threads/timers.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "zor/containers/ordered_maps.h"
#include "zor/log/log_files.h"
#include "zor/platform/clock.h"
#include "zor/platform/message_loop.h"
#include "zor/platform/sync.h"

namespace zor {

namespace {

// Lives for the whole process, so that a timer destroyed after the service
// stopped still finds a lock to test its registration under.
TZorCritSec& RegistryLock() {
  static TZorCritSec* lock = new TZorCritSec;
  return *lock;
}

void LogTimerError(const char* text) {
  if (LogTimerExceptions) LogException(text, std::current_exception(), "ERROR");
}

using TimerSet = tObjListOf<TZorTimer>;

uintptr_t Key(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The live timers by address: open addressing with linear probing, at most
// three quarters full, removal by backward shift (no tombstones). A slot is
// one pointer, where a tree node and its pool entry cost 48 bytes a timer;
// every connection with a time-out holds a timer. Like the maps, it gives
// its storage back only when cleared.
class TimerAddresses {
 public:
  bool Contains(const TZorTimer* t) const {
    if (count_ == 0) return false;
    for (size_t i = Slot(t);; i = (i + 1) & mask_) {
      if (slots_[i] == t) return true;
      if (slots_[i] == nullptr) return false;
    }
  }
  // t must not be in the set.
  void Insert(TZorTimer* t) {
    if ((count_ + 1) * 4 > slots_.size() * 3) Grow();
    size_t i = Slot(t);
    while (slots_[i] != nullptr) i = (i + 1) & mask_;
    slots_[i] = t;
    ++count_;
  }
  void Remove(const TZorTimer* t) {
    if (count_ == 0) return;
    size_t i = Slot(t);
    while (slots_[i] != t) {
      if (slots_[i] == nullptr) return;
      i = (i + 1) & mask_;
    }
    // Entries after the hole move up unless their home slot lies cyclically
    // in (hole, entry]: a search from home must not meet an empty slot first.
    for (size_t j = (i + 1) & mask_; slots_[j] != nullptr; j = (j + 1) & mask_) {
      const size_t home = Slot(slots_[j]);
      const bool stays = i < j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = nullptr;
    --count_;
  }
  size_t Count() const { return count_; }
  template <class F>
  void ForEach(F&& f) const {
    for (TZorTimer* t : slots_)
      if (t != nullptr) f(t);
  }
  void Clear() {
    std::vector<TZorTimer*>().swap(slots_);
    count_ = 0;
    mask_ = 0;
    shift_ = 64;
  }

 private:
  // Fibonacci hashing: the top bits of the address times 2^64 / phi.
  size_t Slot(const TZorTimer* t) const {
    return static_cast<size_t>((Key(t) * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }
  void Grow() {
    std::vector<TZorTimer*> old;
    old.swap(slots_);
    const size_t size = old.empty() ? 64 : old.size() * 2;
    slots_.assign(size, nullptr);
    mask_ = size - 1;
    shift_ = 64;
    for (size_t n = size; n > 1; n >>= 1) --shift_;
    count_ = 0;
    for (TZorTimer* t : old)
      if (t != nullptr) Insert(t);
  }

  std::vector<TZorTimer*> slots_;
  size_t count_ = 0;
  size_t mask_ = 0;
  int shift_ = 64;
};

}  // namespace

struct TimerService {
  TimerAddresses registry;
  TZorTimerThread* sync_thread = nullptr;
  TZorTimerThread* free_thread = nullptr;
  size_t thread_count = 0;
  TZorEvent no_threads{true, true};
  // The timer threads started (two at most), joined at service stop.
  std::vector<std::thread> started;
  uint64_t start_ms = GetTickCount64();
  uint32_t tick_ms = 50;

  bool Alive(const TZorTimer* t) const { return registry.Contains(t); }
  uint64_t ElapsedMs() const { return GetTickCount64() - start_ms; }
  uint32_t Tick() const { return static_cast<uint32_t>(ElapsedMs() / tick_ms); }
};

namespace {
TimerService* g_service = nullptr;  // guarded by RegistryLock()

// Timers that exist but belong to no running service: made while it was
// stopped, or alive when it stopped. Only Stop and the destructor look here.
TimerSet& Retired() {
  static TimerSet* set = new TimerSet(128);
  return *set;
}
}  // namespace

class TZorTimerThread {
 public:
  TZorTimerThread(TimerService* service, bool synchronised)
      : service_(service), synchronised_(synchronised) {}
  TZorTimerThread(const TZorTimerThread&) = delete;
  TZorTimerThread& operator=(const TZorTimerThread&) = delete;

  // Registry lock held.
  void Start() {
    if (service_->thread_count++ == 0) service_->no_threads.ResetEvent();
    try {
      service_->started.emplace_back([this] { Execute(); });
    } catch (...) {
      if (--service_->thread_count == 0) service_->no_threads.SetEvent();
      throw;
    }
  }

  // The three below run with the registry lock held (lock order: registry,
  // then schedule).
  void Schedule(TZorTimer* t) {
    uint32_t now = service_->Tick();
    std::lock_guard<TZorCritSec> lock(lock_);
    if (!t->enabled_) return;
    Add(t, now + t->interval_);
  }

  void Remove(TZorTimer* t) {
    std::lock_guard<TZorCritSec> lock(lock_);
    if (t->due_ == 0) return;
    uint32_t old = t->due_;
    t->due_ = 0;
    Take(t, old);
  }

  void Reschedule(TZorTimer* t) {
    uint32_t now = service_->Tick();
    std::lock_guard<TZorCritSec> lock(lock_);
    if (!t->enabled_ || t->due_ == 0) return;
    uint32_t due = now + t->interval_;
    if (due == t->due_) return;
    // Not found: the timer sits in the batch being fired, which fires and
    // re-arms it; its due tick must stay the batch's so that it is not
    // mistaken for a timer rearmed since.
    if (Take(t, t->due_)) Add(t, due);
  }

  // Registry lock held.
  void StopThread() {
    stopping_ = true;
    {
      std::lock_guard<TZorCritSec> lock(lock_);
      ClearSchedule(true);
    }
    wake_.SetEvent();
  }

 private:
  ~TZorTimerThread() {
    {
      // Emptied by StopThread already; the timers are not touched here.
      std::lock_guard<TZorCritSec> lock(lock_);
      ClearSchedule(false);
    }
    std::lock_guard<TZorCritSec> lock(RegistryLock());
    // Set under the registry lock: service stop takes it before it frees the
    // event.
    if (--service_->thread_count == 0) service_->no_threads.SetEvent();
  }

  // The timers due at one tick: a ring threaded through the timers
  // themselves (TZorTimer::next_ / prev_), so that a scheduled timer costs
  // no node of its own. A timer is in a ring while its next_ is set.
  struct TickRing {
    TZorTimer* head = nullptr;
  };

  // Schedule lock held.
  void Add(TZorTimer* t, uint32_t due) {
    t->due_ = due;
    TickRing* ring = schedule_.Search(due);
    if (ring == nullptr) {
      ring = spare_ring_ ? spare_ring_.release() : new TickRing;
      schedule_.Insert(due, ring);
    }
    if (ring->head == nullptr) {
      ring->head = t->next_ = t->prev_ = t;
    } else {
      TZorTimer* head = ring->head;
      t->next_ = head;
      t->prev_ = head->prev_;
      head->prev_->next_ = t;
      head->prev_ = t;
    }
    // Only a tick before the one the thread sleeps until needs it awake: a
    // timer moved later (the usual restart of a countdown) would otherwise
    // wake it for nothing on every restart, at a lock and a futex each.
    if (due < wait_tick_) {
      wait_tick_ = 0;
      wake_.SetEvent();
    }
  }
  // False when t is in no ring: then it sits in the batch being fired.
  bool Take(TZorTimer* t, uint32_t due) {
    if (t->next_ == nullptr) return false;
    TickRing* ring = schedule_.Search(due);
    if (t->next_ != t) {
      t->prev_->next_ = t->next_;
      t->next_->prev_ = t->prev_;
      if (ring->head == t) ring->head = t->next_;
    } else {
      schedule_.Remove(due);
      ring->head = nullptr;
      // A countdown restarted moves its timer to a new tick, mostly one of
      // its own: the ring it leaves serves the next, without an allocation.
      if (spare_ring_)
        delete ring;
      else
        spare_ring_.reset(ring);
    }
    t->next_ = t->prev_ = nullptr;
    return true;
  }
  // unlink: the timers are alive (registry lock held) and leave their rings.
  void ClearSchedule(bool unlink) {
    schedule_.ForEach([unlink](uintptr_t, TickRing* ring) {
      if (unlink) Unlink(ring, nullptr);
      delete ring;
    });
    schedule_.Clear();
  }
  // Empties ring, each timer in the order of its identity into batch when
  // one is given.
  static void Unlink(TickRing* ring, std::vector<TZorTimer*>* batch) {
    TZorTimer* t = ring->head;
    while (t != nullptr) {
      TZorTimer* next = t->next_ == ring->head ? nullptr : t->next_;
      t->next_ = t->prev_ = nullptr;
      if (batch != nullptr) batch->push_back(t);
      t = next;
    }
    ring->head = nullptr;
    if (batch != nullptr) std::sort(batch->begin(), batch->end(), std::less<TZorTimer*>());
  }

  void Execute() {
    for (;;) {
      uint64_t now_ms = service_->ElapsedMs();
      uint32_t now = static_cast<uint32_t>(now_ms / service_->tick_ms);
      bool batch = false;
      uint32_t batch_tick = 0;
      uint32_t wait = TZorEvent::kInfinite;
      {
        std::lock_guard<TZorCritSec> lock(lock_);
        if (stopping_) break;
        // Reset before the wait is chosen: a timer added with an earlier
        // due tick after the unlock sets the event again.
        if (schedule_.Empty()) {
          wake_.ResetEvent();
          wait_tick_ = UINT32_MAX;
        } else {
          auto [tick, ring] = schedule_.First();
          if (tick > now) {
            wake_.ResetEvent();
            wait_tick_ = static_cast<uint32_t>(tick);
            // Until the due tick begins, to the millisecond.
            uint64_t due_ms = static_cast<uint64_t>(tick) * service_->tick_ms;
            uint64_t ms = due_ms - now_ms;
            wait = static_cast<uint32_t>(ms < 0x7FFFFFFFu ? ms : 0x7FFFFFFFu);
          } else {
            batch = true;
            batch_tick = static_cast<uint32_t>(tick);
            schedule_.Remove(tick);
            Unlink(ring, &batch_);
            if (spare_ring_)
              delete ring;
            else
              spare_ring_.reset(ring);
            wait_tick_ = 0;  // awake: the schedule is read again after the batch
          }
        }
      }
      if (batch) {
        try {
          if (synchronised_)
            SyncCall([this, batch_tick] { Fire(batch_tick); }, nullptr);
          else
            Fire(batch_tick);
        } catch (...) {
          // No main loop to fire on, or a loop that went away: the batch is
          // dropped as after CloseThreadPool.
          LogTimerError("TZorTimerThread.Execute");
        }
        batch_.clear();
        // A burst's batch does not keep its storage.
        if (batch_.capacity() > 1024) std::vector<TZorTimer*>().swap(batch_);
      } else {
        wake_.WaitFor(wait);
      }
      if (stopping_) break;
    }
    delete this;
  }

  // The batch was taken out of the schedule, so only this call reaches it.
  // Timers due at the same tick fire in the order of their identity.
  void Fire(uint32_t tick) {
    for (size_t i = 0; !stopping_ && i < batch_.size(); ++i) {
      TZorTimer* t = batch_[i];
      RegistryLock().lock();
      TimerService* service = g_service;
      // Gone, disabled, or rearmed at another tick since the batch was taken:
      // not this batch's any more.
      if (service != service_ || !service->Alive(t) || !t->enabled_ || t->due_ != tick) {
        RegistryLock().unlock();
        continue;
      }
      FireOne(t);  // releases the registry lock
    }
  }

  void FireOne(TZorTimer* t) {
    TZorTimerEvent event;
    TZorThread* thread = t->target_thread_;
    TZorJob* job = t->target_job_;
    bool has_event = t->event_ && *t->event_;
    if (has_event) event = *t->event_;
    bool call_job = !has_event && t->call_job_ && job != nullptr;
    // Nothing to fire: the timer ends disabled, in no ring.
    bool no_target = !has_event && !call_job && (thread == nullptr || job == nullptr);
    if (t->auto_disable_ || no_target) {
      t->enabled_ = false;
      t->due_ = 0;
    } else {
      Schedule(t);
    }
    if (t->auto_destroy_) delete t;
    RegistryLock().unlock();
    try {
      if (has_event)
        event();
      else if (call_job)
        job->Run(nullptr);
      else if (thread != nullptr && job != nullptr)
        TZorThread::PostJob(thread, job);
    } catch (...) {
      LogTimerError("TZorTimer.Event");
    }
  }

  TimerService* const service_;
  const bool synchronised_;
  std::atomic<bool> stopping_{false};
  TZorCritSec lock_;  // the schedule lock
  tObjListOf<TickRing> schedule_{64};
  std::unique_ptr<TickRing> spare_ring_;  // an emptied ring kept for the next tick
  // The timers of the tick being fired (only the timer thread, or the main
  // thread in its stead while the timer thread waits).
  std::vector<TZorTimer*> batch_;
  // The tick the thread sleeps until (UINT32_MAX: no timer; 0: awake or
  // woken, it reads the schedule before it sleeps again). Schedule lock.
  uint32_t wait_tick_ = 0;
  TZorEvent wake_{false, false};
};

// ---- TZorTimer ---------------------------------------------------------------

TZorTimer::TZorTimer(bool multithreaded) : multithreaded_(multithreaded) {
  std::lock_guard<TZorCritSec> lock(RegistryLock());
  TimerService* service = g_service;
  if (service == nullptr) {
    Retired().Insert(Key(this), this);
    return;
  }
  // Under the registry lock, so two first timers made at once start one
  // thread.
  TZorTimerThread*& slot = multithreaded ? service->free_thread : service->sync_thread;
  if (slot == nullptr) {
    auto* thread = new TZorTimerThread(service, !multithreaded);
    thread->Start();
    slot = thread;
  }
  thread_ = slot;
  service->registry.Insert(this);
}

TZorTimer::~TZorTimer() {
  try {
    std::lock_guard<TZorCritSec> lock(RegistryLock());
    TimerService* service = g_service;
    if (service != nullptr && service->Alive(this)) {
      service->registry.Remove(this);
      enabled_ = false;
      thread_->Remove(this);  // a timer in a ring leaves it

    } else if (Retired().Contains(Key(this))) {
      Retired().Remove(Key(this));
    }
  } catch (...) {
    LogTimerError("TZorTimer.Destroy");
  }
}

void TZorTimer::EnableCommon(TZorTimer* timer, uint32_t interval_ms, TZorTimerEvent* event,
                             TZorThread* thread, TZorJob* job, bool call_job, bool auto_disable,
                             bool auto_destroy) {
  if (timer == nullptr) return;
  std::lock_guard<TZorCritSec> lock(RegistryLock());
  TimerService* service = g_service;
  if (service == nullptr || !service->Alive(timer)) return;
  timer->auto_disable_ = auto_disable || auto_destroy;
  timer->auto_destroy_ = auto_destroy;
  if (event != nullptr) {
    if (timer->event_)
      *timer->event_ = std::move(*event);
    else
      timer->event_ = std::make_unique<TZorTimerEvent>(std::move(*event));
    timer->target_thread_ = nullptr;
    timer->target_job_ = nullptr;
    timer->call_job_ = false;
  } else {
    timer->event_.reset();
    timer->target_thread_ = thread;
    timer->target_job_ = job;
    timer->call_job_ = call_job;
  }
  timer->interval_ = interval_ms / service->tick_ms;
  if (timer->interval_ == 0) timer->interval_ = 1;
  if (!timer->enabled_) {
    timer->enabled_ = true;
    timer->thread_->Schedule(timer);
  } else {
    timer->thread_->Reschedule(timer);
  }
}

void TZorTimer::Enable(TZorTimer* timer, uint32_t interval_ms, TZorTimerEvent event,
                       bool auto_disable, bool auto_destroy) {
  EnableCommon(timer, interval_ms, &event, nullptr, nullptr, false, auto_disable, auto_destroy);
}

void TZorTimer::Enable(TZorTimer* timer, uint32_t interval_ms, TZorThread* thread, TZorJob* job,
                       bool auto_disable, bool auto_destroy) {
  EnableCommon(timer, interval_ms, nullptr, thread, job, false, auto_disable, auto_destroy);
}

void TZorTimer::Enable(TZorTimer* timer, uint32_t interval_ms, TZorJob* job, bool auto_disable,
                       bool auto_destroy) {
  EnableCommon(timer, interval_ms, nullptr, nullptr, job, true, auto_disable, auto_destroy);
}

void TZorTimer::Disable(TZorTimer* timer) {
  if (timer == nullptr) return;
  std::lock_guard<TZorCritSec> lock(RegistryLock());
  TimerService* service = g_service;
  if (service == nullptr || !service->Alive(timer) || !timer->enabled_) return;
  timer->enabled_ = false;
  timer->thread_->Remove(timer);
}

void TZorTimer::Reset(TZorTimer* timer) {
  if (timer == nullptr) return;
  std::lock_guard<TZorCritSec> lock(RegistryLock());
  TimerService* service = g_service;
  if (service == nullptr || !service->Alive(timer) || !timer->enabled_) return;
  timer->thread_->Reschedule(timer);
}

void TZorTimer::Stop(TZorTimer*& timer) {
  if (timer == nullptr) return;
  std::lock_guard<TZorCritSec> lock(RegistryLock());
  TimerService* service = g_service;
  bool alive = service != nullptr && service->Alive(timer);
  if (alive || Retired().Contains(Key(timer))) {
    delete timer;
    timer = nullptr;
  }
}

bool TZorTimer::Enabled() const {
  std::lock_guard<TZorCritSec> lock(RegistryLock());
  return enabled_;
}
uint32_t TZorTimer::Interval() const {
  std::lock_guard<TZorCritSec> lock(RegistryLock());
  return interval_;
}
uint32_t TZorTimer::Due() const {
  std::lock_guard<TZorCritSec> lock(RegistryLock());
  return due_;
}

// ---- service -------------------------------------------------------------------

uint32_t TimerCurrentTick() {
  std::lock_guard<TZorCritSec> lock(RegistryLock());
  return g_service != nullptr ? g_service->Tick() : 0;
}

void TimerServiceStart() {
  std::lock_guard<TZorCritSec> lock(RegistryLock());
  if (g_service != nullptr) return;
  g_service = new TimerService;
  uint32_t tick = TimerTickMs;
  g_service->tick_ms = tick == 0 ? 1 : tick;
}

void TimerServiceStop() {
  CloseThreadPool();
  TimerService* service;
  {
    std::lock_guard<TZorCritSec> lock(RegistryLock());
    service = g_service;
    if (service == nullptr) return;
    // From here no timer is alive: none reaches the timer threads any more,
    // and the threads, once told to stop, may free themselves at any time.
    g_service = nullptr;
    service->registry.ForEach([](TZorTimer* t) { Retired().Insert(Key(t), t); });
    service->registry.Clear();
    if (service->sync_thread != nullptr) service->sync_thread->StopThread();
    if (service->free_thread != nullptr) service->free_thread->StopThread();
    service->sync_thread = service->free_thread = nullptr;
  }
  WaitWithMessages(service->no_threads, 10000);
  std::vector<std::thread> started;
  {
    std::lock_guard<TZorCritSec> lock(RegistryLock());
    started.swap(service->started);
    // A timer thread stuck in an event past the wait still uses the state:
    // it is kept, and the thread is let go.
    if (service->thread_count != 0) {
      for (std::thread& t : started) t.detach();
      return;
    }
  }
  // Every thread has counted itself out: each is past its last touch of the
  // state and ends at once.
  for (std::thread& t : started) t.join();
  delete service;
}

TZorTimerCounts TimerCounts() {
  TZorTimerCounts c;
  std::lock_guard<TZorCritSec> lock(RegistryLock());
  if (TimerService* service = g_service) {
    c.running = true;
    c.timers = service->registry.Count();
    c.threads = service->thread_count;
  }
  return c;
}

}  // namespace zor
