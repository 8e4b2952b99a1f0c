// The system calls the sockets and the loops under them make (accept, recv,
// send, sendmsg, sendfile, shutdown, close, epoll_wait, epoll_ctl), each as a
// thin inline function over the call, with a seam through which a test makes
// the Nth call of one kind fail with a chosen errno or come back short.
//
// Unused, the seam costs one relaxed load of a process-wide flag and a branch
// not taken per call, beside the system call itself: a keep-alive /TIME
// request (three calls) went from 14 961 to 14 975 instructions, /HELLO from
// 34 801 to 34 814 (callgrind, bench/http/profile). Armed, the
// faulty path counts the calls of the armed kind on every thread and changes
// the one whose number matches; everything else goes through unchanged.
//
// What a fault does is what the kernel would have done, so that a fault finds
// a fault of the caller and not of the seam:
//   - an error leaves the call undone (nothing sent, nothing accepted), except
//     on close, which Linux always carries out, and ECONNABORTED on accept,
//     which takes the queued connection away (it is accepted and closed);
//   - a short send, sendmsg or sendfile hands over about half the bytes;
//   - after a short or refused (EAGAIN) send the socket is told that send
//     space came back, as the kernel tells it once the network takes data:
//     an edge-triggered watcher sees writability again.
//
// Threads: any thread; Arm and Disarm are for tests, with no fault of an
// earlier Arm still being applied. Errors: nothing raises.
#pragma once

#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace zor::sys {

enum class Call : uint8_t {
  kAccept,
  kRecv,
  kSend,
  kSendMsg,
  kSendFile,
  kShutdown,
  kClose,
  kEpollWait,
  kEpollCtl,
};
inline constexpr int kCallKinds = 9;
const char* CallName(Call call);

// The Nth call (from 1, counted from Arm) of kind `call` fails with `error`,
// or, with error 0, comes back short (the send family; other kinds fail with
// EINTR for it).
struct Fault {
  Call call = Call::kRecv;
  uint64_t nth = 1;
  int error = 0;
};

// Arms one fault; the counts start from zero.
void Arm(const Fault& fault);
// Disarms; answers whether the armed fault was applied.
bool Disarm();
// Calls of each kind counted since Arm (for tests that want the table's size).
uint64_t Calls(Call call);

// While one lives, the calls of its thread are neither counted nor failed: a
// test's own client on a thread that also runs the server's loop.
class UncountedScope {
 public:
  UncountedScope();
  ~UncountedScope();
  UncountedScope(const UncountedScope&) = delete;
  UncountedScope& operator=(const UncountedScope&) = delete;

 private:
  bool was_;
};

// Set while a fault is armed; read on every call.
inline std::atomic<bool> fault_armed{false};

ssize_t FaultyAccept(int fd, sockaddr* addr, socklen_t* len, int flags);
ssize_t FaultyRecv(int fd, void* buf, size_t n, int flags);
ssize_t FaultySend(int fd, const void* buf, size_t n, int flags);
ssize_t FaultySendMsg(int fd, const msghdr* message, int flags);
ssize_t FaultySendFile(int out, int in, off_t* offset, size_t n);
int FaultyShutdown(int fd, int how);
int FaultyClose(int fd);
int FaultyEpollWait(int epfd, epoll_event* events, int max, int timeout);
int FaultyEpollCtl(int epfd, int op, int fd, epoll_event* event);

inline bool Armed() { return __builtin_expect(fault_armed.load(std::memory_order_relaxed), false); }

inline int Accept(int fd, sockaddr* addr, socklen_t* len, int flags) {
  if (Armed()) return static_cast<int>(FaultyAccept(fd, addr, len, flags));
  return ::accept4(fd, addr, len, flags);
}
inline ssize_t Recv(int fd, void* buf, size_t n, int flags) {
  if (Armed()) return FaultyRecv(fd, buf, n, flags);
  return ::recv(fd, buf, n, flags);
}
inline ssize_t Send(int fd, const void* buf, size_t n, int flags) {
  if (Armed()) return FaultySend(fd, buf, n, flags);
  return ::send(fd, buf, n, flags);
}
inline ssize_t SendMsg(int fd, const msghdr* message, int flags) {
  if (Armed()) return FaultySendMsg(fd, message, flags);
  return ::sendmsg(fd, message, flags);
}
inline ssize_t SendFile(int out, int in, off_t* offset, size_t n) {
  if (Armed()) return FaultySendFile(out, in, offset, n);
  return ::sendfile(out, in, offset, n);
}
inline int Shutdown(int fd, int how) {
  if (Armed()) return FaultyShutdown(fd, how);
  return ::shutdown(fd, how);
}
inline int Close(int fd) {
  if (Armed()) return FaultyClose(fd);
  return ::close(fd);
}
inline int EpollWait(int epfd, epoll_event* events, int max, int timeout) {
  if (Armed()) return FaultyEpollWait(epfd, events, max, timeout);
  return ::epoll_wait(epfd, events, max, timeout);
}
inline int EpollCtl(int epfd, int op, int fd, epoll_event* event) {
  if (Armed()) return FaultyEpollCtl(epfd, op, fd, event);
  return ::epoll_ctl(epfd, op, fd, event);
}

}  // namespace zor::sys
