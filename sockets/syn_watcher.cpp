#include "zor/sockets/syn_watcher.h"

#include <errno.h>
#include <sys/epoll.h>

#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "zor/log/log_files.h"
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

// The watcher lives as long as the process: sockets may be forgotten by
// thread destructors that run late in the shutdown, and its thread only ever
// sleeps in epoll_wait.
//
// It waits on an epoll set of its own rather than in a message loop: nearly
// every idle connection of a blocking server is watched here, and a watch is
// then one 16-byte slot (the ticket's generation, the command, the thread and
// the descriptor) instead of a callback object and its table entries. Each
// descriptor is added one-shot with its ticket as the event's data, so it is
// reported at most once, and a report for a ticket forgotten meanwhile finds
// a newer generation in the slot and is dropped.
class ReadinessWatcher {
 public:
  static ReadinessWatcher& Instance() {
    static ReadinessWatcher* const watcher = new ReadinessWatcher;
    return *watcher;
  }

  uint64_t Watch(int fd, TZorThread* thread, int command, bool for_write) {
    if (!running_ || fd < 0) return 0;
    uint32_t slot;
    uint64_t ticket;
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
      s.in_use = true;
      s.posted = false;
      ticket = (static_cast<uint64_t>(s.generation) << 32) | slot;
      ++count_;
    }
    // Added outside the lock: the slot is complete, so a report that comes at
    // once (the descriptor is ready already) finds it.
    epoll_event ev{};
    ev.events = (for_write ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
    ev.data.u64 = ticket;
    if (sys::EpollCtl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      FreeLocked(slot);
      return 0;
    }
    return ticket;
  }

  bool Forget(uint64_t ticket) {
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
    sys::EpollCtl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
    return fresh;
  }

  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  static constexpr uint32_t kNoSlot = ~uint32_t{0};
  struct Slot {
    union {
      TZorThread* thread = nullptr;  // in use
      uint32_t next_free;            // free: the next free slot, or kNoSlot
    };
    int fd = -1;
    uint32_t generation : 24 = 0;
    uint32_t command : 6 = 0;
    uint32_t in_use : 1 = 0;
    uint32_t posted : 1 = 0;
  };
  static_assert(sizeof(Slot) == 16);

  ReadinessWatcher() {
    // Detached: the thread runs for the rest of the process and touches
    // nothing but the epoll set and this never-freed watcher. Without either
    // the watcher answers no ticket and the sockets keep polling.
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
      if (LogExceptions)
        LogException("SynReadinessWatcher.Create",
                     std::system_error(errno, std::generic_category(), "epoll_create1"), "ERROR");
      return;
    }
    epoll_.Reset(fd);
    try {
      std::thread([this] { Run(); }).detach();
      running_ = true;
    } catch (...) {
      LogFailure("SynReadinessWatcher.Create");
    }
  }

  void Run() {
    epoll_event events[64];
    for (;;) {
      int n = sys::EpollWait(epoll_.Get(), events, 64, -1);
      if (n < 0) continue;  // EINTR; the set itself never goes away
      for (int i = 0; i < n; ++i) Fire(events[i].data.u64);
    }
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
    Slot* s = FindLocked(ticket);
    if (s == nullptr || s->posted) return;
    s->posted = true;
    // The thread is alive: its socket forgets the ticket (under this lock)
    // before the thread can end. A thread already finalized is refused by
    // PostJob.
    try {
      TZorThread::PostJob(s->thread, SynCommandMessage(s->command));
    } catch (...) {
      LogFailure("SynReadinessWatcher.Post");
    }
  }

  UniqueFd epoll_;
  bool running_ = false;  // set once before the constructor returns
  std::mutex mutex_;      // guards slots_, free_, count_
  // A deque: slots never move and the table grows a block at a time.
  std::deque<Slot> slots_;
  uint32_t free_ = kNoSlot;
  size_t count_ = 0;
};

}  // namespace

void SynStartWatcher() { ReadinessWatcher::Instance(); }

uint64_t SynWatch(int fd, TZorThread* thread, int command, bool for_write) {
  return ReadinessWatcher::Instance().Watch(fd, thread, command, for_write);
}

bool SynForget(uint64_t ticket) {
  if (ticket == 0) return false;
  return ReadinessWatcher::Instance().Forget(ticket);
}

size_t SynWatchedSockets() { return ReadinessWatcher::Instance().Count(); }

}  // namespace zor
