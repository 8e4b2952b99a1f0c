#include "zor/platform/message_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "zor/platform/exception.h"
#include "zor/platform/sys_calls.h"

namespace zor {

static_assert(kFdRead == EPOLLIN && kFdWrite == EPOLLOUT && kFdError == EPOLLERR &&
              kFdHangup == EPOLLHUP && kFdPeerClosed == EPOLLRDHUP && kFdEdge == EPOLLET);

namespace {

thread_local MessageLoop* t_current = nullptr;

// Guards g_main. Taken before a loop's own mutex, never after it.
std::mutex g_main_mutex;
MessageLoop* g_main = nullptr;

constexpr int kEpollBatch = 128;

uint64_t MonotonicNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

[[noreturn]] void ThrowErrno(const char* what, int err) {
  throw Exception(std::string(what) + " failed: " + std::strerror(err));
}

}  // namespace

struct MessageLoop::SyncCall {
  const std::function<void()>* fn;
  std::exception_ptr error;
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;

  void Finish(std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mutex);
    error = std::move(e);
    done = true;
    cond.notify_one();
  }
};

struct MessageLoop::Watcher {
  int fd = -1;
  uint32_t slot = 0;
  uint32_t generation = 0;
  uint32_t deferred = 0;  // events that arrived while it was running
  FdFunction fn = nullptr;
  // fn's argument; with owned, the FdCallback that a Watch was given (fn
  // calls it), which this entry owns.
  void* context = nullptr;
  bool owned = false;
  bool alive = false;
  bool running = false;  // the callback is on the owning thread's stack

  Watcher() = default;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() {
    if (owned) delete static_cast<FdCallback*>(context);
  }
  WatchId Id() const { return (static_cast<WatchId>(generation) << 32) | slot; }
};

namespace {

void CallOwned(void* context, uint32_t events) { (*static_cast<FdCallback*>(context))(events); }

}  // namespace

// ---- MessageTarget --------------------------------------------------------

MessageTarget::MessageTarget(MessageLoop& loop, MessageHandler handler)
    : loop_(loop), handler_(std::move(handler)) {}

MessageTarget::~MessageTarget() { loop_.DropTarget(this); }

// ---- MessageLoop ----------------------------------------------------------

MessageLoop::MessageLoop(bool main) : owner_(CurrentThreadId()), main_(main) {
  if (t_current != nullptr) throw Exception("This thread already has a message loop.");
  epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) ThrowErrno("epoll_create1", errno);
  wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) ThrowErrno("eventfd", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (sys::EpollCtl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &ev) != 0)
    ThrowErrno("epoll_ctl(ADD eventfd)", errno);
  incoming_.reserve(256);
  draining_.reserve(256);
  if (main_) {
    std::lock_guard<std::mutex> lock(g_main_mutex);
    if (g_main != nullptr) throw Exception("A main message loop exists already.");
    g_main = this;
  }
  t_current = this;
}

MessageLoop::~MessageLoop() {
  if (main_) {
    std::lock_guard<std::mutex> lock(g_main_mutex);
    g_main = nullptr;
  }
  if (t_current == this) t_current = nullptr;
  // No Synchronize can reach this loop any more; fail those still queued.
  for (size_t i = drain_pos_; i < draining_.size(); ++i) Discard(draining_[i]);
  std::vector<Message> rest;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rest.swap(incoming_);
  }
  for (const Message& m : rest) Discard(m);
}

MessageLoop* MessageLoop::Current() { return t_current; }

MessageLoop* MessageLoop::Main() {
  std::lock_guard<std::mutex> lock(g_main_mutex);
  return g_main;
}

void MessageLoop::Discard(const Message& m) {
  switch (m.kind) {
    case Kind::kTask:
      delete reinterpret_cast<std::function<void()>*>(m.wParam);
      break;
    case Kind::kSync: {
      // The temporary exception shares its text with the stored copy; it must
      // be gone before Finish lets the waiting thread read and free that text.
      std::exception_ptr error = std::make_exception_ptr(Exception("Main message loop ended."));
      reinterpret_cast<SyncCall*>(m.wParam)->Finish(std::move(error));
      break;
    }
    default:
      break;
  }
}

void MessageLoop::Enqueue(const Message& m) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    was_empty = incoming_.empty();
    incoming_.push_back(m);
  }
  // Read after the push; relaxed is enough (see below).
  const bool waiting = waiting_.load(std::memory_order_relaxed);
  // The eventfd is written only when the loop may be asleep in epoll_wait
  // (waiting_) and only by the post that found the queue empty; posts to a
  // busy loop, posts to a non-empty queue and posts from the owning thread (it
  // is not waiting, and RunOnce looks at the queue before it waits) need no
  // write. This keeps a socket's readiness reports and the posts of busy
  // workers free of eventfd calls. Why no wake is lost: RunOnce raises
  // waiting_ before it looks at the queue under the lock. A post whose push
  // comes after that look saw the flag raised (the look's unlock and the
  // push's lock order the store before the load), so it writes; a push
  // before the look is seen by it and the loop does not wait. A post that
  // finds the flag down comes before the loop's next look, which sees it.
  if (was_empty && waiting && !IsOwnerThread()) {
    uint64_t one = 1;
    ssize_t n = ::write(wake_.Get(), &one, sizeof one);
    (void)n;  // EAGAIN means the counter is already non-zero: awake anyway
  }
}

void MessageLoop::Wake() {
  uint64_t one = 1;
  ssize_t n = ::write(wake_.Get(), &one, sizeof one);
  (void)n;  // EAGAIN means the counter is already non-zero: awake anyway
}

void MessageLoop::Post(MessageTarget& target, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  Enqueue(Message{&target, msg, wParam, lParam, Kind::kMessage});
}

void MessageLoop::PostTask(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  Enqueue(Message{nullptr, 0, reinterpret_cast<uintptr_t>(heap), 0, Kind::kTask});
}

void MessageLoop::Quit() { Enqueue(Message{nullptr, 0, 0, 0, Kind::kQuit}); }

void MessageLoop::DropTarget(MessageTarget* target) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Message& m : incoming_)
    if (m.target == target) m.target = nullptr;
  for (size_t i = drain_pos_; i < draining_.size(); ++i)
    if (draining_[i].target == target) draining_[i].target = nullptr;
}

void MessageLoop::Deliver(const Message& m) {
  switch (m.kind) {
    case Kind::kMessage:
      if (m.target != nullptr) m.target->handler_(*m.target, m.msg, m.wParam, m.lParam);
      break;
    case Kind::kQuit:
      quit_taken_ = true;
      break;
    case Kind::kTask: {
      std::unique_ptr<std::function<void()>> task(
          reinterpret_cast<std::function<void()>*>(m.wParam));
      (*task)();
      break;
    }
    case Kind::kSync: {
      auto* call = reinterpret_cast<SyncCall*>(m.wParam);
      std::exception_ptr error;
      try {
        (*call->fn)();
      } catch (...) {
        error = std::current_exception();
      }
      call->Finish(std::move(error));
      break;
    }
  }
}

// Delivers the rest of the current batch (an outer caller may have left it
// half done) and then one batch taken from the queue; what handlers post
// meanwhile waits for the next pass, so that descriptors are polled between
// batches.
bool MessageLoop::DispatchQueued() {
  auto drain = [this] {
    while (drain_pos_ < draining_.size() && !quit_taken_) {
      // Copy: a handler may destroy a target, which rewrites queued entries,
      // or pump, which continues and replaces this batch.
      Message m = draining_[drain_pos_++];
      Deliver(m);
    }
  };
  drain();
  if (!quit_taken_) {
    draining_.clear();
    drain_pos_ = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      draining_.swap(incoming_);
    }
    drain();
  }
  if (drain_pos_ >= draining_.size()) {
    draining_.clear();
    drain_pos_ = 0;
  }
  return !quit_taken_;
}

bool MessageLoop::RunOnce(uint32_t timeout_ms) {
  assert(IsOwnerThread());
  // Outside Run a quit request counts for the call that takes it; inside Run
  // it stays taken, so every pump nested in that Run answers false until Run
  // has returned.
  if (run_depth_ == 0) quit_taken_ = false;
  if (quit_taken_) return false;
  // Raised before the look at the queue, lowered once epoll_wait returned:
  // while it is up, posts from other threads wake the loop (see Enqueue).
  const bool may_wait = timeout_ms != 0 && drain_pos_ >= draining_.size();
  if (may_wait) waiting_.store(true, std::memory_order_relaxed);
  bool queued;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued = !incoming_.empty();
  }
  if (drain_pos_ < draining_.size()) queued = true;
  int timeout = queued ? 0
                : timeout_ms == TZorEvent::kInfinite
                    ? -1
                    : static_cast<int>(timeout_ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : timeout_ms);
  epoll_event events[kEpollBatch];
  int n = 0;
  // A loop that polls before it sleeps without limit (SetPollBeforeSleep)
  // looks at epoll and its queue without waiting until something comes or
  // the time is up; waiting_ is down meanwhile, so posts write no eventfd,
  // and goes up again for the sleep after it, as without the poll (the look
  // at the queue under the lock then follows the raise).
  bool polled = false;
  if (timeout < 0 && poll_ns_ > 0) {
    if (may_wait) waiting_.store(false, std::memory_order_relaxed);
    const uint64_t until = MonotonicNs() + poll_ns_;
    for (;;) {
      n = sys::EpollWait(epoll_.Get(), events, kEpollBatch, 0);
      if (n != 0) break;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!incoming_.empty()) break;
      }
      if (MonotonicNs() >= until) break;
    }
    polled = n != 0;
    if (!polled) {
      bool queued_now;
      if (may_wait) waiting_.store(true, std::memory_order_relaxed);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        queued_now = !incoming_.empty();
      }
      if (queued_now) timeout = 0;
    }
  }
  if (!polled) n = sys::EpollWait(epoll_.Get(), events, kEpollBatch, timeout);
  const int wait_error = errno;
  if (may_wait) waiting_.store(false, std::memory_order_relaxed);
  if (n < 0 && wait_error != EINTR) ThrowErrno("epoll_wait", wait_error);
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == 0) {
      uint64_t count;
      ssize_t r = ::read(wake_.Get(), &count, sizeof count);
      (void)r;  // EAGAIN: a nested pass read it already
    }
  }
  for (int i = 0; i < n; ++i)
    if (events[i].data.u64 != 0) HandleReady(events[i].data.u64, events[i].events);
  return DispatchQueued();
}

void MessageLoop::Run() {
  assert(IsOwnerThread());
  ++run_depth_;
  try {
    while (!quit_taken_) RunOnce(TZorEvent::kInfinite);
  } catch (...) {
    --run_depth_;
    throw;
  }
  --run_depth_;
  if (run_depth_ == 0) quit_taken_ = false;
}

// ---- descriptors ----------------------------------------------------------

MessageLoop::Watcher* MessageLoop::FindLocked(WatchId id) const {
  uint32_t slot = static_cast<uint32_t>(id);
  uint32_t generation = static_cast<uint32_t>(id >> 32);
  if (slot >= watchers_.size()) return nullptr;
  Watcher* w = const_cast<Watcher*>(&watchers_[slot]);
  if (w->generation != generation || !w->alive) return nullptr;
  return w;
}

WatchId MessageLoop::Watch(int fd, uint32_t events, FdCallback callback) {
  auto owned = std::make_unique<FdCallback>(std::move(callback));
  Graveyard graveyard;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  const WatchId id = WatchLocked(fd, events, &CallOwned, owned.get(), true, graveyard);
  owned.release();  // the entry owns it now
  return id;
}

WatchId MessageLoop::Watch(int fd, uint32_t events, FdFunction fn, void* context) {
  Graveyard graveyard;
  std::lock_guard<std::mutex> lock(mutex_);
  return WatchLocked(fd, events, fn, context, false, graveyard);
}

WatchId MessageLoop::WatchLocked(int fd, uint32_t events, FdFunction fn, void* context, bool owned,
                                 Graveyard& graveyard) {
  uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<uint32_t>(watchers_.size());
    watchers_.emplace_back();
  }
  Watcher* w = &watchers_[slot];
  ++w->generation;
  if (w->generation == 0) ++w->generation;  // keep ids non-zero
  w->fd = fd;
  w->slot = slot;
  w->fn = fn;
  w->context = context;
  w->owned = false;  // until the descriptor is watched
  w->alive = true;
  w->running = false;
  w->deferred = 0;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = w->Id();
  if (sys::EpollCtl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    int err = errno;
    FreeLocked(w, graveyard);
    ThrowErrno("epoll_ctl(ADD)", err);
  }
  w->owned = owned;
  ++watch_count_;
  return w->Id();
}

void MessageLoop::Modify(WatchId id, uint32_t events) {
  std::lock_guard<std::mutex> lock(mutex_);
  Watcher* w = FindLocked(id);
  if (w == nullptr) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  if (sys::EpollCtl(epoll_.Get(), EPOLL_CTL_MOD, w->fd, &ev) != 0)
    ThrowErrno("epoll_ctl(MOD)", errno);
}

void MessageLoop::FreeLocked(Watcher* w, Graveyard& graveyard) {
  if (w->owned) graveyard.emplace_back(static_cast<FdCallback*>(w->context));
  w->owned = false;
  w->fn = nullptr;
  w->context = nullptr;
  w->alive = false;
  w->deferred = 0;
  // A new generation makes events still in an epoll batch miss this slot.
  ++w->generation;
  if (w->generation == 0) ++w->generation;
  free_slots_.push_back(w->slot);
}

bool MessageLoop::Unwatch(WatchId id) {
  Graveyard graveyard;  // destroyed outside the lock
  {
    std::unique_lock<std::mutex> lock(mutex_);
    Watcher* w = FindLocked(id);
    if (w == nullptr) return false;
    w->alive = false;
    --watch_count_;
    // The descriptor may be closed already (then the kernel dropped it).
    sys::EpollCtl(epoll_.Get(), EPOLL_CTL_DEL, w->fd, nullptr);
    if (w->running) {
      if (IsOwnerThread()) return true;  // freed when the callback returns
      callback_done_.wait(lock, [w] { return !w->running; });
      // HandleReady saw it dead and freed it.
      return true;
    }
    FreeLocked(w, graveyard);
  }
  return true;
}

size_t MessageLoop::WatchCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return watch_count_;
}

void MessageLoop::HandleReady(WatchId id, uint32_t events) {
  Watcher* w;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    w = FindLocked(id);
    if (w == nullptr) return;
    if (w->running) {
      w->deferred |= events;
      return;
    }
    w->running = true;
  }
  for (;;) {
    std::exception_ptr error;
    try {
      w->fn(w->context, events);
    } catch (...) {
      error = std::current_exception();
    }
    Graveyard graveyard;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events = error ? 0 : w->deferred;
      w->deferred = 0;
      if (!w->alive || events == 0) {
        w->running = false;
        if (!w->alive) FreeLocked(w, graveyard);
        callback_done_.notify_all();
        events = 0;
      }
    }
    if (error) std::rethrow_exception(error);
    if (events == 0) return;
  }
}

// ---- Synchronize and waiting ------------------------------------------------

void Synchronize(const std::function<void()>& fn) {
  MessageLoop::SyncCall call;
  call.fn = &fn;
  bool direct = false;
  {
    std::lock_guard<std::mutex> lock(g_main_mutex);
    if (g_main == nullptr) throw Exception("No main message loop.");
    if (g_main->IsOwnerThread()) {
      direct = true;  // run below, outside the lock
    } else {
      g_main->Enqueue(MessageLoop::Message{nullptr, 0, reinterpret_cast<uintptr_t>(&call), 0,
                                           MessageLoop::Kind::kSync});
    }
  }
  if (direct) {
    fn();
    return;
  }
  std::unique_lock<std::mutex> lock(call.mutex);
  call.cond.wait(lock, [&call] { return call.done; });
  if (call.error) std::rethrow_exception(call.error);
}

bool WaitWithMessages(TZorEvent& done, uint32_t timeout_ms) {
  MessageLoop* loop = MessageLoop::Current();
  if (loop == nullptr) return done.WaitFor(timeout_ms);
  TZorEvent::Waker waker;
  waker.wake = [](void* arg) { static_cast<MessageLoop*>(arg)->Wake(); };
  waker.arg = loop;
  done.AddWaker(waker);
  struct Unregister {
    TZorEvent& event;
    TZorEvent::Waker& waker;
    ~Unregister() { event.RemoveWaker(waker); }
  } unregister{done, waker};
  const uint64_t start = GetTickCount64();
  for (;;) {
    // Looked at after the waker is in: a SetEvent from here on wakes the
    // loop, one before it is seen here.
    if (done.WaitFor(0)) {
      loop->ProcessPending();
      return true;
    }
    uint32_t left = TZorEvent::kInfinite;
    if (timeout_ms != TZorEvent::kInfinite) {
      const uint64_t elapsed = GetTickCount64() - start;
      if (elapsed >= timeout_ms) return false;
      left = static_cast<uint32_t>(timeout_ms - elapsed);
    }
    if (!loop->RunOnce(left)) return done.WaitFor(0);
  }
}

}  // namespace zor
