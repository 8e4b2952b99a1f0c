#include "zor/platform/socket_readiness.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <utility>

#include "zor/platform/stage_latency.h"

namespace zor {
namespace {

constexpr uint32_t kWatchEvents = kFdRead | kFdWrite | kFdPeerClosed | kFdEdge;

int PendingSocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

SocketReadiness::Kind AskKind(int fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM)
    return SocketReadiness::Kind::kDatagram;
  int listening = 0;
  len = sizeof(listening);
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening)
    return SocketReadiness::Kind::kListener;
  return SocketReadiness::Kind::kStream;
}

bool StreamConnected(int fd) {
  sockaddr_storage peer;
  socklen_t len = sizeof(peer);
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

constexpr size_t kLockCount = 64;

struct alignas(64) SharedLock {
  std::mutex mutex;
};

SharedLock g_locks[kLockCount];

}  // namespace

std::mutex& SocketReadiness::Lock() const {
  // The low bits of an address say little: objects are aligned.
  const auto a = reinterpret_cast<uintptr_t>(this);
  return g_locks[((a >> 4) ^ (a >> 12)) % kLockCount].mutex;
}

bool SocketReadiness::Select(int fd, MessageTarget* target, uint32_t msg, uint32_t events,
                             Kind kind) {
  {
    std::lock_guard<std::mutex> lock(Lock());
    if (events != 0 && watch_ != 0 && fd == fd_ && target == target_) {
      // Same socket and target: only the wanted events change. The armed
      // state carries over, as a new mask does not repeat reports.
      msg_ = msg;
      mask_ = events;
      return true;
    }
  }
  Stop();
  if (events == 0 || fd < 0 || target == nullptr) return events == 0;
  if (kind == Kind::kUnknown) kind = AskKind(fd);
  {
    std::lock_guard<std::mutex> lock(Lock());
    loop_ = &target->Loop();
    target_ = target;
    fd_ = fd;
    msg_ = msg;
    mask_ = events;
    kind_ = kind;
    connect_pending_ = kind == Kind::kStream && (events & FD_CONNECT) != 0 && !StreamConnected(fd);
    read_armed_ = true;
    read_pending_ = false;
    write_armed_ = true;
    accept_armed_ = true;
    accept_pending_ = false;
    closed_ = false;
  }
  // The first edge (the socket's state now) is queued by epoll as it adds the
  // socket and delivered at the loop's next wait, after this call returns.
  MessageLoop* loop = &target->Loop();
  WatchId id;
  try {
    id = loop->Watch(
        fd, kWatchEvents,
        [](void* self, uint32_t ev) { static_cast<SocketReadiness*>(self)->OnReady(ev); }, this);
  } catch (...) {
    std::lock_guard<std::mutex> lock(Lock());
    loop_ = nullptr;
    target_ = nullptr;
    fd_ = -1;
    mask_ = 0;
    if (errno == 0) errno = EINVAL;
    return false;
  }
  std::lock_guard<std::mutex> lock(Lock());
  watch_ = id;
  return true;
}

void SocketReadiness::Stop() {
  MessageLoop* loop;
  WatchId id;
  {
    std::lock_guard<std::mutex> lock(Lock());
    loop = std::exchange(loop_, nullptr);
    id = std::exchange(watch_, 0);
    target_ = nullptr;
    fd_ = -1;
    mask_ = 0;
    closed_ = true;
  }
  // Outside the lock: Unwatch waits for a running OnReady, which takes it.
  if (loop != nullptr && id != 0) loop->Unwatch(id);
}

bool SocketReadiness::Active() const {
  std::lock_guard<std::mutex> lock(Lock());
  return watch_ != 0 || target_ != nullptr;
}

uint32_t SocketReadiness::Events() const {
  std::lock_guard<std::mutex> lock(Lock());
  return mask_;
}

void SocketReadiness::PostLocked(uint32_t event, uint32_t error) {
  if ((mask_ & event) == 0 || target_ == nullptr) return;
  if (event == FD_READ) stage_latency::MarkReadiness(fd_);
  loop_->Post(*target_, msg_, static_cast<uintptr_t>(fd_), MakeSelectReply(event, error));
}

bool SocketReadiness::DatagramHasMoreLocked() const {
  char byte;
  return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

void SocketReadiness::OnReady(uint32_t ev) {
  std::lock_guard<std::mutex> lock(Lock());
  if (target_ == nullptr || closed_) return;

  if (connect_pending_) {
    int err = (ev & kFdError) ? PendingSocketError(fd_) : 0;
    if (err == 0 && !StreamConnected(fd_)) {
      // Not connected yet: the socket was selected before its connect was
      // started, and the edge shows the unconnected state.
      if ((ev & kFdError) == 0) return;
      err = PendingSocketError(fd_);
      if (err == 0) err = ECONNREFUSED;
    }
    connect_pending_ = false;
    if (err != 0) {
      PostLocked(FD_CONNECT, static_cast<uint32_t>(err));
      closed_ = true;
      return;
    }
    PostLocked(FD_CONNECT, 0);
  }

  switch (kind_) {
    case Kind::kListener:
      // Only input counts: a socket selected just before its listen call may
      // still show the hang-up of an unconnected socket.
      if (ev & kFdRead) {
        if (accept_armed_) {
          accept_armed_ = false;
          PostLocked(FD_ACCEPT, 0);
        } else {
          accept_pending_ = true;
        }
      }
      return;
    case Kind::kDatagram:
      // Errors on a datagram socket (ICMP reports) are consumed; they end
      // nothing.
      if (ev & kFdError) PendingSocketError(fd_);
      if (ev & kFdRead) {
        if (read_armed_) {
          read_armed_ = false;
          PostLocked(FD_READ, 0);
        } else {
          read_pending_ = true;
        }
      }
      if ((ev & kFdWrite) && write_armed_) {
        write_armed_ = false;
        PostLocked(FD_WRITE, 0);
      }
      return;
    case Kind::kStream:
    case Kind::kUnknown:
      break;
  }

  const bool closing = (ev & (kFdPeerClosed | kFdHangup | kFdError)) != 0;
  // A usable connection reports FD_WRITE before the data that came with it;
  // a peer that only ended its sending still takes data.
  if ((ev & kFdWrite) && write_armed_ && !(ev & (kFdHangup | kFdError))) {
    write_armed_ = false;
    PostLocked(FD_WRITE, 0);
  }
  if (ev & kFdRead) {
    if (read_armed_) {
      read_armed_ = false;
      PostLocked(FD_READ, 0);
    } else {
      read_pending_ = true;
    }
  }
  if (closing) {
    int err = (ev & kFdError) ? PendingSocketError(fd_) : 0;
    if (err == 0 && (ev & kFdError)) err = ECONNRESET;
    closed_ = true;
    PostLocked(FD_CLOSE, static_cast<uint32_t>(err));
  }
}

void SocketReadiness::ReadDone() {
  std::lock_guard<std::mutex> lock(Lock());
  if (target_ == nullptr || closed_ || read_armed_) return;
  if (read_pending_ || (kind_ == Kind::kDatagram && DatagramHasMoreLocked())) {
    read_pending_ = false;
    PostLocked(FD_READ, 0);
    return;
  }
  read_armed_ = true;
}

void SocketReadiness::AcceptDone(bool accepted) {
  std::lock_guard<std::mutex> lock(Lock());
  if (target_ == nullptr || closed_ || accept_armed_) return;
  if (accepted || accept_pending_) {
    accept_pending_ = false;
    PostLocked(FD_ACCEPT, 0);
    return;
  }
  accept_armed_ = true;
}

void SocketReadiness::SendRefused() {
  std::lock_guard<std::mutex> lock(Lock());
  if (target_ == nullptr || closed_ || connect_pending_ || write_armed_) return;
  write_armed_ = true;
  if (loop_->IsOwnerThread()) return;  // the loop has not waited since the send
  // Another thread sent: the edge of returning space may have been harvested
  // by the loop between the refused send and this call.
  pollfd p{fd_, POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP))) {
    write_armed_ = false;
    PostLocked(FD_WRITE, 0);
  }
}

}  // namespace zor
