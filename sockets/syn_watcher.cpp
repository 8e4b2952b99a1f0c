#include "sockets/syn_watcher.h"

#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log_files.h"
#include "platform/message_loop.h"
#include "platform/sync.h"
#include "sockets/syn_socket.h"
#include "threads/thread_pool.h"

namespace zor {
namespace {

void LogFailure(const char* text) {
  if (!LogExceptions) return;
  LogException(text, std::current_exception(), "ERROR");
}

// The watcher lives as long as the process: sockets may be forgotten by
// thread destructors that run late in the shutdown, and its thread only ever
// sleeps in the loop's wait.
class ReadinessWatcher {
 public:
  static ReadinessWatcher& Instance() {
    static ReadinessWatcher* const watcher = new ReadinessWatcher;
    return *watcher;
  }

  uint64_t Watch(int fd, TZorThread* thread, int command, bool for_write) {
    if (loop_ == nullptr || fd < 0) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t slot;
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      slot = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    Slot& s = slots_[slot];
    if (++s.generation == 0) ++s.generation;  // tickets are never 0
    s.thread = thread;
    s.command = command;
    s.posted = false;
    s.in_use = true;
    uint64_t ticket = (static_cast<uint64_t>(s.generation) << 32) | slot;
    // Edge-triggered: an fd that is ready already is reported once at once,
    // later changes once each; the first report ends the watch's use.
    // The callback takes this lock, so it cannot see the slot before the
    // watch id is in it.
    try {
      s.watch = loop_->Watch(fd, (for_write ? kFdWrite : kFdRead | kFdPeerClosed) | kFdEdge,
                             [ticket](uint32_t) { Instance().Fire(ticket); });
    } catch (...) {
      LogFailure("SynReadinessWatcher.Watch");
      s.in_use = false;
      free_.push_back(slot);
      return 0;
    }
    ++count_;
    return ticket;
  }

  bool Forget(uint64_t ticket) {
    WatchId watch;
    bool fresh;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Slot* s = FindLocked(ticket);
      if (s == nullptr) return false;
      watch = s->watch;
      fresh = !s->posted;
      s->in_use = false;
      s->thread = nullptr;
      free_.push_back(static_cast<uint32_t>(ticket & 0xFFFFFFFFu));
      --count_;
    }
    // Outside the lock: Unwatch waits for a callback that is running, and the
    // callback takes the lock. Once it returns, the callback never runs again
    // for this descriptor, so its number may be reused.
    loop_->Unwatch(watch);
    return fresh;
  }

  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  struct Slot {
    uint32_t generation = 0;
    bool in_use = false;
    bool posted = false;
    int command = 0;
    WatchId watch = 0;
    TZorThread* thread = nullptr;
  };

  ReadinessWatcher() {
    // Detached: the thread runs for the rest of the process and touches
    // nothing but its own loop and this never-freed watcher (the start event
    // included, which the thread may still be leaving when we go on).
    std::thread([this] {
      std::unique_ptr<MessageLoop> loop;
      try {
        loop = std::make_unique<MessageLoop>();
      } catch (...) {
        LogFailure("SynReadinessWatcher.Create");
      }
      loop_ = loop.get();
      started_.SetEvent();
      if (!loop) return;
      for (;;) {
        try {
          loop->Run();
        } catch (...) {
          LogFailure("SynReadinessWatcher.Execute");
        }
      }
    }).detach();
    started_.WaitFor(TZorEvent::kInfinite);
  }

  Slot* FindLocked(uint64_t ticket) {
    uint32_t slot = static_cast<uint32_t>(ticket & 0xFFFFFFFFu);
    if (slot >= slots_.size()) return nullptr;
    Slot& s = slots_[slot];
    if (!s.in_use || s.generation != static_cast<uint32_t>(ticket >> 32)) return nullptr;
    return &s;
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

  TZorEvent started_{true, false};
  MessageLoop* loop_ = nullptr;  // set once before the constructor returns
  std::mutex mutex_;             // guards slots_, free_, count_
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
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
