#include "zor/threads/thread_pool.h"

#include <cxxabi.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <cstddef>
#include <cstdlib>
#include <list>
#include <system_error>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "zor/containers/ptr_set.h"
#include "zor/log/log_files.h"
#include "zor/platform/adaptive_lock.h"
#include "zor/platform/message_loop.h"
#include "zor/platform/slot_stack.h"

namespace zor {

namespace {

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = (status == 0 && out != nullptr) ? out : name;
  std::free(out);
  // Log texts use the class name without the namespace.
  if (result.rfind("zor::", 0) == 0) result.erase(0, 5);
  return result;
}

std::string ExceptionClassName(const std::exception& e) {
  if (auto* z = dynamic_cast<const Exception*>(&e)) return z->ClassName();
  return Demangle(typeid(e).name());
}

void LogThread(const char* text) {
  if (LogThreadExceptions) LogException(text, std::current_exception(), "THREAD");
}
void LogError(const std::string& text) {
  if (LogExceptions) LogException(text, std::current_exception(), "ERROR");
}

void SetPriority(TZorThreadPriority p) {
  static constexpr int kNice[] = {19, 10, 5, 0, -5, -10};
  int nice = kNice[static_cast<int>(p)];
  if (nice == 0) return;
  // A raised priority needs privileges; without them the worker runs normal.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice);
}

void NoSync(const std::function<void()>&, TZorWorkerThread*) {}

}  // namespace

std::string TZorPostable::ClassName() const { return Demangle(typeid(*this).name()); }

// ---- pool state ------------------------------------------------------------

// The pool lock lives for the whole process, so that a post racing with pool
// stop finds the state gone instead of a freed lock.
AdaptiveCritSec& PoolLock() {
  static AdaptiveCritSec* lock = new AdaptiveCritSec;
  return *lock;
}

// A virtual thread's two job queues (TZorThread::jobs_ and run_). On cache
// lines of their own: posters write one while the worker takes from the
// other. Node blocks of 4: the queues of a connection's virtual thread rarely
// hold more than a few jobs.
struct TZorJobQueues {
  alignas(64) tXListOf<TZorPostable> a{4};
  alignas(64) tXListOf<TZorPostable> b{4};
  TZorJobQueues* next_spare = nullptr;
  // A pair that grew for a burst is freed instead of kept spare.
  bool Small() const { return a.BlockCount() + b.BlockCount() <= 2; }
  // The pair that holds the queues q1 and q2: a, the lower, is its first
  // member.
  static TZorJobQueues* Of(tXListOf<TZorPostable>* q1, tXListOf<TZorPostable>* q2) {
    return reinterpret_cast<TZorJobQueues*>(std::less<>()(q1, q2) ? q1 : q2);
  }
};
static_assert(std::is_standard_layout_v<TZorJobQueues> && offsetof(TZorJobQueues, a) == 0);

// The registered virtual threads, one per connection in the multithreaded
// and blocking modes, spread over shards by address. A shard's lock guards
// the registration, the job queues and the state bits of its threads: PostJob
// checks a thread against its shard before touching it, and Finalize takes it
// out under the same lock, so a post never touches a freed thread. Each shard
// also keeps spare job queue pairs for the next posts of its threads. Up to
// kSpareQueues pairs are kept in all while any virtual thread holds a pair,
// so that a busy server with many connections in flight does not free and
// make pairs per request; once none holds one (every connection idle) the
// spares go down to kQuietSpareQueues. The shards live for the whole process,
// like the pool lock (a post racing with pool stop finds them there).
// (bench_threads, four posters, on a busy machine: against everything under
// the pool lock, 64 virtual threads about 1.8x the jobs per second and 2.8x
// per CPU-second, 1000 about 1.15x and 1.5x; lesson4 --multithreaded /TIME
// about half the futex calls and context switches per request.)
struct alignas(64) ThreadShard {
  ShortLock lock;
  TZorJobQueues* spares = nullptr;
  tPtrSet threads;

  static constexpr size_t kCount = 256;
  static constexpr size_t kSpareQueues = 4096;
  static constexpr size_t kQuietSpareQueues = 256;
  // Pairs held by virtual threads and kept spare, over all shards.
  static inline std::atomic<size_t> held_queues{0};
  static inline std::atomic<size_t> spare_queues{0};

  static ThreadShard* All() {
    static auto* shards = new ThreadShard[kCount];
    return shards;
  }
  static ThreadShard& Of(const TZorThread* t) {
    // Fibonacci hashing: the high bits of the product mix every bit of the
    // address, the low ones of which are the same for all threads.
    const uint64_t a = reinterpret_cast<uintptr_t>(t);
    return All()[(a * 0x9E3779B97F4A7C15ull) >> 56];
  }
  static_assert(kCount == 256, "Of takes the top 8 bits");

  // Gives t a queue pair (a spare one if there is one). Lock held.
  void AttachQueues(TZorThread* t) {
    TZorJobQueues* q = spares;
    if (q != nullptr) {
      spares = q->next_spare;
      q->next_spare = nullptr;
      spare_queues.fetch_sub(1, std::memory_order_relaxed);
    } else {
      q = new TZorJobQueues;
    }
    held_queues.fetch_add(1, std::memory_order_relaxed);
    t->jobs_ = &q->a;
    t->run_ = &q->b;
  }
  // Takes t's pair away from it (null when it has none). Lock held.
  static TZorJobQueues* TakeQueues(TZorThread* t) {
    if (t->jobs_ == nullptr) return nullptr;
    TZorJobQueues* q = TZorJobQueues::Of(t->jobs_, t->run_);
    t->jobs_ = t->run_ = nullptr;
    return q;
  }
  // Keeps the empty pair q spare or frees it. Lock held; the caller then
  // calls QueuesGivenBack once it has let the lock go.
  void KeepOrFree(TZorJobQueues* q) {
    assert(q->a.Empty() && q->b.Empty());
    if (spare_queues.load(std::memory_order_relaxed) < kSpareQueues && q->Small()) {
      q->next_spare = spares;
      spares = q;
      spare_queues.fetch_add(1, std::memory_order_relaxed);
    } else {
      delete q;
    }
  }
  // Counts a pair given back; the last one held trims the spares of every
  // shard. Counted out after the trim, so that whoever sees no pair held
  // sees the trimmed spares too. No shard lock held.
  static void QueuesGivenBack() {
    if (held_queues.load(std::memory_order_acquire) == 1 &&
        spare_queues.load(std::memory_order_relaxed) > kQuietSpareQueues)
      TrimSpares(kQuietSpareQueues);
    held_queues.fetch_sub(1, std::memory_order_acq_rel);
  }
  static void TrimSpares(size_t keep) {
    for (size_t i = 0; i < kCount; ++i) {
      ThreadShard& s = All()[i];
      std::lock_guard<ShortLock> lock(s.lock);
      while (s.spares != nullptr && spare_queues.load(std::memory_order_relaxed) > keep) {
        TZorJobQueues* q = s.spares;
        s.spares = q->next_spare;
        spare_queues.fetch_sub(1, std::memory_order_relaxed);
        delete q;
      }
    }
  }
  // Pool stop: forgets every registration and frees the spares.
  static void Reset() {
    TrimSpares(0);
    for (size_t i = 0; i < kCount; ++i) {
      ThreadShard& s = All()[i];
      std::lock_guard<ShortLock> lock(s.lock);
      s.threads.Clear();
    }
    held_queues.store(0, std::memory_order_relaxed);
  }
  static size_t ThreadCount() {
    size_t n = 0;
    for (size_t i = 0; i < kCount; ++i) {
      ThreadShard& s = All()[i];
      std::lock_guard<ShortLock> lock(s.lock);
      n += s.threads.Count();
    }
    return n;
  }
};

struct PoolState {
  PoolState() = default;
  PoolState(const PoolState&) = delete;
  PoolState& operator=(const PoolState&) = delete;
  ~PoolState() = default;

  tObjListOf<TZorWorkerThread> workers{128};
  // Mirrors workers.Count() for the posts that hand a virtual thread to an
  // idle worker without the pool lock.
  std::atomic<size_t> worker_count{0};
  // The idle workers, a stack of their slots (the most recently idled is
  // reused first) without a lock: a post that finds no virtual thread
  // waiting hands its own to the top one directly, and a worker that finds
  // none waiting after its turn goes onto it, neither of them under the pool
  // lock (see DirectHandOff and TZorWorkerThread::IdleWithoutLock). Each
  // worker has a slot from creation until it is freed (pool lock held for
  // giving it and taking it back); whoever pops a worker owns its wake-up.
  // (lesson4 --multithreaded on /TIME, 100 connections: with the stack
  // under the pool lock, a third of the process's futex calls were waits
  // and wakes of the pool lock itself, the message thread's posts among
  // them.)
  static constexpr uint32_t kWorkerSlots = 65536;  // PoolMaxWorkers is 16 bits
  SlotStack idle{kWorkerSlots};
  std::unique_ptr<TZorWorkerThread*, decltype(&std::free)> slot_workers{
      static_cast<TZorWorkerThread**>(std::calloc(kWorkerSlots, sizeof(TZorWorkerThread*))),
      &std::free};
  std::vector<uint32_t> free_slots;  // pool lock held
  uint32_t slots_used = 0;           // pool lock held
  // Made again when it runs empty after a burst (kReadyKeepBlocks), so that
  // the nodes of a burst of thousands of ready virtual threads are not kept.
  std::unique_ptr<tXListOf<TZorThread>> ready = std::make_unique<tXListOf<TZorThread>>(128);
  static constexpr size_t kReadyKeepBlocks = 8;
  TZorBaseMessage quit_message;
  size_t running = 0;
  TZorEvent no_workers{true, true};
  // The threads of the workers, joined once CloseThreadPool has seen them
  // end. A worker that leaves for the idle limit lets its own go.
  std::list<std::thread> handles;
  std::vector<TZorThreadCallback*> callbacks;
  size_t callbacks_in_use = 0;
  std::atomic<bool> open{true};
  // Mirrors ready->Count() for the workers' lock-free check.
  std::atomic<size_t> ready_count{0};
  // Counts the workers pushed onto the idle stack (read by spinning workers):
  // a worker spins only while it is among the kParkSpinners most recently
  // idled, which are the ones GetThread hands work to first.
  std::atomic<uint64_t> idle_pushes{0};
  // Workers woken (or told while spinning) to run a virtual thread that have
  // not yet looked at the ready list again. While kMaxWaking of them are on
  // their way a post only queues its virtual thread: each of those workers,
  // once running, passes the turn on to the next idle worker when virtual
  // threads still wait (PassTurn). So a burst of readiness costs the posting
  // thread (the message thread, mostly) two wake-ups instead of one per
  // virtual thread, the other wake-ups are made by workers, in parallel with
  // each other, and workers that finish meanwhile take the waiting virtual
  // threads themselves without anyone being woken. (lesson4 --multithreaded
  // on /TIME, 100 and 1000 connections: about 1.6x the requests per
  // CPU-second of a wake-up per post, and more requests per second; one
  // worker on its way instead of two lost throughput.)
  // Written with seq_cst: a post raises ready_count and then reads waking,
  // the woken worker lowers waking and then reads ready_count, so at least
  // one of the two sees the other and no virtual thread is left waiting
  // beside an idle worker.
  static constexpr uint32_t kMaxWaking = 2;
  std::atomic<uint32_t> waking{0};
  // w is the caller, or was taken off the stack (or made) by the caller, and
  // has nothing assigned. Any thread.
  void PushIdle(TZorWorkerThread* w) {
    const uint64_t n = idle_pushes.fetch_add(1, std::memory_order_relaxed) + 1;
    w->idle_push_.store(n, std::memory_order_relaxed);
    idle.Push(w->slot_);
  }
  // The idle worker pushed last, now owned by the caller, or null. Any
  // thread.
  TZorWorkerThread* PopIdle() {
    const uint32_t slot = idle.Pop();
    return slot == SlotStack::kNone ? nullptr : slot_workers.get()[slot];
  }
  // Wakes every idle worker with nothing assigned, so that each leaves its
  // loop: the pool is closed. Any thread.
  void DismissIdle() {
    while (TZorWorkerThread* w = PopIdle()) w->Wake();
  }
  void AddWorker(TZorWorkerThread* w) {
    workers.Insert(reinterpret_cast<uintptr_t>(w), w);
    worker_count.store(workers.Count(), std::memory_order_relaxed);
  }
  void RemoveWorker(TZorWorkerThread* w) {
    const uintptr_t key = reinterpret_cast<uintptr_t>(w);
    if (workers.Contains(key)) workers.Remove(key);
    worker_count.store(workers.Count(), std::memory_order_relaxed);
  }

  // The stage latency marks of the pool (platform/stage_latency.h); nothing
  // in an ordinary build.
#if defined(ZOR_STAGE_LATENCY) && ZOR_STAGE_LATENCY
  static void NoteReady(TZorThread* t) { t->ready_since_ = stage_latency::Now(); }
  static void NoteTaken(TZorThread* t) {
    stage_latency::RecordSince(stage_latency::Stage::kReadyQueue, t->ready_since_);
  }
  static void NoteAssigned(TZorWorkerThread* w) { w->assigned_at_ = stage_latency::Now(); }
  static void NoteAwake(TZorWorkerThread* w) {
    stage_latency::RecordSince(stage_latency::Stage::kWakeUp, w->assigned_at_);
  }
  static void NoteJob(TZorWorkerThread* w) { ++w->turn_jobs_; }
  static void NoteTurnEnd(TZorWorkerThread* w) {
    stage_latency::Record(stage_latency::Stage::kTurnJobs, w->turn_jobs_);
    w->turn_jobs_ = 0;
  }
#else
  static void NoteReady(TZorThread*) {}
  static void NoteTaken(TZorThread*) {}
  static void NoteAssigned(TZorWorkerThread*) {}
  static void NoteAwake(TZorWorkerThread*) {}
  static void NoteJob(TZorWorkerThread*) {}
  static void NoteTurnEnd(TZorWorkerThread*) {}
#endif
  TZorWorkerThread* CreateWorker();
  TZorWorkerThread* GetThread();
  // Puts t, marked queued_ by whoever made it ready, at the end of the ready
  // list.
  void AddReady(TZorThread* t) {
    NoteReady(t);
    ready->AddLast(t);
    ready_count.store(ready->Count(), std::memory_order_seq_cst);
  }
  TZorThread* TakeNextReady();
  // Under the pool lock; the caller wakes the worker after unlocking (a
  // worker with work assigned is never told to end by anyone else, so it is
  // still there to be woken).
  static void Assign(TZorThread* t, TZorWorkerThread* w) {
    w->assigned_ = t;
    t->worker_.store(w, std::memory_order_release);
  }
  void ParkOrEnd(TZorWorkerThread* w);
  // The fast form of a post that makes t ready: with no virtual thread
  // waiting, fewer than kMaxWaking workers on their way and the spares
  // complete, t goes straight to the idle worker on top of the stack, which
  // the caller wakes; null when any of that fails (then the post goes
  // through the ready list under the pool lock). t's shard lock held (which
  // keeps the pool alive: it is freed only after every shard lock was
  // taken).
  TZorWorkerThread* DirectHandOff(TZorThread* t);
  // Hands the first ready virtual thread to an idle (or new) worker and
  // counts it as waking; answers the worker to wake after unlocking, or null.
  // Under the pool lock.
  TZorWorkerThread* StartWaking();
  void DestroyCallbacks();
};

namespace {
// Written under PoolLock(); read under it, or under a shard lock while
// g_open is set (the state is freed only after ThreadShard::Reset has taken
// every shard lock).
std::atomic<PoolState*> g_pool{nullptr};
// g_pool is there and open: what PostJob and TZorThread's constructor check
// under a shard lock. Written under the pool lock.
std::atomic<bool> g_open{false};
std::atomic<ThreadId> g_main_thread{};

}  // namespace

TZorWorkerThread* PoolState::CreateWorker() {
  auto* w = new TZorWorkerThread(this);
  if (free_slots.empty()) {
    // Never more workers than slots: the worker set holds at most
    // PoolMaxWorkers, and a slot comes back before its worker leaves it.
    w->slot_ = slots_used++;
  } else {
    w->slot_ = free_slots.back();
    free_slots.pop_back();
  }
  slot_workers.get()[w->slot_] = w;
  if (running++ == 0) no_workers.ResetEvent();
  try {
    if (pool_detail::FailWorkerCreation)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread creation refused");
    // The new worker waits for the pool lock (held here) before it looks at
    // its handle.
    handles.emplace_front([w] { w->Execute(); });
    w->handle_ = handles.begin();
    w->id_.store(w->handle_->get_id(), std::memory_order_release);
  } catch (...) {
    delete w;  // its destructor counts it out again
    throw;
  }
  return w;
}

TZorWorkerThread* PoolState::GetThread() {
  TZorWorkerThread* w = PopIdle();
  if (w == nullptr && workers.Count() < PoolMaxWorkers) {
    try {
      w = CreateWorker();
      AddWorker(w);
    } catch (const std::exception& e) {
      LogThread("GetThread WorkerThread.Create");
      if (workers.Empty()) throw EThreadLimitReached(ExceptionClassName(e) + ":" + e.what());
      w = nullptr;
    }
  }
  if (w == nullptr) return nullptr;
  while (workers.Count() < PoolMaxWorkers && idle.Count() < PoolSpareWorkers) {
    try {
      TZorWorkerThread* spare = CreateWorker();
      AddWorker(spare);
      PushIdle(spare);
    } catch (...) {
      LogThread("GeetThread WorkerThread.Create");
      break;
    }
  }
  return w;
}

// A ready virtual thread has jobs: they leave its queue only on the worker
// that runs its turn, which begins once it is taken here.
TZorThread* PoolState::TakeNextReady() {
  if (ready->Empty()) return nullptr;
  TZorThread* t = ready->RemoveFirst();
  ready_count.store(ready->Count(), std::memory_order_release);
  if (ready->Empty() && ready->BlockCount() > kReadyKeepBlocks) {
    try {
      ready = std::make_unique<tXListOf<TZorThread>>(128);
    } catch (...) {
      // Keeping the grown list is harmless; the virtual thread taken must
      // still run.
    }
  }
  NoteTaken(t);
  return t;
}

// A worker with nothing to do goes back to the idle stack, or ends when the
// idle limit is reached. Under the pool lock.
void PoolState::ParkOrEnd(TZorWorkerThread* w) {
  if (idle.Count() >= PoolIdleLimit) {
    RemoveWorker(w);
    w->assigned_ = nullptr;
    w->Wake();  // wakes with nothing assigned: leaves its loop
  } else {
    PushIdle(w);
  }
}

TZorWorkerThread* PoolState::StartWaking() {
  TZorWorkerThread* w = GetThread();
  if (w == nullptr) return nullptr;
  if (TZorThread* next = TakeNextReady()) {
    Assign(next, w);
    NoteAssigned(w);
    w->waking_ = true;
    waking.fetch_add(1, std::memory_order_seq_cst);
    return w;
  }
  ParkOrEnd(w);
  return nullptr;
}

TZorWorkerThread* PoolState::DirectHandOff(TZorThread* t) {
  if (!open.load(std::memory_order_seq_cst) || ready_count.load(std::memory_order_seq_cst) != 0 ||
      waking.load(std::memory_order_seq_cst) >= kMaxWaking)
    return nullptr;
  // Taking a spare starts another one while the set is not full: that needs
  // the pool lock.
  if (idle.Count() <= PoolSpareWorkers &&
      worker_count.load(std::memory_order_relaxed) < PoolMaxWorkers)
    return nullptr;
  TZorWorkerThread* w = PopIdle();
  if (w == nullptr) return nullptr;
  Assign(t, w);
  NoteAssigned(w);
  w->waking_ = true;
  waking.fetch_add(1, std::memory_order_seq_cst);
  return w;
}

void PoolState::DestroyCallbacks() {
  for (TZorThreadCallback*& cb : callbacks) {
    try {
      cb->DestroyCallback();
    } catch (...) {
      LogThread("RemoteThreadCallbacks TZorThreadCallback.DestroyCallback");
    }
    cb = nullptr;
  }
  callbacks.clear();
}

// ---- TZorThread --------------------------------------------------------------

TZorThread::TZorThread() {
  ThreadShard& shard = ThreadShard::Of(this);
  std::lock_guard<ShortLock> lock(shard.lock);
  if (!g_open.load(std::memory_order_acquire)) throw Exception("Thread Pool already closed.");
  shard.threads.Insert(this);
}

TZorThread::~TZorThread() {
  // Finalize gave the queues back; a thread freed without it (left over after
  // the pool closed, or never registered) may still hold them.
  if (jobs_ != nullptr) delete TZorJobQueues::Of(jobs_, run_);
  // Only a constructor that raised after the base was built gets here with the
  // guard still set: take the half-made thread out of the set again.
  if (destroy_guard_ || has_info_) {
    ThreadShard& shard = ThreadShard::Of(this);
    std::lock_guard<ShortLock> lock(shard.lock);
    if (destroy_guard_) shard.threads.Remove(this);
    DropInfoLocked();
  }
}

namespace {
// The Info maps of the threads that made one. Never freed (a thread may be
// freed late in the shutdown); guarded by InfoLock().
using InfoMaps = std::map<const TZorThread*, std::map<std::string, std::string>>;
InfoMaps& ThreadInfos() {
  static auto* infos = new InfoMaps;
  return *infos;
}
ShortLock& InfoLock() {
  static auto* lock = new ShortLock;
  return *lock;
}
}  // namespace

std::map<std::string, std::string>& TZorThread::Info() {
  ThreadShard& shard = ThreadShard::Of(this);
  std::lock_guard<ShortLock> lock(shard.lock);
  std::lock_guard<ShortLock> info_lock(InfoLock());
  // A map's nodes never move, so the reference stays good until Finalize.
  std::map<std::string, std::string>& info = ThreadInfos()[this];
  has_info_ = true;
  return info;
}

void TZorThread::DropInfoLocked() {
  if (!has_info_) return;
  has_info_ = false;
  std::lock_guard<ShortLock> info_lock(InfoLock());
  ThreadInfos().erase(this);
}

void TZorThread::Destroy(TZorThread* thread) {
  if (thread == nullptr) return;
  if (thread->destroy_guard_)
    throw EInvalidOperation("TZorThread.Destroy called directly. Use TZorThread.Stop() instead.");
  delete thread;
}

bool TZorThread::PostJob(TZorThread* thread, TZorPostable* job, bool high_priority) {
  if (job == nullptr) return true;
  TZorWorkerThread* to_wake = nullptr;
  {
    ThreadShard& shard = ThreadShard::Of(thread);
    std::lock_guard<ShortLock> lock(shard.lock);
    if (!g_open.load(std::memory_order_acquire) || !shard.threads.Contains(thread)) return false;
    if (thread->jobs_ == nullptr) shard.AttachQueues(thread);
    if (high_priority) {
      thread->jobs_->AddFirst(job);
      ++thread->urgent_count_;
      thread->urgent_.store(true, std::memory_order_release);
    } else {
      thread->jobs_->AddLast(job);
    }
    // Running or waiting for a worker: its turn comes without the pool lock.
    if (thread->active_ || thread->queued_) return true;
    // This post makes it ready. From here on nobody else touches it until it
    // is in the ready list or handed to a worker: later posts only queue
    // behind, and it cannot be finalized without a turn.
    thread->queued_ = true;
    // Nothing waits: straight to an idle worker, without the pool lock.
    if (PoolState* pool = g_pool.load(std::memory_order_acquire))
      to_wake = pool->DirectHandOff(thread);
  }
  // Woken outside the locks, like the wake-up below.
  if (to_wake != nullptr) {
    to_wake->Wake();
    return true;
  }
  {
    std::lock_guard<AdaptiveCritSec> lock(PoolLock());
    PoolState* pool = g_pool.load();
    // Closed meanwhile: the job stays queued, as on every virtual thread
    // still registered at close.
    if (pool == nullptr || !pool->open) return true;
    pool->AddReady(thread);
    // A worker on its way passes the turn on (see PoolState::waking).
    if (pool->waking.load(std::memory_order_seq_cst) >= PoolState::kMaxWaking) return true;
    try {
      to_wake = pool->StartWaking();
    } catch (...) {
      // No worker exists to run it: undo the post so that the job stays with
      // the caller, who learns of it from the exception. The thread is still
      // last in the ready list (the pool lock has been held since), and
      // stays there when others posted behind this job meanwhile.
      ThreadShard& shard = ThreadShard::Of(thread);
      std::lock_guard<ShortLock> shard_lock(shard.lock);
      thread->UnpostLocked(job, high_priority);
      if (!thread->HasJobsLocked()) {
        pool->ready->RemoveLast();
        pool->ready_count.store(pool->ready->Count(), std::memory_order_release);
        thread->queued_ = false;
        if (TZorJobQueues* q = ThreadShard::TakeQueues(thread)) {
          shard.KeepOrFree(q);
          // Not QueuesGivenBack: it takes other shard locks; the count may
          // only overstate the pairs held, which delays a trim.
          ThreadShard::held_queues.fetch_sub(1, std::memory_order_acq_rel);
        }
      }
      throw;
    }
  }
  // Woken outside the lock, so that the futex call does not lengthen the
  // section every poster and worker queues on (bench_threads, 64 virtual
  // threads: from 0.5x to about 2x the plain queue's rate, with the
  // one-word wake-up and the spinning pool lock).
  if (to_wake != nullptr) to_wake->Wake();
  return true;
}

void TZorThread::UnpostLocked(TZorPostable* job, bool high_priority) {
  // The thread was idle before the post, so its queue is jobs_ alone: this
  // job first, or behind the high-priority jobs posted since. Rare; copies.
  std::vector<TZorPostable*> rest;
  bool found = false;
  while (!jobs_->Empty()) {
    TZorPostable* p = jobs_->RemoveFirst();
    if (!found && p == job) {
      found = true;
      continue;
    }
    rest.push_back(p);
  }
  for (TZorPostable* p : rest) jobs_->AddLast(p);
  if (found && high_priority && urgent_count_ > 0 && --urgent_count_ == 0)
    urgent_.store(false, std::memory_order_release);
}

bool TZorThread::Stop() {
  TZorPostable* quit;
  {
    std::lock_guard<AdaptiveCritSec> lock(PoolLock());
    PoolState* pool = g_pool.load();
    if (pool == nullptr) return false;
    quit = &pool->quit_message;
  }
  return PostJob(this, quit);
}

bool TZorThread::RunJob() {
  TZorPostable* job = current_job_;
  if (TZorJob* j = job != nullptr ? job->AsJob() : nullptr) {
    if (j->Run(this)) j->Kill();
    return false;
  }
  throw Exception("Error!! TZorThread -> Unknown Job class: " +
                  (job != nullptr ? job->ClassName() : std::string("nil")));
}

void TZorThread::KillJob() {
  TZorPostable* job = current_job_;
  if (job == nullptr) return;
  TZorJob* j = job->AsJob();
  if (j == nullptr) return;
  try {
    j->Kill();
  } catch (...) {
    std::string name;
    try {
      name = j->ClassName();
    } catch (...) {
      name = "Unknown_class";
    }
    LogError("TZorThread.KillJob (" + name + ")");
  }
}

void TZorThread::TakeFirstLocked() {
  if (jobs_ == nullptr) {
    current_job_ = nullptr;
    return;
  }
  if (urgent_count_ > 0 && !run_->Empty()) {
    // High-priority jobs overtake what the worker had already taken over:
    // put run_ back behind them at the front of jobs_ (rare; allocates).
    std::vector<TZorPostable*> urgent;
    urgent.reserve(urgent_count_);
    for (size_t i = 0; i < urgent_count_; ++i) urgent.push_back(jobs_->RemoveFirst());
    while (!run_->Empty()) jobs_->AddFirst(run_->RemoveLast());
    for (auto it = urgent.rbegin(); it != urgent.rend(); ++it) jobs_->AddFirst(*it);
  }
  if (run_->Empty()) {
    std::swap(run_, jobs_);
    urgent_count_ = 0;
    urgent_.store(false, std::memory_order_release);
  }
  current_job_ = run_->RemoveFirst();
}

void TZorThread::Finalize(const TZorPostable* quit) {
  ThreadShard& shard = ThreadShard::Of(this);
  tXListOf<TZorPostable>* first;
  tXListOf<TZorPostable>* second;
  TZorJobQueues* q;
  {
    std::lock_guard<ShortLock> lock(shard.lock);
    if (!shard.threads.Remove(this))
      throw EInvalidPointer("TZorThread.Finalize called more than once.");
    urgent_count_ = 0;
    urgent_.store(false, std::memory_order_release);
    active_ = queued_ = false;
    destroy_guard_ = false;
    first = run_;
    second = jobs_;
    q = ThreadShard::TakeQueues(this);
  }
  // Unregistered: no post reaches the queues any more, so the jobs are killed
  // outside the lock (a Kill may post to other threads of the shard).
  if (q != nullptr) {
    for (tXListOf<TZorPostable>* part : {first, second}) {
      while (!part->Empty()) {
        current_job_ = part->RemoveFirst();
        if (current_job_ == quit) continue;
        try {
          KillJob();
        } catch (...) {
          LogError("TZorThread.Destroy (MsgList.KillJob)");
        }
      }
    }
  }
  current_job_ = nullptr;
  {
    std::lock_guard<ShortLock> lock(shard.lock);
    DropInfoLocked();
    if (q != nullptr) shard.KeepOrFree(q);
  }
  if (q != nullptr) ThreadShard::QueuesGivenBack();
}

// ---- TZorWorkerThread --------------------------------------------------------

TZorWorkerThread::~TZorWorkerThread() {
  try {
    std::lock_guard<AdaptiveCritSec> lock(PoolLock());
    if (PoolState* pool = pool_) {
      pool->RemoveWorker(this);
      pool->slot_workers.get()[slot_] = nullptr;
      pool->free_slots.push_back(slot_);
      // Set under the lock: pool stop takes the lock before it frees the
      // event, so the event is never freed while this call still uses it.
      if (--pool->running == 0) pool->no_workers.SetEvent();
    }
  } catch (...) {
    LogError("TZorWorkerThread.Destroy");
  }
}

// Called by a worker woken for a virtual thread while others still wait: wakes
// the next one unless enough are on their way, before running its own job, so
// that the waiting virtual threads get workers in parallel.
void TZorWorkerThread::PassTurn() {
  TZorWorkerThread* next = nullptr;
  {
    std::lock_guard<AdaptiveCritSec> lock(PoolLock());
    PoolState* pool = pool_;
    if (pool->open && pool->waking.load(std::memory_order_relaxed) < PoolState::kMaxWaking &&
        !pool->ready->Empty()) {
      try {
        next = pool->StartWaking();
      } catch (...) {
        LogThread("TZorWorkerThread PassTurn");
      }
    }
  }
  if (next != nullptr) next->Wake();
}

// Waits for the wake-up. A worker that has just gone idle first spins
// briefly (about a microsecond or two), and only while it is among the
// kParkSpinners most recently idled workers, the ones GetThread hands work to
// first: a post that comes meanwhile costs neither the poster a futex wake nor
// the worker a sleep. Longer spins, or spins of every idle worker, were
// measured to cost more CPU time than the wake-ups they save (lesson4
// --multithreaded on /TIME, 10 and 100 connections: 2000 spins of every idle
// worker 13-14k requests per CPU-second, 300 spins of the two most recent
// 16-18k, no spin 19-20k). After the spin the worker sleeps in the kernel.
void TZorWorkerThread::Park() {
  for (int i = 0; i < kParkSpins; ++i) {
    if (wake_.WakePending()) break;
    if (pool_->idle_pushes.load(std::memory_order_relaxed) -
            idle_push_.load(std::memory_order_relaxed) >=
        kParkSpinners)
      break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  wake_.Park();
}

void TZorWorkerThread::RunStartCallbacks() {
  try {
    std::lock_guard<AdaptiveCritSec> lock(PoolLock());
    if (PoolState* pool = pool_) {
      ++pool->callbacks_in_use;
      for (TZorThreadCallback* cb : pool->callbacks) {
        try {
          cb->AfterThreadStart();
        } catch (...) {
          LogThread("DoAfterThreadStart TZorThreadCallback.AfterThreadStart");
        }
      }
    }
  } catch (...) {
  }
}

void TZorWorkerThread::RunStopCallbacks() {
  try {
    std::lock_guard<AdaptiveCritSec> lock(PoolLock());
    if (PoolState* pool = pool_) {
      for (auto it = pool->callbacks.rbegin(); it != pool->callbacks.rend(); ++it) {
        try {
          (*it)->BeforeThreadStop();
        } catch (...) {
          LogThread("DoBeforeThreadStop TZorThreadCallback.BeforeThreadStop");
        }
      }
      if (pool->callbacks_in_use > 0 && --pool->callbacks_in_use == 0) pool->DestroyCallbacks();
    }
  } catch (...) {
  }
}

void TZorWorkerThread::AwaitAssignment() {
  Park();
  if (waking_) {
    PoolState::NoteAwake(this);
    waking_ = false;
    pool_->waking.fetch_sub(1, std::memory_order_seq_cst);
    if (pool_->ready_count.load(std::memory_order_seq_cst) != 0) PassTurn();
  }
}

bool TZorWorkerThread::RunCurrentJob(TZorThread* t) {
  if (t->current_job_ == &pool_->quit_message) return true;
  try {
    return t->RunJob();
  } catch (...) {
    LogThread("TZorWorkerThread Work.RunJob");
    return true;
  }
}

// Fast path: with no other virtual thread waiting, no high-priority job to
// put first and the pool open, the next job of the same virtual thread is
// taken from the part of its queue this worker owns, without the pool lock.
// This is what Idle followed by taking the next ready virtual thread would
// choose. (bench_threads, 64 and 1000 virtual threads: from about 2x to about
// 3.5x the plain queue's rate.)
bool TZorWorkerThread::TakeNextOwnJob(TZorThread* t) {
  if (pool_->ready_count.load(std::memory_order_acquire) != 0 ||
      t->urgent_.load(std::memory_order_acquire) || !pool_->open.load(std::memory_order_acquire) ||
      t->run_->Empty())
    return false;
  t->current_job_ = t->run_->RemoveFirst();
  return true;
}

bool TZorWorkerThread::BeginTurn(TZorThread* t) {
  std::lock_guard<ShortLock> lock(ThreadShard::Of(t).lock);
  t->queued_ = false;
  t->active_ = true;
  t->TakeFirstLocked();
  return t->current_job_ != nullptr;
}

TZorWorkerThread::AfterTurn TZorWorkerThread::EndTurn(TZorThread* t, bool finalize) {
  if (finalize) {
    t->worker_.store(nullptr, std::memory_order_release);
    t->current_job_ = nullptr;
    try {
      t->Finalize(&pool_->quit_message);
    } catch (...) {
      LogThread("TZorWorkerThread Work.Finalize");
    }
    try {
      delete t;
    } catch (...) {
      LogThread("TZorWorkerThread Work.Free");
    }
    t = nullptr;
  }
  bool requeue = false;
  TZorJobQueues* given_back = nullptr;
  if (t != nullptr) {
    ThreadShard& shard = ThreadShard::Of(t);
    std::lock_guard<ShortLock> lock(shard.lock);
    t->worker_.store(nullptr, std::memory_order_release);
    t->current_job_ = nullptr;
    t->active_ = false;
    if (t->HasJobsLocked()) {
      // Behind every other waiting virtual thread; posts meanwhile only queue.
      t->queued_ = true;
      requeue = true;
    } else if ((given_back = ThreadShard::TakeQueues(t)) != nullptr) {
      shard.KeepOrFree(given_back);
    }
  }
  if (given_back != nullptr) ThreadShard::QueuesGivenBack();
  if (!requeue && IdleWithoutLock()) return AfterTurn::kPark;
  std::lock_guard<AdaptiveCritSec> lock(PoolLock());
  PoolState* pool = pool_;
  // Closed meanwhile: left queued, as every thread still registered at close.
  if (requeue && pool->open) pool->AddReady(t);
  return ChooseNextLocked(*pool);
}

// With no virtual thread waiting, the worker goes onto the idle stack without
// the pool lock; false leaves the choice to ChooseNextLocked (a virtual
// thread waits, the idle limit is reached, or the pool is closed). A post
// that makes a virtual thread ready meanwhile either finds this worker on
// the stack or is seen by the look at the ready list after the push (both
// sequentially consistent), and likewise CloseThreadPool's dismissal of the
// idle workers and the look at open after the push.
bool TZorWorkerThread::IdleWithoutLock() {
  PoolState& pool = *pool_;
  if (!pool.open.load(std::memory_order_seq_cst) ||
      pool.ready_count.load(std::memory_order_seq_cst) != 0 || pool.idle.Count() >= PoolIdleLimit)
    return false;
  assigned_ = nullptr;
  pool.PushIdle(this);
  // From here on this worker may already be someone else's to wake.
  if (!pool.open.load(std::memory_order_seq_cst))
    pool.DismissIdle();
  else if (pool.ready_count.load(std::memory_order_seq_cst) != 0)
    PassTurn();
  return true;
}

TZorWorkerThread::AfterTurn TZorWorkerThread::ChooseNextLocked(PoolState& pool) {
  assigned_ = nullptr;
  // Closed: CloseThreadPool is waiting for this worker; take nothing.
  if (!pool.open) return AfterTurn::kLeave;
  if (TZorThread* next = pool.TakeNextReady()) {
    assigned_ = next;
    next->worker_.store(this, std::memory_order_release);
    return AfterTurn::kAssigned;
  }
  if (pool.idle.Count() >= PoolIdleLimit) {
    pool.RemoveWorker(this);
    handle_->detach();
    pool.handles.erase(handle_);
    return AfterTurn::kLeave;
  }
  pool.PushIdle(this);
  return AfterTurn::kPark;
}

void TZorWorkerThread::Execute() {
  SetPriority(WorkerPriority);
  RunStartCallbacks();
  // A worker that takes the next virtual thread itself goes on without the
  // round trip through its own wake-up event.
  bool self_assigned = false;
  for (;;) {
    try {
      if (!self_assigned) AwaitAssignment();
      self_assigned = false;
      TZorThread* t = assigned_;
      if (t == nullptr) break;
      bool finalize = false;
      if (BeginTurn(t)) {
        for (;;) {
          PoolState::NoteJob(this);
          finalize = RunCurrentJob(t);
          if (finalize || !TakeNextOwnJob(t)) break;
        }
      }
      PoolState::NoteTurnEnd(this);
      const AfterTurn next = EndTurn(t, finalize);
      if (next == AfterTurn::kLeave) break;
      self_assigned = next == AfterTurn::kAssigned;
    } catch (...) {
      LogThread("TZorWorkThread.Execute");
      break;
    }
  }
  RunStopCallbacks();
  delete this;
}

// ---- pool functions ----------------------------------------------------------

void SyncCall(const std::function<void()>& proc, TZorWorkerThread* worker) {
  if (TZorSyncHook hook = SyncHook.load(std::memory_order_acquire))
    hook(proc, worker);
  else
    Synchronize(proc);
}

void Sync(TZorThread* thread, const std::function<void()>& method) {
  TZorWorkerThread* w =
      thread != nullptr ? thread->worker_.load(std::memory_order_acquire) : nullptr;
  if (w == nullptr) throw Exception("No thread assigned.");
  w->sync_method_ = &method;
  std::function<void()> proc = [w] {
    w->in_sync_.store(true, std::memory_order_release);
    try {
      (*w->sync_method_)();
    } catch (...) {
      w->in_sync_.store(false, std::memory_order_release);
      throw;
    }
    w->in_sync_.store(false, std::memory_order_release);
  };
  SyncCall(proc, w);
}

bool InsideThread(TZorThread* thread) {
  if (thread == nullptr) return false;
  TZorWorkerThread* w = thread->worker_.load(std::memory_order_acquire);
  if (w == nullptr) return false;
  if (w->in_sync_.load(std::memory_order_acquire)) return InsideMainThread();
  return CurrentThreadId() == w->Id();
}

bool InsideMainThread() { return CurrentThreadId() == g_main_thread.load(); }

TZorBaseMessage* QuitMessage() {
  std::lock_guard<AdaptiveCritSec> lock(PoolLock());
  PoolState* pool = g_pool.load();
  return pool != nullptr ? &pool->quit_message : nullptr;
}

void CloseThreadPool() {
  PoolState* pool;
  bool had_workers;
  bool no_callbacks_in_use;
  {
    std::lock_guard<AdaptiveCritSec> lock(PoolLock());
    pool = g_pool.load();
    if (pool == nullptr || !pool->open) return;
    pool->open = false;
    g_open.store(false, std::memory_order_seq_cst);
    SyncHook.store(&NoSync, std::memory_order_release);
    no_callbacks_in_use = pool->callbacks_in_use == 0;
    had_workers = !pool->workers.Empty();
    // Idle workers wake with nothing assigned and leave; busy ones find the
    // pool closed when their job is done and leave then. One with work
    // assigned is running or about to be woken by the thread that assigned
    // it; it finds the pool closed after that job. One that goes idle
    // without the lock after this dismissal sees the pool closed and
    // dismisses itself (TZorWorkerThread::IdleWithoutLock).
    while (!pool->workers.Empty()) pool->RemoveWorker(pool->workers.First().second);
    pool->DismissIdle();
  }
  if (had_workers) {
    // A quit request taken while the messages are dispatched ends the
    // dispatching, not the wait: the workers still get the rest of it.
    constexpr uint32_t kWaitMs = 10000;
    const uint64_t start = GetTickCount64();
    if (!WaitWithMessages(pool->no_workers, kWaitMs)) {
      const uint64_t spent = GetTickCount64() - start;
      if (spent < kWaitMs) pool->no_workers.WaitFor(static_cast<uint32_t>(kWaitMs - spent));
    }
  }
  std::list<std::thread> handles;
  {
    std::lock_guard<AdaptiveCritSec> lock(PoolLock());
    if (no_callbacks_in_use) pool->DestroyCallbacks();
    handles.swap(pool->handles);
    // A worker still in its job past the wait is let go (the state stays
    // for it, see ThreadPoolStop).
    if (pool->running != 0)
      for (std::thread& t : handles) t.detach();
  }
  // Every worker has counted itself out: each is past its last touch of the
  // pool and ends at once.
  for (std::thread& t : handles)
    if (t.joinable()) t.join();
}

void ThreadPoolStart() {
  std::lock_guard<AdaptiveCritSec> lock(PoolLock());
  if (g_pool.load() != nullptr) return;
  g_pool.store(new PoolState);
  g_open.store(true, std::memory_order_seq_cst);
  g_main_thread.store(CurrentThreadId());
  SyncHook.store(nullptr);
}

void ThreadPoolStop() {
  CloseThreadPool();
  std::lock_guard<AdaptiveCritSec> lock(PoolLock());
  PoolState* pool = g_pool.load();
  if (pool == nullptr) return;
  g_pool.store(nullptr);
  // The threads still registered are left as they are, unregistered: no
  // post reaches them, and a pool started again starts with none.
  ThreadShard::Reset();
  // A worker that outlived the wait still refers to the state: keep it.
  if (pool->running != 0) return;
  pool->callbacks.clear();
  delete pool;
}

void AddThreadCallback(TZorThreadCallback* callback) {
  if (callback == nullptr) return;
  std::lock_guard<AdaptiveCritSec> lock(PoolLock());
  if (PoolState* pool = g_pool.load()) pool->callbacks.push_back(callback);
}

bool RemoveThreadCallback(TZorThreadCallback* callback) {
  std::lock_guard<AdaptiveCritSec> lock(PoolLock());
  PoolState* pool = g_pool.load();
  if (pool == nullptr) return false;
  auto& cbs = pool->callbacks;
  for (auto it = cbs.begin(); it != cbs.end(); ++it) {
    if (*it == callback) {
      cbs.erase(it);
      return true;
    }
  }
  return false;
}

TZorPoolCounts PoolCounts() {
  TZorPoolCounts c;
  std::lock_guard<AdaptiveCritSec> lock(PoolLock());
  if (PoolState* pool = g_pool.load()) {
    c.workers = pool->workers.Count();
    c.idle = pool->idle.Count();
    c.running = pool->running;
    c.threads = ThreadShard::ThreadCount();
    c.ready = pool->ready->Count();
    c.queue_pairs = ThreadShard::held_queues.load();
    c.spare_queue_pairs = ThreadShard::spare_queues.load();
    c.open = pool->open.load();
  }
  return c;
}

namespace pool_detail {
size_t FreeLeftoverThreads() {
  const TZorPostable* quit;
  {
    std::lock_guard<AdaptiveCritSec> lock(PoolLock());
    PoolState* pool = g_pool.load();
    if (pool == nullptr || pool->open || pool->running != 0) return 0;
    pool->ready->Clear();
    pool->ready_count.store(0);
    quit = &pool->quit_message;
  }
  std::vector<TZorThread*> doomed;
  for (size_t i = 0; i < ThreadShard::kCount; ++i) {
    ThreadShard& s = ThreadShard::All()[i];
    std::lock_guard<ShortLock> lock(s.lock);
    for (uintptr_t key : s.threads.Keys()) doomed.push_back(reinterpret_cast<TZorThread*>(key));
  }
  for (TZorThread* t : doomed) {
    t->Finalize(quit);
    delete t;
  }
  return doomed.size();
}
}  // namespace pool_detail

}  // namespace zor
