/*
 * Carries out the system calls while a test fault is armed, and makes the chosen one fail or come
 * back short. Arm fills one process-wide Seam and then raises fault_armed, which turns the
 * header's inline wrappers to the Faulty functions here. Those ask Take for a verdict: -1 lets the
 * real call through, 0 asks for a short result, and a positive value is the errno to report. The
 * three sending calls share SendFamily, which also renews writability after a short or EAGAIN
 * result. Disarm lowers the flag and tells whether Take chose a call.
 */
#include "zor/platform/sys_calls.h"

#include <errno.h>
#include <sys/uio.h>

#include <algorithm>

namespace zor::sys {
namespace {

// Shared by all threads, hence the atomics. A call of -1 matches no kind, so Take picks nothing;
// the counts outlast Disarm and stay readable through Calls.
struct Seam {
  std::atomic<uint64_t> calls[kCallKinds] = {};
  std::atomic<int> call{-1};
  std::atomic<uint64_t> nth{0};
  std::atomic<int> error{0};
  std::atomic<bool> applied{false};
};

Seam& State() {
  static Seam seam;
  return seam;
}

// Per thread, so a scope on one thread leaves the counting on the others alone.
thread_local bool uncounted = false;

// Counts the call; answers the armed fault's error when this call is the one
// to fail (0: come back short), or -1 when it goes through unchanged.
int Take(Call call) {
  if (uncounted) return -1;
  Seam& s = State();
  const int kind = static_cast<int>(call);
  // fetch_add gives the old count, so the first call after Arm is number 1. Two threads never get
  // the same number, so at most one call matches nth.
  const uint64_t number = s.calls[kind].fetch_add(1, std::memory_order_relaxed) + 1;
  if (s.call.load(std::memory_order_relaxed) != kind ||
      s.nth.load(std::memory_order_relaxed) != number)
    return -1;
  s.applied.store(true, std::memory_order_relaxed);
  return s.error.load(std::memory_order_relaxed);
}

ssize_t Fail(int error) {
  errno = error;
  return -1;
}

// The kernel tells a socket that send space came back by waking its waiters
// with writability; setting the send buffer size does the same. The size is
// kept (the kernel doubles what it is given).
void SendSpaceReturned(int fd) {
  int size = 0;
  socklen_t len = sizeof size;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0) return;
  // A reported 200000 is handed back as 100000, which the kernel doubles to 200000 again.
  size /= 2;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// errno is set last, since the socket option calls before it may overwrite it.
ssize_t Refused(int fd, int error) {
  SendSpaceReturned(fd);
  return Fail(error);
}

// A short send hands over half of n bytes (at least one); a refused one none.
size_t ShortCount(size_t n) { return std::max<size_t>(n / 2, 1); }

template <typename Send>
ssize_t SendFamily(Call call, int fd, size_t n, Send send) {
  const int fault = Take(call);
  if (fault < 0) return send(n);
  // A send of one byte or none cannot be cut short, so error 0 becomes EAGAIN there. With n = 1000
  // the real call below gets 500 bytes, with n = 5 it gets 2.
  if (fault == EAGAIN || (fault == 0 && n <= 1)) return Refused(fd, EAGAIN);
  if (fault != 0) return Fail(fault);
  const ssize_t r = send(ShortCount(n));
  if (r >= 0) SendSpaceReturned(fd);
  return r;
}

}  // namespace

const char* CallName(Call call) {
  switch (call) {
    case Call::kAccept:
      return "accept";
    case Call::kRecv:
      return "recv";
    case Call::kSend:
      return "send";
    case Call::kSendMsg:
      return "sendmsg";
    case Call::kSendFile:
      return "sendfile";
    case Call::kShutdown:
      return "shutdown";
    case Call::kClose:
      return "close";
    case Call::kEpollWait:
      return "epoll_wait";
    case Call::kEpollCtl:
      return "epoll_ctl";
  }
  return "?";
}

void Arm(const Fault& fault) {
  Seam& s = State();
  for (auto& c : s.calls) c.store(0, std::memory_order_relaxed);
  s.applied.store(false, std::memory_order_relaxed);
  s.nth.store(fault.nth, std::memory_order_relaxed);
  s.error.store(fault.error, std::memory_order_relaxed);
  s.call.store(static_cast<int>(fault.call), std::memory_order_relaxed);
  // Raised last: this flag turns the wrappers to the Faulty functions, so the counts and the fault
  // are written before it.
  fault_armed.store(true, std::memory_order_seq_cst);
}

bool Disarm() {
  Seam& s = State();
  fault_armed.store(false, std::memory_order_seq_cst);
  s.call.store(-1, std::memory_order_relaxed);
  return s.applied.load(std::memory_order_relaxed);
}

// Keeps the earlier value, so that the end of an inner scope does not switch counting back on
// inside an outer one.
UncountedScope::UncountedScope() : was_(uncounted) { uncounted = true; }
UncountedScope::~UncountedScope() { uncounted = was_; }

uint64_t Calls(Call call) {
  return State().calls[static_cast<int>(call)].load(std::memory_order_relaxed);
}

ssize_t FaultyAccept(int fd, sockaddr* addr, socklen_t* len, int flags) {
  const int fault = Take(Call::kAccept);
  if (fault < 0) return ::accept4(fd, addr, len, flags);
  if (fault == ECONNABORTED) {
    // The connection went away while queued: it is gone from the queue.
    const int taken = ::accept4(fd, addr, len, flags);
    // With an empty queue there is no connection to take away, so accept's own error is passed on.
    if (taken < 0) return taken;
    ::close(taken);
  }
  return Fail(fault == 0 ? EINTR : fault);
}

ssize_t FaultyRecv(int fd, void* buf, size_t n, int flags) {
  const int fault = Take(Call::kRecv);
  if (fault < 0) return ::recv(fd, buf, n, flags);
  return Fail(fault == 0 ? EINTR : fault);
}

ssize_t FaultySend(int fd, const void* buf, size_t n, int flags) {
  return SendFamily(Call::kSend, fd, n,
                    [&](size_t count) { return ::send(fd, buf, count, flags); });
}

ssize_t FaultySendMsg(int fd, const msghdr* message, int flags) {
  size_t total = 0;
  for (size_t i = 0; i < message->msg_iovlen; ++i) total += message->msg_iov[i].iov_len;
  return SendFamily(Call::kSendMsg, fd, total, [&](size_t count) {
    if (count == total) return ::sendmsg(fd, message, flags);
    // The first `count` bytes of the parts.
    iovec parts[8];
    msghdr shorter = *message;
    size_t used = 0;
    for (size_t i = 0; i < message->msg_iovlen && count > 0 && used < 8; ++i) {
      // Parts of 10 and 30 bytes with count 20 become 10 and 10. At most eight parts are taken, so
      // a message with more may send less than count. The caller's own parts stay unchanged.
      parts[used] = message->msg_iov[i];
      parts[used].iov_len = std::min(parts[used].iov_len, count);
      count -= parts[used].iov_len;
      ++used;
    }
    shorter.msg_iov = parts;
    shorter.msg_iovlen = used;
    return ::sendmsg(fd, &shorter, flags);
  });
}

ssize_t FaultySendFile(int out, int in, off_t* offset, size_t n) {
  return SendFamily(Call::kSendFile, out, n,
                    [&](size_t count) { return ::sendfile(out, in, offset, count); });
}

int FaultyShutdown(int fd, int how) {
  const int fault = Take(Call::kShutdown);
  if (fault < 0) return ::shutdown(fd, how);
  return static_cast<int>(Fail(fault == 0 ? EINTR : fault));
}

int FaultyClose(int fd) {
  const int fault = Take(Call::kClose);
  // Linux frees the descriptor whatever close answers.
  const int r = ::close(fd);
  // An applied fault hides the real result, but the descriptor is gone either way.
  if (fault < 0) return r;
  return static_cast<int>(Fail(fault == 0 ? EINTR : fault));
}

int FaultyEpollWait(int epfd, epoll_event* events, int max, int timeout) {
  const int fault = Take(Call::kEpollWait);
  if (fault < 0) return ::epoll_wait(epfd, events, max, timeout);
  return static_cast<int>(Fail(fault == 0 ? EINTR : fault));
}

int FaultyEpollCtl(int epfd, int op, int fd, epoll_event* event) {
  const int fault = Take(Call::kEpollCtl);
  if (fault < 0) return ::epoll_ctl(epfd, op, fd, event);
  return static_cast<int>(Fail(fault == 0 ? EINTR : fault));
}

}  // namespace zor::sys
