// Message loops: message targets owned by one thread, posted messages delivered
// one at a time in posting order, file-descriptor readiness, quit requests, and
// Synchronize (run a call on the main thread while the caller waits).
//
// A MessageLoop belongs to the thread that constructs it (its owning thread);
// a thread has at most one. The loop waits in epoll on the descriptors watched
// through it and on an eventfd that posts use to wake it. One loop may be made
// the main loop (MessageLoop(true)): Synchronize and the main-thread tests of
// the higher layers use it.
//
// Thread rules:
//   any thread:        Post, PostTask, Quit, Watch, Modify, Unwatch,
//                      Synchronize, MessageLoop::Main, MessageLoop::Current
//   owning thread only: Run, RunOnce, ProcessPending, the destructor, and the
//                      MessageTarget constructor/destructor (a target may also
//                      be destroyed by any thread once no thread runs its loop)
//
// Messages. Post(target, msg, wParam, lParam) appends to the queue of the
// target's loop; the loop hands each message to the target's handler on its
// owning thread, one at a time, in the order the posts took the queue lock (so
// the posts of one thread keep their order, and a message posted by a handler
// comes after everything already queued). The queue is a vector swapped out
// under the lock and reused, so a post allocates nothing once the queue has
// grown to its working size, and it writes the eventfd only when the queue was
// empty and the loop may be waiting in epoll. A target must outlive every Post
// to it; destroying it drops the messages for it that are still queued. A
// handler may destroy other targets but not its own (its handler object is
// running).
//
// Quit. Quit() queues a quit request behind the messages already queued. Run
// returns when it takes it, leaving later messages queued; RunOnce and
// ProcessPending answer false when they take it. Inside Run a quit taken by a
// nested pump (a handler that pumps while it waits) is remembered: delivery
// stops, every further nested pump answers false at once, and Run returns
// when the handler does. Outside Run it counts only for the call that took it.
//
// Descriptors. Watch(fd, events, callback) registers fd for readiness; events
// are kFdRead / kFdWrite / kFdPeerClosed, plus kFdEdge for edge-triggered
// delivery (level-triggered without it). The callback runs on the loop's
// owning thread with the ready events (which may include kFdError and
// kFdHangup, always reported). A callback is never entered twice at once: an
// event for a descriptor whose callback is running further up the stack (a
// nested ProcessPending) is held and delivered right after it returns.
// Unwatch is safe at any point: from inside the descriptor's own callback, with
// events for it still pending in the same epoll batch (they are dropped), or
// from another thread, in which case it waits until a running invocation of the
// callback has returned (so do not call it while holding a lock that the
// callback takes). After Unwatch returns the callback never starts again. The
// loop does not own the descriptor: Unwatch before closing it.
//
// Errors: construction throws zor::Exception when epoll or eventfd cannot be
// created or the thread already has a loop; Watch/Modify throw on epoll_ctl
// failure (the text names the call and errno). Exceptions thrown by handlers
// and callbacks pass out of Run/RunOnce/ProcessPending to its caller, with the
// loop left consistent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "zor/platform/clock.h"
#include "zor/platform/fd.h"
#include "zor/platform/sync.h"

namespace zor {

class MessageLoop;
class MessageTarget;

// Readiness bits of Watch/Modify and of the callback's argument (the epoll
// values, so they pass through unchanged).
inline constexpr uint32_t kFdRead = 0x001;         // EPOLLIN
inline constexpr uint32_t kFdWrite = 0x004;        // EPOLLOUT
inline constexpr uint32_t kFdError = 0x008;        // EPOLLERR
inline constexpr uint32_t kFdHangup = 0x010;       // EPOLLHUP
inline constexpr uint32_t kFdPeerClosed = 0x2000;  // EPOLLRDHUP
inline constexpr uint32_t kFdEdge = 1u << 31;      // EPOLLET

using MessageHandler =
    std::function<void(MessageTarget& target, uint32_t msg, uintptr_t wParam, intptr_t lParam)>;
using FdCallback = std::function<void(uint32_t events)>;
// The plain form of a readiness callback: fn(context, events), with nothing
// to own (what a descriptor watched per connection uses).
using FdFunction = void (*)(void* context, uint32_t events);
using WatchId = uint64_t;  // 0 is never a valid id

// The stand-in for a hidden window: an address messages are posted to, owned by
// the thread of its loop. Its handler (the window procedure) runs there.
class MessageTarget {
 public:
  MessageTarget(MessageLoop& loop, MessageHandler handler);
  ~MessageTarget();
  MessageTarget(const MessageTarget&) = delete;
  MessageTarget& operator=(const MessageTarget&) = delete;

  MessageLoop& Loop() const { return loop_; }
  // The target's identity as a word, for tables keyed by window.
  uintptr_t Handle() const { return reinterpret_cast<uintptr_t>(this); }

 private:
  friend class MessageLoop;
  MessageLoop& loop_;
  MessageHandler handler_;
};

class MessageLoop {
 public:
  explicit MessageLoop(bool main = false);
  // Drops queued messages, frees queued tasks, and fails Synchronize calls
  // still queued (their callers get an exception). Watches left are dropped.
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  // The loop of the calling thread, or null.
  static MessageLoop* Current();
  // The main loop, or null while none exists.
  static MessageLoop* Main();

  bool IsOwnerThread() const { return CurrentThreadId() == owner_; }
  ThreadId Owner() const { return owner_; }

  // Delivers messages and readiness until a quit request is taken.
  void Run();
  // Waits up to timeout_ms (TZorEvent::kInfinite: without limit) for
  // readiness or a message, handles what is there, and answers false when a
  // quit request was taken.
  bool RunOnce(uint32_t timeout_ms);
  // Handles what is ready and queued now without waiting; false when a quit
  // request was taken.
  bool ProcessPending() { return RunOnce(0); }
  // Inside Run: a quit request was taken and Run is about to return.
  bool QuitTaken() const { return quit_taken_; }

  void Quit();
  // Owning thread: before each sleep in epoll_wait without limit (Run,
  // RunOnce(kInfinite)), look at epoll and the queue without waiting for up
  // to ns nanoseconds (0, the default: sleep at once). A loop that is busy most of the time then
  // takes what comes next without a wake-up of its thread, and its posters write no eventfd; an
  // idle loop pays the poll once per sleep.
  void SetPollBeforeSleep(uint64_t ns) { poll_ns_ = ns; }

  // Wakes the owning thread from a wait in RunOnce (or Run) without a
  // message: the wait ends and the caller looks again at what it waits for.
  // Any thread; never blocks.
  void Wake();
  void Post(MessageTarget& target, uint32_t msg, uintptr_t wParam, intptr_t lParam);
  // Queues a call (allocates; not for hot paths).
  void PostTask(std::function<void()> task);

  WatchId Watch(int fd, uint32_t events, FdCallback callback);
  // As above, calling fn(context, events).
  WatchId Watch(int fd, uint32_t events, FdFunction fn, void* context);
  void Modify(WatchId id, uint32_t events);
  // Answers false when id is not (or no longer) watched.
  bool Unwatch(WatchId id);
  size_t WatchCount() const;

 private:
  friend class MessageTarget;
  friend void Synchronize(const std::function<void()>& fn);

  enum class Kind : uint32_t { kMessage, kQuit, kTask, kSync };
  struct Message {
    MessageTarget* target;
    uint32_t msg;
    uintptr_t wParam;
    intptr_t lParam;
    Kind kind;
  };
  struct SyncCall;
  struct Watcher;

  void Enqueue(const Message& m);
  bool DispatchQueued();
  void Deliver(const Message& m);
  void HandleReady(WatchId id, uint32_t events);
  void DropTarget(MessageTarget* target);
  static void Discard(const Message& m);
  Watcher* FindLocked(WatchId id) const;
  using Graveyard = std::vector<std::unique_ptr<FdCallback>>;
  void FreeLocked(Watcher* w, Graveyard& graveyard);
  WatchId WatchLocked(int fd, uint32_t events, FdFunction fn, void* context, bool owned,
                      Graveyard& graveyard);

  const ThreadId owner_;
  const bool main_;
  UniqueFd epoll_;
  UniqueFd wake_;
  // Up while the owning thread may sleep in epoll_wait: only then do posts
  // from other threads write wake_.
  std::atomic<bool> waiting_{false};
  bool quit_taken_ = false;  // owning thread only
  int run_depth_ = 0;        // owning thread only
  uint64_t poll_ns_ = 0;     // owning thread only

  mutable std::mutex mutex_;  // guards incoming_, watchers_, free_slots_
  std::vector<Message> incoming_;
  std::condition_variable callback_done_;
  // One entry per slot, never moved (a deque keeps them in place as it grows).
  std::deque<Watcher> watchers_;
  std::vector<uint32_t> free_slots_;
  size_t watch_count_ = 0;

  // Owning thread only: the batch being delivered, consumed by index so that a
  // nested ProcessPending continues it in order.
  std::vector<Message> draining_;
  size_t drain_pos_ = 0;
};

// Runs fn on the main loop's thread while the caller waits, and rethrows there
// whatever fn threw. On the main thread fn runs at once. Throws zor::Exception
// "No main message loop." when there is none, and "Main message loop ended."
// when the main loop is destroyed before it ran fn. Any thread.
void Synchronize(const std::function<void()>& fn);

// Waits up to timeout_ms (TZorEvent::kInfinite: without limit) for done
// while the calling thread's loop (when it has one) delivers its messages and
// readiness: one blocking wait that ends on whichever comes first, done being
// set (it wakes the loop) or something for the loop. Once done is set, what is
// queued for the loop then is still delivered, so that a thread that was
// blocked in Synchronize can finish. Taking a quit request ends the wait at
// once. Answers whether done was set (an auto-reset event is reset by the
// wait that took it). Any thread.
bool WaitWithMessages(TZorEvent& done, uint32_t timeout_ms);

}  // namespace zor
