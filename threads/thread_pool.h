// Virtual threads over a pool of worker threads.
//
// A virtual thread (TZorThread) is a queue of jobs whose jobs run one at a
// time, in queue order, on whichever worker (TZorWorkerThread) the pool hands
// it to; after each job the virtual thread goes behind every other virtual
// thread that waits with work, so virtual threads take turns one job each. At
// most PoolMaxWorkers workers exist; GetThread keeps PoolSpareWorkers idle ones
// ready, and the most recently idled worker is reused first.
//
// Wake-ups. A post that makes a virtual thread ready wakes an idle worker for
// it unless two woken workers are still on their way; each of those, once
// running, wakes the next idle worker while virtual threads still wait, and a
// worker that finishes a job takes the next waiting virtual thread itself. So
// every ready virtual thread gets a worker as long as one is idle or can be
// started, and a burst of posts costs the posting thread at most two wake-ups.
//
// What is posted. Everything in a job queue is a TZorPostable: jobs
// (TZorJob, run by the base RunJob and disposed of with Kill) and markers
// (TZorBaseMessage, shared instances recognised by identity in a subclass's
// RunJob, never killed or freed by the pool). A job belongs to the virtual
// thread from the moment PostJob answers true until it has run or been
// killed; when PostJob answers false the caller keeps it.
//
// Locks. A virtual thread's registration, job queue and state are guarded by
// the lock of its shard (one of 256 short locks, chosen by the thread's
// address), so that a post to a thread that is running or already waiting for
// a worker touches nothing shared with other virtual threads, and a worker
// begins and ends a turn on it without the pool lock. The idle workers are a
// stack without a lock (platform/slot_stack.h): a post that finds no other
// virtual thread waiting hands its thread straight to the idle worker on top,
// and a worker that finds none waiting after its turn goes back onto the
// stack, neither under the pool lock. The pool lock guards the rest: the
// ready list (used only while virtual threads wait for a worker), the worker
// set and the pool's life. A shard lock is taken alone or inside the pool
// lock, never the other way round, and no user code (Run, Kill, callbacks)
// runs under one.
//
// Ending a virtual thread. Stop() posts the pool's QuitMessage as an ordinary
// job; when the worker reaches it, or after a RunJob that answered true or
// raised, the worker finalizes the virtual thread (unregisters it and kills
// the jobs still queued) and deletes it, outside the locks. Nothing else
// may delete a virtual thread: the destructor is protected, and
// TZorThread::Destroy refuses while the thread is alive.
//
// Closing. CloseThreadPool (once; later calls return at once) silences
// SyncHook, tells every worker to end and waits up to 10 s for them while it
// dispatches the calling thread's messages (WaitWithMessages). From the moment
// it starts, the pool refuses late work: PostJob answers false (the caller
// keeps the job), TZorThread's constructor raises "Thread Pool already
// closed.", and a worker that finishes its job leaves instead of taking more,
// so no worker is started again and none outlives the pool. Virtual threads
// still registered then are left as they are (their owners may be gone, so
// their destructors and queued jobs are not run).
//
// Module life: ThreadPoolStart creates the pool state and makes the calling
// thread the main thread; ThreadPoolStop runs CloseThreadPool and frees the
// state. Both may be called again (tests start and stop the pool per test).
// If a worker is still running after the 10 s wait (a job that never
// returns), the state is kept rather than freed under it.
//
// Threads: "any thread" unless a method says "worker only".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "zor/containers/ordered_maps.h"
#include "zor/platform/clock.h"
#include "zor/platform/exception.h"
#include "zor/platform/parker.h"
#include "zor/platform/stage_latency.h"
#include "zor/platform/sync.h"

namespace zor {

class TZorThread;
class TZorWorkerThread;
class TZorJob;
struct PoolState;
namespace pool_detail {
size_t FreeLeftoverThreads();
}

// Raised by PostJob when the pool has no worker at all and creating the first
// one failed.
class EThreadLimitReached : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EThreadLimitReached"; }
};
class EInvalidPointer : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EInvalidPointer"; }
};
class EInvalidOperation : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EInvalidOperation"; }
};

// Anything that can sit in a job queue.
class TZorPostable {
 public:
  virtual ~TZorPostable() = default;
  // The class name used in log texts and error messages (the demangled C++
  // type name unless a class says otherwise).
  virtual std::string ClassName() const;
  // This object as a job, or null for a marker or another kind of object.
  virtual TZorJob* AsJob() { return nullptr; }
};

class TZorObject : public TZorPostable {
 public:
  // Disposes of the object.
  virtual void Kill() = 0;
};

class TZorJob : public TZorObject {
 public:
  // Does the work on the worker running thread. true: the runner calls Kill
  // at once (one-shot jobs free themselves there); false: the job lives on and
  // belongs to someone else.
  virtual bool Run(TZorThread* thread) = 0;
  TZorJob* AsJob() final { return this; }
};

// A marker: posted like a job, recognised by identity, never killed or freed
// by the pool.
class TZorBaseMessage : public TZorPostable {};

class TZorThread {
 public:
  // Registers the new virtual thread. Raises Exception "Thread Pool already
  // closed." when the pool is closed or stopped.
  TZorThread();
  TZorThread(const TZorThread&) = delete;
  TZorThread& operator=(const TZorThread&) = delete;

  // Queues job at the end of thread's queue (at the front with high_priority;
  // it never interrupts the running job). Answers true when queued, and when
  // job is null (nothing happens); false, without touching the job, when the
  // pool is closed or stopped or thread is not registered (never created or
  // finalized). Raises EThreadLimitReached (see above). Any thread.
  static bool PostJob(TZorThread* thread, TZorPostable* job, bool high_priority = false);

  // Posts the QuitMessage: the virtual thread is finalized and freed by its
  // worker after the jobs queued before it. Answers PostJob's answer.
  bool Stop();

  // Refuses (EInvalidOperation "TZorThread.Destroy called directly. Use
  // TZorThread.Stop() instead.") while the virtual thread is alive; deletes a
  // thread that was never registered with a worker's guard cleared.
  static void Destroy(TZorThread* thread);

  // The job being run (or killed during Finalize). Worker only.
  TZorPostable* CurrentJob() const { return current_job_; }
  // Named values, free for users of the thread; made by the first call and
  // freed by Finalize. Kept beside the thread, so that the many threads that
  // never use it carry no pointer for it. Worker only (or before the first
  // post).
  std::map<std::string, std::string>& Info();

 protected:
  // Deleted only by the worker that finalized it.
  virtual ~TZorThread();

  // Runs the current job; true asks the worker to finalize and free the
  // virtual thread after it. Base: runs a TZorJob (and Kills it when Run
  // answers true), answers false; raises Exception "Error!! TZorThread ->
  // Unknown Job class: <class>" for anything else. Worker only.
  virtual bool RunJob();
  // Disposes of the current job (Kill for a TZorJob, nothing for a marker);
  // exceptions are caught and logged. Worker only, outside the locks.
  virtual void KillJob();

 private:
  friend class TZorWorkerThread;
  friend struct PoolState;
  friend struct ThreadShard;
  friend size_t pool_detail::FreeLeftoverThreads();
  friend void Sync(TZorThread* thread, const std::function<void()>& method);
  friend bool InsideThread(TZorThread* thread);

  // Unregisters and kills every queued job. Raises EInvalidPointer
  // "TZorThread.Finalize called more than once." when not registered. Worker
  // only, outside the locks.
  void Finalize(const TZorPostable* quit);

  // Moves the first job of the queue into current_job_ (null when empty).
  // Shard lock held.
  void TakeFirstLocked();
  // Takes job, which the post that made the thread ready queued, out again.
  // Shard lock held.
  void UnpostLocked(TZorPostable* job, bool high_priority);
  // Frees the Info map, if one was made. Shard lock held.
  void DropInfoLocked();
  bool HasJobsLocked() const { return jobs_ != nullptr && (!run_->Empty() || !jobs_->Empty()); }

  // The job queue is run_ followed by jobs_. Posts go to jobs_ under the
  // shard lock. While the virtual thread is active, run_ belongs to its
  // worker, which takes jobs from it without the lock as long as no other
  // virtual thread waits and no high-priority job arrived; otherwise run_ too
  // is guarded by the shard lock. When run_ runs dry the two are swapped.
  // Both live in one TZorJobQueues (the lower of the two addresses), which
  // the thread holds only while it has jobs or runs one: the first post
  // takes a pair from the pool's spare pairs, and the pair goes back there
  // once the thread is idle with nothing queued. Every connection of a
  // multithreaded server has a virtual thread, and nearly all of them are
  // idle; the pair's cache-line alignment and node blocks would otherwise
  // cost each idle connection some 500 bytes. Shard lock held for taking and
  // giving back; both null while the thread holds none.
  tXListOf<TZorPostable>* jobs_ = nullptr;
  tXListOf<TZorPostable>* run_ = nullptr;
  // Its worker's while active (set under the shard lock when a turn begins).
  TZorPostable* current_job_ = nullptr;
  // Read without the lock by InsideThread and Sync.
  std::atomic<TZorWorkerThread*> worker_{nullptr};
  // High-priority jobs at the front of jobs_ that must overtake run_. Shard
  // lock held.
  uint32_t urgent_count_ = 0;
  std::atomic<bool> urgent_{false};
  // The thread's state in the pool, one bit each (a subclass's first small
  // members then use the room left after them). Written under the shard lock
  // only (they share a byte). active_: a worker runs its turn; queued_: in the
  // ready list or on its way there, or handed to a worker that has not begun
  // the turn yet. A thread that is neither has no jobs and holds no queues.
  bool active_ : 1 = false;
  bool queued_ : 1 = false;
  bool destroy_guard_ : 1 = true;
  // Info() made a map for this thread (kept by the pool, by address).
  bool has_info_ : 1 = false;
#if defined(ZOR_STAGE_LATENCY) && ZOR_STAGE_LATENCY
  // When it was last put in the ready list. Pool lock held.
  uint64_t ready_since_ = 0;
#endif
};
// Every connection of a multithreaded server has a virtual thread: its
// memory is part of each idle connection's.
static_assert(sizeof(TZorThread) <= 48 + (stage_latency::kCompiledIn ? 8 : 0),
              "a virtual thread's pool state stays within 48 bytes");

// Thread priorities of the platform's thread class.
enum class TZorThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest };

class TZorWorkerThread {
 public:
  TZorWorkerThread(const TZorWorkerThread&) = delete;
  TZorWorkerThread& operator=(const TZorWorkerThread&) = delete;
  ThreadId Id() const { return id_.load(std::memory_order_acquire); }

 private:
  friend struct PoolState;
  friend void Sync(TZorThread* thread, const std::function<void()>& method);
  friend bool InsideThread(TZorThread* thread);
  friend void CloseThreadPool();
  friend class TZorThread;
  explicit TZorWorkerThread(PoolState* pool) : pool_(pool) {}
  ~TZorWorkerThread();
  // The worker's loop: waits for a virtual thread, runs its jobs one turn at
  // a time and takes the next one, until the pool closes or has idle workers
  // enough; then frees itself.
  void Execute();
  void RunStartCallbacks();
  void RunStopCallbacks();
  // Parks until woken with a virtual thread (or none: leave), and passes the
  // wake-up on while others wait.
  void AwaitAssignment();
  void Park();
  void PassTurn();
  // Makes t, handed to this worker, active and takes its first job; false
  // when it had none.
  bool BeginTurn(TZorThread* t);
  // Runs the current job of t; true: t is to be finalized.
  bool RunCurrentJob(TZorThread* t);
  // Takes t's next job without the pool lock when nothing else waits.
  bool TakeNextOwnJob(TZorThread* t);
  // What the worker does after a virtual thread's turn.
  enum class AfterTurn { kPark, kAssigned, kLeave };
  // Finalizes t (and frees it, outside the lock) or puts it back idle, then
  // chooses what comes next.
  AfterTurn EndTurn(TZorThread* t, bool finalize);
  AfterTurn ChooseNextLocked(PoolState& pool);
  bool IdleWithoutLock();
  static constexpr int kParkSpins = 100;
  static constexpr uint64_t kParkSpinners = 2;

  PoolState* pool_ = nullptr;  // the pool that made it; outlives it
  // Written by whoever took this worker off the idle stack (or by the worker
  // itself, or under the pool lock when it is made); read by the worker
  // after it was woken.
  TZorThread* assigned_ = nullptr;
  // Woken as the pool's waking worker (PoolState::waking); the same rules as
  // assigned_, cleared by the worker.
  bool waking_ = false;
  // Its slot in the pool's idle stack, for the worker's life. Pool lock held
  // for setting it.
  uint32_t slot_ = 0;
  // The wake-up event. At most one wake is ever pending: a worker is woken
  // only by the thread that took it off the idle stack (or made it) and
  // assigned it work or nothing (what that thread wrote, assigned_, is then
  // seen by the worker), or once at the idle limit.
  Parker wake_;
  void Wake() { wake_.Wake(); }
  // PoolState::idle_pushes when this worker last went onto the idle stack.
  // Written under the pool lock, read by the worker while it spins.
  std::atomic<uint64_t> idle_push_{0};
#if defined(ZOR_STAGE_LATENCY) && ZOR_STAGE_LATENCY
  // When it was handed a virtual thread to wake up for (the same rules as
  // assigned_), and the jobs of the present turn.
  uint64_t assigned_at_ = 0;
  uint64_t turn_jobs_ = 0;
#endif
  const std::function<void()>* sync_method_ = nullptr;
  std::atomic<bool> in_sync_{false};
  std::atomic<ThreadId> id_{};
  // Its entry in the pool's thread handles. Pool lock held.
  std::list<std::thread>::iterator handle_;
};

class TZorThreadCallback {
 public:
  virtual ~TZorThreadCallback() = default;
  virtual void AfterThreadStart() = 0;
  virtual void BeforeThreadStop() = 0;
  // Called when the pool drops its callbacks; the callback disposes of itself
  // here if it wants to (the pool never deletes one).
  virtual void DestroyCallback() = 0;
};

// Settings, read where they are used.
inline std::atomic<uint16_t> PoolMaxWorkers{64};
inline std::atomic<uint16_t> PoolSpareWorkers{3};
inline std::atomic<uint16_t> PoolIdleLimit{2048};
inline std::atomic<TZorThreadPriority> WorkerPriority{TZorThreadPriority::tpNormal};

// Replaces the platform's Synchronize for Sync and for the timer service's
// main-thread calls: receives the procedure to run on the main thread and
// the worker asking (null for a timer thread). CloseThreadPool sets it to a
// hook that does nothing.
using TZorSyncHook = void (*)(const std::function<void()>& proc, TZorWorkerThread* worker);
inline std::atomic<TZorSyncHook> SyncHook{nullptr};

// Runs method on the main thread on behalf of thread, which must be running
// on a worker (the caller); waits until it has run and passes its exception
// back. Raises Exception "No thread assigned." when thread has no worker.
// Worker only.
void Sync(TZorThread* thread, const std::function<void()>& method);
// Runs proc on the main thread through SyncHook or Synchronize (the form the
// timer service uses). Any thread.
void SyncCall(const std::function<void()>& proc, TZorWorkerThread* worker);
// True on the worker running thread, and on the main thread while that
// worker is inside Sync. Any thread.
bool InsideThread(TZorThread* thread);
// True on the thread that started the pool. Any thread.
bool InsideMainThread();
// The marker Stop posts. Null while the pool is stopped.
TZorBaseMessage* QuitMessage();

void CloseThreadPool();
void ThreadPoolStart();
void ThreadPoolStop();

// Thread callbacks run on every worker (AfterThreadStart first thing,
// BeforeThreadStop last thing, under the pool lock). Nothing in the framework
// registers one. Any thread.
void AddThreadCallback(TZorThreadCallback* callback);
bool RemoveThreadCallback(TZorThreadCallback* callback);

// Snapshot of the pool for tests and diagnostics. Any thread.
struct TZorPoolCounts {
  size_t workers = 0;  // in the worker set
  size_t idle = 0;
  size_t running = 0;            // worker objects in existence
  size_t threads = 0;            // registered virtual threads
  size_t ready = 0;              // virtual threads waiting for a worker
  size_t queue_pairs = 0;        // job queue pairs held by virtual threads
  size_t spare_queue_pairs = 0;  // kept by the pool for the next posts
  bool open = false;
};
TZorPoolCounts PoolCounts();

namespace pool_detail {
// Test seam: while set, creating a worker fails as a thread start would.
inline std::atomic<bool> FailWorkerCreation{false};
// For tests, once the pool is closed and no worker runs: finalizes and frees
// the virtual threads still registered (killing their queued jobs), as their
// workers would have. Answers how many; 0 while a worker still runs.
size_t FreeLeftoverThreads();
}  // namespace pool_detail

}  // namespace zor
