/*
 * Wraps one TCP descriptor in calls that report failure through their result and a stored code and
 * text. Listen and Connect turn address texts into a socket address, prepare the descriptor and
 * record its names. An accepted connection goes from the listener's AcceptHandle into another
 * object's accepted_handle_, and carries data only once StartAccepted has moved it into handle_.
 * ReceiveBytes and SendBytes share WaitReady for their time limits. Listening, connecting,
 * accepting, starting, waiting, receiving, sending and closing clear the stored error first, so
 * GetLastErrorText speaks of the latest of them.
 */
#include "zor/sockets/blocking_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "zor/conn/timeouts.h"
#include "zor/platform/sys_calls.h"
#include "zor/sockets/descriptor_limit.h"

namespace zor {

TZorSocket::TZorSocket() { LoadWinSock(); }

TZorSocket::~TZorSocket() { CloseHandle(); }

// Empties the text but keeps its string, so a later error on this object reuses it.
void TZorSocket::ClearError() {
  last_error_code_ = 0;
  if (last_error_text_) last_error_text_->clear();
}

void TZorSocket::SetError(int code, const std::string& text) {
  last_error_code_ = code;
  if (last_error_text_)
    *last_error_text_ = text;
  else
    last_error_text_ = std::make_unique<std::string>(text);
}

// True means the call failed. A result of 0 or more leaves an earlier error as it was, so callers
// that need a fresh verdict call ClearError first.
bool TZorSocket::Failed(int result) {
  if (result >= 0) return false;
  int code = WSAGetLastError();  // straight after the failing call
  SetError(code, WinSockErrorText(code));
  return true;
}

// "Would block" and "in progress" are outcomes, not failures.
bool TZorSocket::HasFailed() const {
  return last_error_code_ != 0 && last_error_code_ != kWsaEWOULDBLOCK &&
         last_error_code_ != kWsaEINPROGRESS;
}

bool TZorSocket::CreateSocket(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (Failed(fd)) return false;
  handle_.Reset(fd);
  return true;
}

void TZorSocket::CloseHandle() {
  // Asked before the resets, which make both handles invalid. DescriptorFreed then runs once,
  // after the descriptors are gone, even when two were held.
  bool freed = handle_.Valid() || accepted_handle_.Valid();
  if (handle_.Valid()) {
    // Shutdown ends the connection itself, also when a duplicate of the descriptor is open
    // elsewhere; closing alone would not.
    sys::Shutdown(handle_.Get(), SHUT_RDWR);
    handle_.Reset();
  }
  accepted_handle_.Reset();  // accepted but never started
  if (freed) DescriptorFreed();
}

// Best effort: no result is checked, so a refused option neither fails Listen or Connect nor
// touches the stored error.
void TZorSocket::SetOptions(const TZorTimeoutsOfAPI* timeouts) {
  int on = 1;
  ::setsockopt(handle_.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(handle_.Get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(handle_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rcv = SocketReceiveBufferSize, snd = SocketSendBufferSize;
  ::setsockopt(handle_.Get(), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  ::setsockopt(handle_.Get(), SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
  if (timeouts != nullptr) {
    // Whole seconds: a ReceiveTimeout of 30 becomes {30, 0}. Zero or less leaves the socket's own
    // setting alone.
    if (timeouts->ReceiveTimeout > 0) {
      timeval tv{timeouts->ReceiveTimeout, 0};
      ::setsockopt(handle_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    if (timeouts->SendTimeout > 0) {
      timeval tv{timeouts->SendTimeout, 0};
      ::setsockopt(handle_.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
  }
}

bool TZorSocket::SetLingerOff() {
  // With l_onoff 0, close returns at once and the kernel still delivers queued data in the
  // background.
  linger lg{0, 0};
  return !Failed(::setsockopt(handle_.Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg));
}

bool TZorSocket::ReadNames(bool with_peer) {
  socklen_t len = sizeof local_;
  if (Failed(::getsockname(handle_.Get(), &local_.sa, &len))) {
    // Marks the name as absent, so that Named answers false instead of letting an earlier socket's
    // address show through.
    local_.sa.sa_family = AF_UNSPEC;
    return false;
  }
  if (with_peer) {
    len = sizeof remote_;
    if (Failed(::getpeername(handle_.Get(), &remote_.sa, &len))) {
      remote_.sa.sa_family = AF_UNSPEC;
      return false;
    }
  }
  return true;
}

bool TZorSocket::FillAddress(const std::string& address, const std::string& port,
                             TZorSockAddrIn6& sin) {
  int rc;
  // A look-up fails in two ways: by exception, stored as kOwnError with its message, or by a
  // non-zero code, stored with that code's text. Neither leaves this method as an exception.
  try {
    rc = WSocket_SetVarSin(sin, address.empty() ? "0.0.0.0" : address, port, true, SOCK_STREAM,
                           IPPROTO_TCP, 0);
  } catch (const Exception& e) {
    SetError(kOwnError, e.Message());
    return false;
  }
  if (rc != 0) {
    SetError(rc, WinSockErrorText(rc));
    return false;
  }
  return true;
}

bool TZorSocket::Listen(const std::string& address, const std::string& port,
                        const TZorTimeoutsOfAPI* timeouts) {
  ClearError();
  // Bind step: a failure leaves a created socket open for Close.
  TZorSockAddrIn6 sin{};
  if (!FillAddress(address, port, sin)) return false;
  // A descriptor still open, such as one left by a failed bind, is used again.
  if (!handle_.Valid() && !CreateSocket(sin.sa.sa_family)) return false;
  // Linux binds a port whose old connections linger in TIME_WAIT only with
  // SO_REUSEADDR, and only when it is set before bind; a second listener on
  // the same port is still refused.
  int on = 1;
  ::setsockopt(handle_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  DualStack(handle_.Get(), sin);
  if (Failed(::bind(handle_.Get(), &sin.sa, SockAddrLen(sin)))) return false;
  // Given port 0, bind picks a free port, and the name read back holds the real number.
  if (!ReadNames(false)) return false;
  remote_.sa.sa_family = AF_UNSPEC;
  // Listen step: a failure closes the socket.
  int backlog = std::min(SocketListenBacklog, kMaxListenBacklog);
  bool ok = !Failed(::listen(handle_.Get(), backlog)) && ReadNames(false);
  if (ok) {
    SetOptions(timeouts);
    ok = SetLingerOff();
  }
  // Accepting must never block: a connection counted as waiting may be gone
  // (reset) by the time accept runs.
  if (ok)
    ok = !Failed(::fcntl(handle_.Get(), F_SETFL, ::fcntl(handle_.Get(), F_GETFL) | O_NONBLOCK));
  if (!ok) CloseHandle();
  return ok;
}

bool TZorSocket::Connect(const std::string& address, const std::string& port,
                         const TZorTimeoutsOfAPI* timeouts) {
  ClearError();
  TZorSockAddrIn6 sin{};
  if (!FillAddress(address, port, sin)) return false;
  bool ok = handle_.Valid() || CreateSocket(sin.sa.sa_family);
  if (ok) ok = !Failed(::connect(handle_.Get(), &sin.sa, SockAddrLen(sin)));
  if (ok) ok = ReadNames(true);
  if (ok) {
    SetOptions(timeouts);
    ok = SetLingerOff();
  }
  // CloseHandle does not touch the stored error, so the caller can still read why connecting
  // failed.
  if (!ok) CloseHandle();
  return ok;
}

int TZorSocket::WaitReady(bool for_write, int ms) {
  if (!handle_.Valid()) {
    SetError(10038, WinSockErrorText(10038));
    return -1;
  }
  pollfd p{handle_.Get(), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  int rc;
  do {
    rc = ::poll(&p, 1, ms < 0 ? -1 : ms);
  } while (rc < 0 && errno == EINTR);
  if (Failed(rc)) return -1;
  // Poll also counts a hang-up or socket error as ready, so 1 does not promise data; the read or
  // write that follows finds out.
  return rc > 0 ? 1 : 0;
}

int TZorSocket::CanRead(int ms) {
  ClearError();
  return WaitReady(false, ms);
}

std::unique_ptr<TZorSocket> TZorSocket::AcceptSocket() {
  UniqueFd handle = AcceptHandle();
  if (!handle.Valid()) return nullptr;
  auto accepted = std::make_unique<TZorSocket>();
  accepted->AdoptAccepted(std::move(handle));
  return accepted;
}

UniqueFd TZorSocket::AcceptHandle() {
  ClearError();
  socklen_t len = sizeof remote_;
  // Writes the peer's address into this listener's remote_; the accepted object reads its own
  // names in StartAccepted.
  int fd = sys::Accept(handle_.Get(), &remote_.sa, &len, SOCK_CLOEXEC);
  if (fd < 0) {
    int code = WSAGetLastError();
    if (code == 0 || code == kWsaEWOULDBLOCK)
      SetError(kOwnError, "No socket waiting");
    else
      SetError(code, WinSockErrorText(code));
    return UniqueFd();
  }
  return UniqueFd(fd);
}

bool TZorSocket::StartAccepted() {
  ClearError();
  if (!accepted_handle_.Valid()) {
    SetError(10038, WinSockErrorText(10038));
    return false;
  }
  if (handle_.Valid()) sys::Shutdown(handle_.Get(), SHUT_RDWR);
  handle_ = std::move(accepted_handle_);
  // A failure here leaves the connection open in handle_, unlike in Listen and Connect; the owner
  // closes it.
  return ReadNames(true) && SetLingerOff();
}

int TZorSocket::BytesWaiting() {
  int n = 0;
  // A failed count looks like 0 to the caller, but its error stays stored for HasFailed to find.
  if (Failed(::ioctl(handle_.Get(), FIONREAD, &n))) return 0;
  return n;
}

bool TZorSocket::ReceiveBytes(std::string& bytes, int ms) {
  ClearError();
  bytes.clear();
  if (!handle_.Valid()) {
    SetError(kOwnError, "Connection error");
    return false;
  }
  int n = BytesWaiting();
  if (n == 0) {
    // A time-out stores no error and answers true with no bytes; a failed poll answers false.
    // Readable with a count still 0 goes on to ReceiveCount, which reports the close.
    if (WaitReady(false, ms) <= 0) return !HasFailed();
    n = BytesWaiting();
  }
  return ReceiveCount(bytes, n);
}

bool TZorSocket::ReceiveWaiting(std::string& bytes) {
  ClearError();
  bytes.clear();
  if (!handle_.Valid()) {
    SetError(kOwnError, "Connection error");
    return false;
  }
  // One call instead of asking how much waits first: a read that finds
  // nothing, the peer's close or a failure answers empty without an error,
  // and ReceiveBytes after the owner's wait reports the close or the failure
  // with its usual text.
  const size_t most = static_cast<size_t>(std::max(SocketMaxReadSize, 1));
  // One buffer per thread, grown but not shrunk, so each caller's string holds just the bytes that
  // came rather than room for a full read.
  thread_local std::string spare;
  if (spare.size() < most) spare.resize(most);
  ssize_t got;
  do {
    got = sys::Recv(handle_.Get(), spare.data(), most, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got > 0) bytes.assign(spare.data(), static_cast<size_t>(got));
  return true;
}

bool TZorSocket::ReceiveCount(std::string& bytes, int n) {
  if (n <= 0) {
    // Readable with nothing waiting: the peer has closed.
    SetError(kOwnError, "Connection error");
    return false;
  }
  // With SocketMaxReadSize at 4096 and 10000 bytes waiting, this call takes 4096 and the rest
  // stays for the next.
  n = std::min(n, SocketMaxReadSize);
  bytes.resize(static_cast<size_t>(n));
  ssize_t got;
  do {
    // Needs no MSG_DONTWAIT: the bytes asked for are already waiting.
    got = sys::Recv(handle_.Get(), bytes.data(), static_cast<size_t>(n), 0);
  } while (got < 0 && errno == EINTR);
  if (got == 0) {
    SetError(kWsaECONNRESET, WinSockErrorText(kWsaECONNRESET));
    // Made negative so that the "Reading error" below does not replace the reset just stored.
    got = -1;
  } else if (got < 0) {
    Failed(static_cast<int>(got));
  }
  // Only a full read counts; a shorter one is dropped and reported as an error.
  if (got == n) return !HasFailed();
  bytes.clear();
  if (got >= 0) SetError(kOwnError, "Reading error");
  return false;
}

int TZorSocket::SendBytes(const std::string& bytes, int64_t first, int ms) {
  ClearError();
  if (!handle_.Valid()) {
    SetError(10038, WinSockErrorText(10038));
    return -1;
  }
  if (first < 1) first = 1;
  if (first > static_cast<int64_t>(bytes.size())) return 0;
  // With 10 bytes and first = 4, the offset is 3 and up to 7 bytes go out; first = 11 has already
  // answered 0. The caller advances first by the result to send the rest.
  size_t offset = static_cast<size_t>(first - 1);
  size_t count =
      std::min(bytes.size() - offset, static_cast<size_t>(std::max(SocketMaxSendSize, 1)));
  // The network refusing more ("would block") sends nothing; the write test
  // then waits up to ms for room and tries once more.
  auto send_once = [&]() -> int {
    ssize_t sent;
    do {
      // MSG_NOSIGNAL turns a write to a closed connection into an error code instead of a SIGPIPE
      // that could end the process.
      sent = sys::Send(handle_.Get(), bytes.data() + offset, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      int code = WSAGetLastError();
      SetError(code, WinSockErrorText(code));
      return code == kWsaEWOULDBLOCK ? 0 : -1;
    }
    return static_cast<int>(sent);
  };
  int sent = send_once();
  if (sent == 0) {
    int ready = WaitReady(true, ms);
    if (ready < 0) return -1;
    if (ready > 0) sent = send_once();
  }
  // "Would block" passes this test, so a send the network refused answers 0 and keeps that code;
  // if the second try succeeds, the line below clears what the first one left.
  if (sent >= 0 && HasFailed()) return -1;
  if (sent > 0) ClearError();
  return sent;
}

bool TZorSocket::Close() {
  ClearError();
  // False with no error stored means there was nothing to close.
  if (!handle_.Valid() && !accepted_handle_.Valid()) return false;
  CloseHandle();
  return true;
}

std::string TZorSocket::GetLastErrorText() const {
  if (last_error_code_ == 0) return std::string();
  // Appended step by step: the chain of operator+ trips a false -Wrestrict
  // in g++ 12's optimiser.
  std::string text = "#";
  // An error the object found itself reads, for example, "#-1: No socket waiting".
  text += std::to_string(last_error_code_);
  text += ": ";
  if (last_error_text_) text += *last_error_text_;
  return text;
}

std::string TZorSocket::GetLocalAddr() const {
  return handle_.Valid() && Named(local_) ? SockAddrToText(local_) : std::string();
}
std::string TZorSocket::GetLocalPort() const {
  return handle_.Valid() && Named(local_) ? std::to_string(SockAddrPort(local_)) : std::string();
}
std::string TZorSocket::GetPeerAddr() const {
  return handle_.Valid() && Named(remote_) ? SockAddrToText(remote_) : std::string();
}
std::string TZorSocket::GetPeerPort() const {
  return handle_.Valid() && Named(remote_) ? std::to_string(SockAddrPort(remote_)) : std::string();
}

}  // namespace zor
