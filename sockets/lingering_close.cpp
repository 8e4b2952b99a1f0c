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
    static Lingerer* const lingerer = new Lingerer;
    return *lingerer;
  }

  void Take(UniqueFd fd, std::string unsent) {
    if (!fd.Valid()) return;
    if (!running_ || Count() >= kMaxLingering) {
      Closed(std::move(fd));  // it cannot linger
      return;
    }
    if (unsent.size() > kLingerMaxBytes) unsent.resize(kLingerMaxBytes);
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      incoming_.push_back({std::move(fd), std::move(unsent)});
    } catch (...) {
      LogFailure("LingeringClose.Take");
      Closed(std::move(fd));
      return;
    }
    count_.fetch_add(1, std::memory_order_relaxed);
    const uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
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

  Lingerer() {
    epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
    wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!epoll_.Valid() || !wake_.Valid()) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_.Get();
    if (sys::EpollCtl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &ev) != 0) return;
    try {
      // Detached: the thread runs for the rest of the process and only ever
      // sleeps in epoll_wait between lingering connections.
      std::thread([this] { Run(); }).detach();
      running_ = true;
    } catch (...) {
      LogFailure("LingeringClose.Start");
    }
  }

  void Run() {
    std::vector<epoll_event> events(64);
    for (;;) {
      TakeIncoming();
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

  void TakeIncoming() {
    std::vector<Incoming> taken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken.swap(incoming_);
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

  UniqueFd epoll_;
  UniqueFd wake_;
  bool running_ = false;  // set once, before any Take
  std::atomic<size_t> count_{0};
  std::mutex mutex_;
  std::vector<Incoming> incoming_;  // guarded by mutex_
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

}  // namespace zor
