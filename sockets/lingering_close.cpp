#include "zor/sockets/lingering_close.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zor/log/log_files.h"
#include "zor/platform/clock.h"
#include "zor/platform/sys_calls.h"
#include "zor/sockets/descriptor_limit.h"

namespace zor {
namespace {

void LogFailure(const char* text) {
  if (!LogExceptions) return;
  LogException(text, std::current_exception(), "ERROR");
}

class Lingerer {
 public:
  static Lingerer& Instance() {
    static Lingerer* const lingerer = Make();
    return *lingerer;
  }
  // The lingerer when one was made, else null: a stop makes none (and opens
  // no descriptor for it).
  static Lingerer* IfMade() { return made_.load(std::memory_order_acquire); }

  void Take(UniqueFd fd, std::string unsent) {
    if (!fd.Valid()) return;
    if (Count() >= kMaxLingering) {
      Closed(std::move(fd));  // it cannot linger
      return;
    }
    if (unsent.size() > kLingerMaxBytes) unsent.resize(kLingerMaxBytes);
    bool taken = false;
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      if (StartLocked()) {
        incoming_.push_back({std::move(fd), std::move(unsent)});
        taken = true;
      }
    } catch (...) {
      LogFailure("LingeringClose.Take");
    }
    if (!taken) {
      Closed(std::move(fd));
      return;
    }
    count_.fetch_add(1, std::memory_order_relaxed);
    Wake();
  }

  // Closes every lingering connection at once and joins the thread; the
  // next lingering close starts it again.
  void Stop() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!thread_.joinable() || stopping_) return;
      stopping_ = true;
      thread = std::move(thread_);
    }
    Wake();
    thread.join();
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
  }

  size_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  struct Incoming {
    UniqueFd fd;
    std::string unsent;
  };
  struct Entry {
    UniqueFd fd;
    std::string unsent;
    size_t sent = 0;
    size_t dropped = 0;
    uint64_t serial = 0;
  };
  struct Deadline {
    uint64_t at;  // ms of the monotonic clock
    int fd;
    uint64_t serial;
  };

  static Lingerer* Make() {
    auto* lingerer = new Lingerer;
    made_.store(lingerer, std::memory_order_release);
    return lingerer;
  }

  Lingerer() {
    epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
    wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_.Valid() || !wake_.Valid()) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_.Get();
    ready_ = sys::EpollCtl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &ev) == 0;
  }

  // Whether the thread runs (started now when it did not); false while it
  // stops, or when it cannot run.
  bool StartLocked() {
    if (stopping_ || !ready_) return false;
    if (thread_.joinable()) return true;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (...) {
      LogFailure("LingeringClose.Start");
      return false;
    }
    return true;
  }

  void Wake() {
    const uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
  }

  void Run() {
    std::vector<epoll_event> events(64);
    for (;;) {
      if (TakeIncoming()) {
        CloseAll();
        return;
      }
      int timeout = -1;
      if (!deadlines_.empty()) {
        const uint64_t now = GetTickCount64();
        timeout = deadlines_.front().at <= now ? 0 : static_cast<int>(deadlines_.front().at - now);
      }
      const int n =
          sys::EpollWait(epoll_.Get(), events.data(), static_cast<int>(events.size()), timeout);
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == wake_.Get()) {
          uint64_t count;
          (void)!::read(wake_.Get(), &count, sizeof count);
        } else {
          Serve(fd);
        }
      }
      Expire();
    }
  }

  void CloseAll() {
    std::vector<int> open;
    open.reserve(entries_.size());
    for (const auto& entry : entries_) open.push_back(entry.first);
    for (int fd : open) Close(fd);
    deadlines_.clear();
  }

  // Takes the connections handed over; answers whether the thread is to stop
  // (nothing is handed over any more then).
  bool TakeIncoming() {
    std::vector<Incoming> taken;
    bool stop;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken.swap(incoming_);
      stop = stopping_;
    }
    for (Incoming& in : taken) {
      const int fd = in.fd.Get();
      try {
        Entry& e = entries_[fd];
        e.fd = std::move(in.fd);
        e.unsent = std::move(in.unsent);
        e.serial = ++serial_;
        deadlines_.push_back({GetTickCount64() + kLingerMilliseconds, fd, e.serial});
      } catch (...) {
        LogFailure("LingeringClose.Add");
        auto it = entries_.find(fd);
        if (it != entries_.end()) {
          if (it->second.fd.Valid()) in.fd = std::move(it->second.fd);
          entries_.erase(it);
        }
        count_.fetch_sub(1, std::memory_order_relaxed);
        Closed(std::move(in.fd));
        continue;
      }
      Entry& e = entries_[fd];
      if (e.unsent.empty()) sys::Shutdown(fd, SHUT_WR);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | (e.unsent.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
      ev.data.fd = fd;
      if (sys::EpollCtl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
        Close(fd);
        continue;
      }
      Serve(fd);
    }
    return stop;
  }

  // Sends what is left of the answer, then drops what the peer sent; closes
  // at the peer's end of the stream, at an error or past the byte bound.
  void Serve(int fd) {
    auto it = entries_.find(fd);
    if (it == entries_.end()) return;
    Entry& e = it->second;
    if (e.sent < e.unsent.size()) {
      const ssize_t r = sys::Send(fd, e.unsent.data() + e.sent, e.unsent.size() - e.sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        Close(fd);
        return;
      }
      if (r > 0) e.sent += static_cast<size_t>(r);
      if (e.sent == e.unsent.size()) {
        std::string().swap(e.unsent);
        e.sent = 0;
        sys::Shutdown(fd, SHUT_WR);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        sys::EpollCtl(epoll_.Get(), EPOLL_CTL_MOD, fd, &ev);
      }
    }
    static thread_local char drop[16384];
    for (;;) {
      const ssize_t r = sys::Recv(fd, drop, sizeof drop, MSG_DONTWAIT);
      if (r > 0) {
        e.dropped += static_cast<size_t>(r);
        if (e.dropped < kLingerMaxBytes) continue;
      } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
      }
      Close(fd);  // the peer's end, an error, or enough dropped
      return;
    }
  }

  void Expire() {
    const uint64_t now = GetTickCount64();
    while (!deadlines_.empty() && deadlines_.front().at <= now) {
      const Deadline d = deadlines_.front();
      deadlines_.pop_front();
      auto it = entries_.find(d.fd);
      if (it != entries_.end() && it->second.serial == d.serial) Close(d.fd);
    }
  }

  void Close(int fd) {
    sys::EpollCtl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
    auto it = entries_.find(fd);
    if (it == entries_.end()) return;
    UniqueFd closing = std::move(it->second.fd);
    entries_.erase(it);
    count_.fetch_sub(1, std::memory_order_relaxed);
    Closed(std::move(closing));
  }

  // A listener paused at the descriptor limit may accept again.
  static void Closed(UniqueFd fd) {
    fd.Reset();
    DescriptorFreed();
  }

  static inline std::atomic<Lingerer*> made_{nullptr};

  UniqueFd epoll_;
  UniqueFd wake_;
  bool ready_ = false;  // the epoll set works; set once, before any Take
  std::atomic<size_t> count_{0};
  std::mutex mutex_;  // guards thread_, stopping_, incoming_
  std::thread thread_;
  bool stopping_ = false;
  std::vector<Incoming> incoming_;
  // The lingerer's thread only.
  std::unordered_map<int, Entry> entries_;
  std::deque<Deadline> deadlines_;  // in the order of their times
  uint64_t serial_ = 0;
};

}  // namespace

void LingeringClose(UniqueFd fd, std::string unsent) {
  Lingerer::Instance().Take(std::move(fd), std::move(unsent));
}

size_t LingeringConnections() { return Lingerer::Instance().Count(); }

void StopLingeringCloses() {
  if (Lingerer* lingerer = Lingerer::IfMade()) lingerer->Stop();
}

}  // namespace zor
