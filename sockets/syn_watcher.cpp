#include "zor/sockets/syn_watcher.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>

#include "zor/log/log_files.h"
#include "zor/platform/clock.h"
#include "zor/platform/fd.h"
#include "zor/platform/sys_calls.h"
#include "zor/sockets/syn_socket.h"
#include "zor/threads/thread_pool.h"

namespace zor {
namespace {

void LogFailure(const char* text) {
  if (!LogExceptions) return;
  LogException(text, std::current_exception(), "ERROR");
}

// The watcher's state lives as long as the process (sockets may be forgotten
// by thread destructors that run late in the shutdown); its thread runs from
// the first watch to the blocking module's stop, which joins it.
//
// It waits on an epoll set of its own rather than in a message loop: nearly
// every idle connection of a blocking server is watched here, and a watch is
// then one 16-byte slot (the ticket's generation, the command, the thread and
// the descriptor) instead of a callback object and its table entries. Each
// descriptor is armed one-shot with its ticket as the event's data, so it is
// reported at most once per watch, and a report for a ticket forgotten
// meanwhile finds a newer generation in the slot and is dropped; that is also
// what lets a descriptor stay in the set, still armed, after its watch was
// forgotten (keep_in_set). A watch with a time limit
// also has an entry in a heap of deadlines; the loop sleeps until the
// earliest, so the limit costs no wake-up of its own unless it is earlier
// than the one the loop is sleeping towards.
class ReadinessWatcher {
 public:
  static ReadinessWatcher& Instance() {
    static ReadinessWatcher* const watcher = new ReadinessWatcher;
    return *watcher;
  }

  void Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    StartLocked();
  }

  void StartLocked() {
    if (running_ || stopping_ || !epoll_.Valid()) return;
    try {
      thread_ = std::thread([this] { Run(); });
      running_ = true;
    } catch (...) {
      LogFailure("SynReadinessWatcher.Start");
    }
  }

  void Stop() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!running_) return;
      running_ = false;
      stopping_ = true;
      thread = std::move(thread_);
    }
    Wake();
    thread.join();
    std::lock_guard<std::mutex> lock(mutex_);
    // What was still watched is never posted now; its owners forget it.
    deadlines_ = {};
    wake_at_ = kNever;
    stopping_ = false;
  }

  uint64_t Watch(int fd, TZorThread* thread, SynCommand command, bool for_write, int wait_ms,
                 bool in_set, bool to_provider) {
    if (fd < 0) return 0;
    uint64_t ticket;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      StartLocked();
      if (!running_) return 0;
      ticket = TakeSlotLocked(fd, thread, command, to_provider);
      if (ticket == 0) return 0;
      if (wait_ms >= 0 && !AddDeadlineLocked(ticket, wait_ms, wake)) return 0;
    }
    if (wake) Wake();
    // Added outside the lock: the slot is complete, so a report that comes at
    // once (the descriptor is ready already) finds it.
    epoll_event ev{};
    ev.events = (for_write ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
    ev.data.u64 = ticket;
    // A descriptor left in the set is only re-armed (with the new ticket and
    // events); one that is not there after all is added.
    int rc = in_set ? sys::EpollCtl(epoll_.Get(), EPOLL_CTL_MOD, fd, &ev) : -1;
    if (!in_set || (rc != 0 && errno == ENOENT))
      rc = sys::EpollCtl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      // A deadline of the ticket finds the slot free and is dropped.
      FreeLocked(static_cast<uint32_t>(ticket & 0xFFFFFFFFu));
      return 0;
    }
    return ticket;
  }

  bool Forget(uint64_t ticket, bool keep_in_set) {
    int fd;
    bool fresh;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Slot* s = FindLocked(ticket);
      if (s == nullptr) return false;
      fd = s->fd;
      fresh = !s->posted;
      FreeLocked(static_cast<uint32_t>(ticket & 0xFFFFFFFFu));
    }
    // Once the slot is free no report for the ticket posts anything, so the
    // descriptor can leave the set outside the lock; it is still open (its
    // owner closes it only after this returns), so the number cannot have
    // been reused.
    if (!keep_in_set) Unwatch(fd);
    return fresh;
  }

  void Unwatch(int fd) {
    if (fd >= 0) sys::EpollCtl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
  }

  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

  size_t CountFor(const TZorThread* thread) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [thread](const Slot& s) {
      return s.in_use && !s.posted && s.thread == thread;
    }));
  }

 private:
  static constexpr uint32_t kNoSlot = ~uint32_t{0};
  static constexpr uint64_t kNever = ~uint64_t{0};
  // The data of the wake-up descriptor's events (no ticket is 0).
  static constexpr uint64_t kWakeUp = 0;
  struct Slot {
    union {
      TZorThread* thread = nullptr;  // in use
      uint32_t next_free;            // free: the next free slot, or kNoSlot
    };
    int fd = -1;
    uint32_t generation : 24 = 0;
    uint32_t command : 5 = 0;
    uint32_t to_provider : 1 = 0;  // posts the socket message of a ready read
    uint32_t in_use : 1 = 0;
    uint32_t posted : 1 = 0;
  };
  static_assert(sizeof(Slot) == 16);
  struct Deadline {
    uint64_t due;
    uint64_t ticket;
    bool operator>(const Deadline& other) const { return due > other.due; }
  };

  ReadinessWatcher() {
    // Without the set or the wake-up the watcher answers no ticket and the
    // sockets keep waiting on the workers.
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    int wake = fd < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0 || wake < 0) {
      if (LogExceptions)
        LogException("SynReadinessWatcher.Create",
                     std::system_error(errno, std::generic_category(), "epoll_create1"), "ERROR");
      if (fd >= 0) ::close(fd);
      return;
    }
    UniqueFd set(fd), waker(wake);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeUp;
    if (::epoll_ctl(fd, EPOLL_CTL_ADD, wake, &ev) != 0) return;
    epoll_ = std::move(set);
    wake_ = std::move(waker);
  }

  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.Get(), &one, sizeof one);
  }

  void Run() {
    epoll_event events[64];
    for (;;) {
      int timeout;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        timeout = TimeoutLocked();
      }
      // A failed wait (EINTR) reports nothing; the deadlines are looked at
      // all the same.
      int n = sys::EpollWait(epoll_.Get(), events, 64, timeout);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeUp) {
          uint64_t count;
          [[maybe_unused]] ssize_t r = ::read(wake_.Get(), &count, sizeof count);
        } else {
          Fire(events[i].data.u64);
        }
      }
      FireDue();
    }
  }

  // Milliseconds until the earliest deadline (-1: none), which the loop
  // sleeps towards.
  int TimeoutLocked() {
    if (deadlines_.empty()) {
      wake_at_ = kNever;
      return -1;
    }
    wake_at_ = deadlines_.top().due;
    const uint64_t now = GetTickCount64();
    return wake_at_ <= now ? 0 : static_cast<int>(std::min<uint64_t>(wake_at_ - now, 60000));
  }

  // Posts the step of every watch whose time ran out.
  void FireDue() {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t now = GetTickCount64();
    while (!deadlines_.empty() && deadlines_.top().due <= now) {
      const uint64_t ticket = deadlines_.top().ticket;
      deadlines_.pop();
      PostLocked(ticket);
    }
  }

  // A slot for the watch; answers its ticket, 0 when there is no room.
  uint64_t TakeSlotLocked(int fd, TZorThread* thread, SynCommand command, bool to_provider) {
    uint32_t slot;
    try {
      if (free_ != kNoSlot) {
        slot = free_;
        free_ = slots_[slot].next_free;
      } else {
        slot = static_cast<uint32_t>(slots_.size());
        slots_.emplace_back();
      }
    } catch (...) {
      LogFailure("SynReadinessWatcher.Watch");
      return 0;
    }
    Slot& s = slots_[slot];
    if (++s.generation == 0) ++s.generation;  // tickets are never 0
    s.thread = thread;
    s.fd = fd;
    s.command = static_cast<uint8_t>(command);
    s.to_provider = to_provider;
    s.in_use = true;
    s.posted = false;
    ++count_;
    return (static_cast<uint64_t>(s.generation) << 32) | slot;
  }

  // The ticket's deadline; `wake` is set when the loop must wake for it
  // (it sleeps towards a later one). False, with the slot freed, when there
  // is no room.
  bool AddDeadlineLocked(uint64_t ticket, int wait_ms, bool& wake) {
    const uint64_t due = GetTickCount64() + static_cast<uint64_t>(wait_ms);
    try {
      deadlines_.push(Deadline{due, ticket});
    } catch (...) {
      FreeLocked(static_cast<uint32_t>(ticket & 0xFFFFFFFFu));
      LogFailure("SynReadinessWatcher.Watch");
      return false;
    }
    if (due < wake_at_) {
      wake_at_ = due;
      wake = true;
    }
    return true;
  }

  Slot* FindLocked(uint64_t ticket) {
    uint32_t slot = static_cast<uint32_t>(ticket & 0xFFFFFFFFu);
    if (slot >= slots_.size()) return nullptr;
    Slot& s = slots_[slot];
    if (!s.in_use || s.generation != static_cast<uint32_t>(ticket >> 32)) return nullptr;
    return &s;
  }

  void FreeLocked(uint32_t slot) {
    Slot& s = slots_[slot];
    s.in_use = false;
    s.fd = -1;
    s.next_free = free_;
    free_ = slot;
    --count_;
  }

  // On the watcher's thread, for every report of a watched descriptor.
  void Fire(uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    PostLocked(ticket);
  }

  void PostLocked(uint64_t ticket) {
    Slot* s = FindLocked(ticket);
    if (s == nullptr || s->posted) return;
    s->posted = true;
    // The thread is alive: its socket forgets the ticket (under this lock)
    // before the thread can end (the own thread's, or the connection's
    // thread, whose Close or Release of the socket forgets it). A thread
    // already finalized is refused by PostJob.
    TZorPostable* marker = SynCommandMessage(static_cast<SynCommand>(s->command));
    if (s->to_provider) marker = SockMessage(static_cast<uint16_t>(SynEvent::kReadReady));
    try {
      TZorThread::PostJob(s->thread, marker);
    } catch (...) {
      LogFailure("SynReadinessWatcher.Post");
    }
  }

  UniqueFd epoll_;
  UniqueFd wake_;     // an eventfd in the set: Stop and earlier deadlines
  std::mutex mutex_;  // guards everything below
  std::thread thread_;
  bool running_ = false;
  bool stopping_ = false;
  // A deque: slots never move and the table grows a block at a time.
  std::deque<Slot> slots_;
  uint32_t free_ = kNoSlot;
  size_t count_ = 0;
  // Deadlines of the watches with a time limit, earliest first; one of a
  // ticket forgotten meanwhile finds no slot and is dropped.
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<Deadline>> deadlines_;
  uint64_t wake_at_ = kNever;  // the deadline the loop sleeps towards
};

}  // namespace

void SynStartWatcher() { ReadinessWatcher::Instance().Start(); }

void SynStopWatcher() { ReadinessWatcher::Instance().Stop(); }

uint64_t SynWatch(int fd, TZorThread* thread, SynCommand command, bool for_write, int wait_ms,
                  bool in_set, bool to_provider) {
  return ReadinessWatcher::Instance().Watch(fd, thread, command, for_write, wait_ms, in_set,
                                            to_provider);
}

bool SynForget(uint64_t ticket, bool keep_in_set) {
  if (ticket == 0) return false;
  return ReadinessWatcher::Instance().Forget(ticket, keep_in_set);
}

void SynUnwatch(int fd) { ReadinessWatcher::Instance().Unwatch(fd); }

size_t SynWatchedSockets() { return ReadinessWatcher::Instance().Count(); }

size_t SynWatchesFor(const TZorThread* thread) {
  return ReadinessWatcher::Instance().CountFor(thread);
}

}  // namespace zor
