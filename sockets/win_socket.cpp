#include "zor/sockets/win_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "zor/conn/timeouts.h"
#include "zor/log/log_files.h"
#include "zor/platform/sys_calls.h"
#include "zor/sockets/descriptor_limit.h"
#include "zor/sockets/lingering_close.h"
#include "zor/sockets/message_windows.h"

namespace zor {
namespace {

// The socket's protocol and type follow UseUDP.
int Proto(bool udp) { return udp ? IPPROTO_UDP : IPPROTO_TCP; }
int SockType(bool udp) { return udp ? SOCK_DGRAM : SOCK_STREAM; }

// The local address a socket binds to before it connects: any.
constexpr const char* kLocalBindAddr = "0.0.0.0";

// A drain step reads what waits, again while more arrives, but not without
// end: a peer that keeps sending cannot hold a closing socket forever.
constexpr int kMaxDrainRounds = 16;

// Data-sent reports raised at once, one after another, before the next one
// goes through the loop (16 file pieces of 16000 bytes).
constexpr int kMaxDataSentRounds = 16;

// Bytes taken by one read call; a read that fills it reads again.
constexpr size_t kReadBlock = 8192;
// Bytes one data-received report takes at most; what is left is reported
// again behind the events already queued. A socket whose peer has sent
// megabytes then neither holds a worker (or the message thread) for long nor
// grows its owner's input by more than this before the owner has looked at it
// (a partial head is counted against the budget of all heads after each read).
constexpr size_t kReadPassBytes = 32 * kReadBlock;

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

void EnsureHandlerRegistered() {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  if (!MessageHandlerRegistered(&TZorWinSocket::SocketWndProc))
    RegisterMessageHandler(&TZorWinSocket::SocketWndProc, kFirstSocketMessage, kLastSocketMessage);
}

// The message code of a readiness event or own post; -1 for anything else.
int CodeOfEvent(uint32_t event) {
  switch (event) {
    case FD_CONNECT:
      return 0;
    case FD_CLOSE:
      return 1;
    case FD_READ:
      return 2;
    case FD_WRITE:
      return 3;
    case FD_ACCEPT:
      return 4;
    case kPostConnectStep:
      return 5;
    case kPostReadAgain:
      return 6;
    case kPostWriteAgain:
      return 7;
    case kPostAbort:
      return 8;
    default:
      return -1;
  }
}

void LogFailure(const std::string& text) {
  if (LogExceptions) LogException(text, std::current_exception(), "ERROR");
}

// Takes the socket message apart and runs (or posts) its code.
void Dispatch(TZorWinSocket* socket, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  const uint64_t id = socket->SocketId();
  try {
    uint32_t word = static_cast<uint32_t>(lParam);
    uint32_t event = word & 0xFFFFu;
    int code = CodeOfEvent(event);
    if (code < 0) return;
    // Readiness reports carry the platform's error; the socket speaks the
    // WinSock numbering.
    int error = code <= 4 ? WinSockErrorFromErrno(static_cast<int>(word >> 16)) : 0;
    socket->PostSockMessage(static_cast<uint16_t>(code), error);
  } catch (const std::exception& e) {
    if (LogExceptions)
      LogException("WM_ASYNCSELECT(msg=" + std::to_string(msg) + ", wparam=" +
                       std::to_string(wParam) + ", lparam=" + std::to_string(lParam) + ")",
                   e, "ERROR");
    // The handler may have released the socket on its way out.
    if (TZorSocketBase::SocketById(id) != socket) return;
    try {
      socket->HandleBgException(e);
    } catch (...) {
      LogFailure("HandleBgException");
    }
  }
}

// sendfile(2) has no MSG_NOSIGNAL: a peer that has reset the connection
// would end the process with SIGPIPE. Once, before the first file piece,
// the signal is ignored unless the program chose a handler of its own; the
// send then fails with EPIPE like any other send to a lost peer.
void IgnoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        (current.sa_flags & SA_SIGINFO) == 0) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

}  // namespace

// A message handler's frame: counts the handlers running and, when the last
// one ends, carries out a deferred Release or posts the pending write-again.
class WinSocketFrame {
 public:
  WinSocketFrame(TZorWinSocket* s, uint16_t code) : s_(s), code_(code) { ++s_->depth_; }
  ~WinSocketFrame() {
    try {
      s_->EndFrame(code_);
    } catch (...) {
      LogFailure("TZorWinSocket.DoMessage");
    }
  }
  WinSocketFrame(const WinSocketFrame&) = delete;
  WinSocketFrame& operator=(const WinSocketFrame&) = delete;

 private:
  TZorWinSocket* s_;
  uint16_t code_;
};

// ---- Construction ------------------------------------------------------------------

TZorWinSocket::TZorWinSocket() {
  EnsureHandlerRegistered();
  SetMultiCastTTL(1);
}

TZorWinSocket::~TZorWinSocket() {
  try {
    Abort();
  } catch (...) {
    LogFailure("TZorWinSocket.Destroy");
  }
  if (accepted_handle_.Valid()) {
    sys::Shutdown(accepted_handle_.Get(), SHUT_RDWR);
    accepted_handle_.Reset();
    DescriptorFreed();
  }
  CancelAcceptPause(this);
  readiness_.Stop();
}

// ---- Setters -------------------------------------------------------------------------

void TZorWinSocket::SetAddr(const std::string& value) {
  if (state_ != kSockStateClosed) Report("Cannot change Addr if not closed", false);
  TZorSocketBase::SetAddr(Trim(value));
}

void TZorWinSocket::SetPort(const std::string& value) {
  if (state_ != kSockStateClosed) Report("Cannot change Port if not closed", false);
  TZorSocketBase::SetPort(Trim(value));
}

// ---- Reporting -----------------------------------------------------------------------

std::string TZorWinSocket::PeerPrefix() const {
  if (UseUDP()) {
    if (!sender_ || sender_->addr_text.empty()) return {};
    return sender_->addr_text + ":" + sender_->port_text + " > ";
  }
  if (!peer_addr_known_) return {};
  return SockAddrToText(remote_) + ":" +
         (peer_port_known_ ? std::to_string(SockAddrPort(remote_)) : std::string()) + " > ";
}

void TZorWinSocket::ForgetPeerTexts() {
  peer_addr_known_ = false;
  peer_port_known_ = false;
  if (sender_) {
    sender_->addr_text.clear();
    sender_->port_text.clear();
  }
}

void TZorWinSocket::Report(const std::string& text, bool quiet) {
  if (LogSocketErrors) Log(PeerPrefix() + text, "SOCK");
  if (!quiet) throw EZorSocketError(text);
}

void TZorWinSocket::ReportError(const std::string& where, bool quiet) {
  Report("Error #" + std::to_string(last_error_) + " in \"" + where +
             "\": " + WinSockErrorText(last_error_),
         quiet);
}

void TZorWinSocket::ReportSocketError(const std::string& where, bool quiet) {
  last_error_ = WSAGetLastError();
  ReportError(where, quiet);
}

void TZorWinSocket::SetState(int state) {
  if (state_ == state) return;
  state_ = static_cast<uint8_t>(state);
  DoChangeState(state);
}

// ---- Events asked for ----------------------------------------------------------

void TZorWinSocket::EnsureWindow() {
  if (window_ == nullptr) window_ = AllocateWindow(MultiThreaded());
  if (window_ == nullptr) Report("Cannot create a hidden window for TWSocket", false);
}

bool TZorWinSocket::AskEvents(uint32_t events) {
  if (events == 0) {
    event_mask_ = 0;
    readiness_.Stop();
    return true;
  }
  if (event_mask_ != 0 && (events & ~event_mask_) == 0) return true;
  EnsureWindow();
  event_mask_ = events;
  SocketReadiness::Kind kind = UseUDP()                       ? SocketReadiness::Kind::kDatagram
                               : events == kTcpListenerEvents ? SocketReadiness::Kind::kListener
                                                              : SocketReadiness::Kind::kStream;
  return readiness_.Select(handle_.Get(), window_, msg_code_, events, kind);
}

void TZorWinSocket::PostToSelf(uint32_t event) {
  if (release_pending_ || !handle_.Valid()) return;
  // On a virtual thread the socket's own reports go straight to its queue,
  // behind the jobs already there: the round trip through the message
  // thread's window would cost that thread a wake-up and a worker another.
  if (TZorThread* thread = MultiThreaded() ? Thread() : nullptr) {
    const int code = CodeOfEvent(event);
    if (code >= 0) {
      if (!Silent()) TZorThread::PostJob(thread, SockMessage(static_cast<uint16_t>(code)));
      return;
    }
  }
  EnsureWindow();
  window_->Loop().Post(*window_, msg_code_, static_cast<uintptr_t>(handle_.Get()),
                       MakeSelectReply(event, 0));
}

// ---- Options -----------------------------------------------------------------------

void TZorWinSocket::SetOption(int level, int name, int value, const char* failure) {
  if (::setsockopt(handle_.Get(), level, name, &value, sizeof(value)) != 0)
    ReportSocketError(failure, false);
}

void TZorWinSocket::SetTimeouts() {
  TZorTimeoutsOfAPI* t = TimeoutsOfAPI();
  if (t == nullptr) return;
  // The settings are in seconds; the platform takes a time value.
  if (t->ReceiveTimeout > 0) {
    timeval tv{t->ReceiveTimeout, 0};
    if (::setsockopt(handle_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0)
      ReportSocketError("Error setting socket receive timeout", false);
  }
  if (t->SendTimeout > 0) {
    timeval tv{t->SendTimeout, 0};
    if (::setsockopt(handle_.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0)
      ReportSocketError("Error setting socket send timeout", false);
  }
}

void TZorWinSocket::ReadMaxSendSize() {
  int value = 0;
  socklen_t len = sizeof(value);
  if (::getsockopt(handle_.Get(), SOL_SOCKET, SO_SNDBUF, &value, &len) != 0)
    ReportSocketError("getsockopt(SOL_SOCKET, SO_SNDBUF)", false);
  if (len != 4 || value <= 0 || value > SocketMaxSendSize)
    max_send_ = SocketMaxSendSize;
  else
    max_send_ = value;
}

void TZorWinSocket::LingerOff() {
  linger lg{0, 0};
  ::setsockopt(handle_.Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
}

void TZorWinSocket::ClearSendBuffers() {
  queue_.Clear();
  chunk_ = SharedBuffer();
  chunk_pos_ = 0;
  if (file_part_) *file_part_ = FilePart();  // the descriptor goes back to its owner
  tcp_cork_ = false;
}

// ---- Listening --------------------------------------------------------------------

void TZorWinSocket::Listen() {
  LoadWinSock();
  ForgetPeerTexts();
  if (Port().empty()) {
    last_error_ = kWsaEINVAL;
    ReportError("listen: port not assigned", false);
  }
  if (Addr().empty()) {
    last_error_ = kWsaEINVAL;
    ReportError("listen: address not assigned", false);
  }
  try {
    // A failed look-up leaves the record zero; creating the socket fails then.
    WSocket_SetVarSin(remote_, Addr(), Port(), true, SockType(UseUDP()), Proto(UseUDP()), 0);
  } catch (const std::exception& e) {
    Report(std::string("listen: ") + e.what(), false);
  }
  ClearSendBuffers();
  int fd = ::socket(remote_.sa.sa_family, SockType(UseUDP()) | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    Proto(UseUDP()));
  if (fd < 0) ReportSocketError("socket", false);
  handle_.Reset(fd);
  msg_code_ = NextMessageCode();
  // The window is fixed before the socket can be found: a late message for
  // an earlier owner of this descriptor is then compared with final fields.
  EnsureWindow();
  RegisterSocket(this, fd);

  if (UseUDP() && ReuseAddress())
    SetOption(SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt(SO_REUSEADDR)");
  // Linux binds a port whose old connections wait in TIME_WAIT only with
  // SO_REUSEADDR (the other platform's default); a second listener on the
  // port is still refused.
  if (!UseUDP()) SetOption(SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt(SO_REUSEADDR)");
  DualStack(fd, remote_);
  if (::bind(fd, &remote_.sa, sizeof(remote_)) != 0) ReportSocketError("Bind", false);
  SetState(kSockStateBound);

  if (UseUDP()) {
    if (MultiCastEnabled()) {
      ip_mreq mreq{};
      mreq.imr_multiaddr.s_addr = inet_addr(MultiCastGroup().c_str());
      mreq.imr_interface.s_addr = WSocketResolveHost(Addr());
      if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0)
        ReportSocketError("setsockopt(IP MULTICAST)", false);
    }
    if (AskEvents(kUdpListenerEvents)) {
      SetState(kSockStateListening);
      if (handle_.Valid()) SetState(kSockStateConnected);
    } else {
      ReportSocketError("StartingListen", false);
    }
    return;
  }

  SetOption(IPPROTO_TCP, TCP_NODELAY, 1, "SetSockOpt(TC_NODELAY)");
  SetOption(SOL_SOCKET, SO_KEEPALIVE, 1, "SetSockOpt(SO_KEEPALIVE)");
  SetTimeouts();
  SetOption(SOL_SOCKET, SO_RCVBUF, SocketReceiveBufferSize, "SetSockOpt(SO_RECVBUF)");
  SetOption(SOL_SOCKET, SO_SNDBUF, SocketSendBufferSize, "SetSockOpt(SO_SNDBUF)");
  LingerOff();
  if (AskEvents(kTcpListenerEvents)) {
    StartAcceptRetry();
    if (::listen(fd, kListenBacklog) != 0)
      ReportSocketError("Listen", false);
    else
      SetState(kSockStateListening);
  } else {
    ReportSocketError("StartingListen", false);
  }
}

// ---- Accepting ----------------------------------------------------------------------

TZorSocketBase* TZorWinSocket::GetNewSocket() {
  accept_tried_ = true;
  const uint64_t generation = DescriptorGeneration();
  socklen_t len = sizeof(remote_);
  int fd = sys::Accept(handle_.Get(), &remote_.sa, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  int err = fd < 0 ? errno : 0;
  if (fd < 0 && AcceptOutOfResources(err)) {
    // The connection stays queued and the listener readable: asking again
    // now would fail again, and the next arrival may never come. The report
    // stays off (arrivals meanwhile are only remembered) until a descriptor
    // is free or the retry wait has passed.
    PauseAccept(this, &TZorWinSocket::ResumeAccept, generation);
    return nullptr;
  }
  // A connection taken (or one that went away meanwhile) may have others
  // behind it; "nothing waits" waits for the next one.
  bool again = fd >= 0 || !(err == EAGAIN || err == EBADF || err == EINVAL);
  readiness_.AcceptDone(again);
  if (fd < 0) return nullptr;
  auto* s = static_cast<TZorWinSocket*>(NewInstance());
  s->accepted_handle_.Reset(fd);
  return s;
}

void TZorWinSocket::StartNewSocket() {
  if (!accepted_handle_.Valid()) {
    last_error_ = kWsaEINVAL;
    ReportError("StartNewSocket", false);
  }
  handle_ = std::move(accepted_handle_);
  msg_code_ = NextMessageCode();
  EnsureWindow();
  RegisterSocket(this, handle_.Get());
  ReadMaxSendSize();
  LingerOff();
  state_ = kSockStateConnecting;
  if (!AskEvents(kAcceptedEvents)) ReportSocketError("StartingNewSocket", false);
}

// ---- Connecting ----------------------------------------------------------------------

void TZorWinSocket::Connect() {
  LoadWinSock();
  ForgetPeerTexts();
  state_ = kSockStateClosed;
  if (Port().empty()) Report("Connect: No Port Specified", false);
  if (Addr().empty()) Report("Connect: No IP Address Specified", false);
  int rc = 0;
  try {
    rc = WSocket_SetVarSin(remote_, Addr(), Port(), true, SockType(UseUDP()), Proto(UseUDP()), 0);
  } catch (const std::exception& e) {
    Report(std::string("connect: ") + e.what(), false);
  }
  if (rc != 0) {
    last_error_ = rc;  // the look-up's own code
    ReportError("Connect (WSocket_SetVarSin)", false);
  }
  ClearSendBuffers();
  int fd = ::socket(remote_.sa.sa_family, SockType(UseUDP()) | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    Proto(UseUDP()));
  if (fd < 0) ReportSocketError("Connect (socket)", false);
  handle_.Reset(fd);
  msg_code_ = NextMessageCode();
  // The window is fixed before the socket can be found: a late message for
  // an earlier owner of this descriptor is then compared with final fields.
  EnsureWindow();
  RegisterSocket(this, fd);
  SetState(kSockStateOpened);
  if (state_ != kSockStateOpened) {
    last_error_ = kWsaEINVAL;
    ReportError("Connect (Invalid operation in OnChangeState)", false);
  }
  if (UseUDP()) {
    BindLocally();
    if (MultiCastEnabled()) {
      if (MultiCastTTL() != 1)
        SetOption(IPPROTO_IP, IP_MULTICAST_TTL, MultiCastTTL(), "setsockopt(IP_MULTICAST_TTL)");
      // The socket binds to any local address, so multicast leaves by the
      // system's default interface.
    }
    if (Addr() == "255.255.255.255" || Addr() == "ffff::1")
      SetOption(SOL_SOCKET, SO_BROADCAST, 1, "setsockopt(SO_BROADCAST)");
    PostToSelf(kPostConnectStep);
    return;
  }
  SetOption(SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt(SO_REUSEADDR)");
  SetOption(IPPROTO_TCP, TCP_NODELAY, 1, "setsockopt(IPPROTO_TCP, TCP_NODELAY)");
  SetOption(SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt(SO_KEEPALIVE)");
  SetTimeouts();
  SetOption(SOL_SOCKET, SO_RCVBUF, SocketReceiveBufferSize, "setsockopt(SOL_SOCKET, SO_RCVBUF)");
  SetOption(SOL_SOCKET, SO_SNDBUF, SocketSendBufferSize, "setsockopt(SOL_SOCKET, SO_SNDBUF)");
  ReadMaxSendSize();
  LingerOff();
  if (local_port_ != 0) BindLocally();
  PostToSelf(kPostConnectStep);
}

void TZorWinSocket::BindLocally() {
  TZorSockAddrIn6 local{};
  WSocket_SetVarSin(local, kLocalBindAddr, std::to_string(local_port_), true, SockType(UseUDP()),
                    Proto(UseUDP()), 0);
  char text[64];
  if (::bind(handle_.Get(), &local.sa, SockAddrLen(local)) != 0) {
    std::snprintf(text, sizeof(text), "winsock.bind failed, error #%d", WSAGetLastError());
    Report(text, false);
  }
  socklen_t len = sizeof(local);
  if (::getsockname(handle_.Get(), &local.sa, &len) != 0) {
    std::snprintf(text, sizeof(text), "winsock.getsockname failed, error #%d", WSAGetLastError());
    Report(text, false);
  }
  local_port_ = SockAddrPort(local);
}

// ---- Window procedure --------------------------------------------------------------

intptr_t TZorWinSocket::SocketWndProc(uintptr_t window, uint32_t msg, uintptr_t wParam,
                                      intptr_t lParam) {
  const int handle = static_cast<int>(static_cast<intptr_t>(wParam));
  // Descriptor 0 is a valid socket on this platform; only -1 means none.
  if (handle == -1) return -1;
  if (!LockSocketRegistry()) return 0;
  TZorWinSocket* remembered = nullptr;
  try {
    TZorWinSocket* s = FindSocket(handle);
    // Stale messages: the handle was closed, or now belongs to another socket
    // on another window or with another message number.
    if (s != nullptr && s->handle_.Get() == handle && s->window_ != nullptr &&
        s->window_->Handle() == window && s->msg_code_ == msg) {
      if (s->MultiThreaded())
        Dispatch(s, msg, wParam, lParam);  // under the lock: s cannot go before the post
      else
        remembered = s;
    }
  } catch (...) {
    UnlockSocketRegistry();
    throw;
  }
  UnlockSocketRegistry();
  if (remembered != nullptr) Dispatch(remembered, msg, wParam, lParam);
  return 0;
}

// ---- Message handling ----------------------------------------------------------

void TZorWinSocket::EndFrame(uint16_t code) {
  if (--depth_ != 0) return;
  if (release_pending_) {
    Release();  // this object is gone afterwards
    return;
  }
  if (code != 2 && code != 8 && data_sent_) {
    data_sent_ = false;
    PostToSelf(kPostWriteAgain);
  }
}

void TZorWinSocket::DoMessage(uint16_t code, int data) {
  switch (code) {
    case 0:
      HandleConnected(data);
      break;
    case 1:
      HandleClose(data);
      break;
    case 2:
      HandleRead(data);
      break;
    case 3:
      HandleWrite(data);
      break;
    case 4:
      HandleAccept(data);
      break;
    case 5:
      HandleConnectStep();
      break;
    case 6:
      if (data_waiting_) HandleRead(0);
      break;
    case 7:
      if (can_write_) HandleWrite(0);
      break;
    case 8:
      HandleAbort();
      break;
    default:
      Report("TZorWinSocket.DoMessage: Unknown message code #" + std::to_string(code), false);
  }
}

void TZorWinSocket::HandleConnected(int error) {
  WinSocketFrame frame(this, 0);
  if (error == 0) return;
  last_error_ = error;
  if (LogExpectedSocketErrors || (error != kWsaECONNREFUSED && error != kWsaETIMEDOUT))
    ReportError("FD_CONNECT", true);
  Abort();
}

void TZorWinSocket::HandleClose(int error) {
  WinSocketFrame frame(this, 1);
  if (error == 0) {
    Close();
    return;
  }
  last_error_ = error;
  if (LogExpectedSocketErrors || error != kWsaECONNABORTED) ReportError("FD_CLOSE", true);
  Abort();
}

void TZorWinSocket::HandleRead(int error) {
  WinSocketFrame frame(this, 2);
  if (error != 0) {
    last_error_ = error;
    ReportError("FD_READ", true);
    Abort();
    return;
  }
  data_waiting_ = true;
  if (state_ == kSockStateConnected) {
    DoDataReceived(0);
    if (UseUDP() && sender_) sender_->len = 0;
    if (data_sent_) {
      data_sent_ = false;
      // What the handler wrote went out whole: report it now, as the
      // write-again post would after another pass of the loop.
      if (buffer_empty_ && can_write_ && !release_pending_ && handle_.Valid() &&
          state_ == kSockStateConnected && !UseUDP())
        HandleWrite(0);
      else
        PostToSelf(kPostWriteAgain);
    }
  } else if (state_ == kSockStateConnecting) {
    SetState(kSockStateConnected);
    PostToSelf(kPostReadAgain);
  }
}

void TZorWinSocket::HandleWrite(int error) {
  WinSocketFrame frame(this, 3);
  if (error != 0) {
    last_error_ = error;
    ReportError("FD_WRITE", true);
    Abort();
    return;
  }
  can_write_ = true;
  if (state_ == kSockStateConnected) {
    if (buffer_empty_)
      ReportDataSent();
    else
      TryToSend();
    if (data_sent_) {
      data_sent_ = false;
      PostToSelf(kPostWriteAgain);
    } else if (data_waiting_) {
      PostToSelf(kPostReadAgain);
    }
  } else if (state_ == kSockStateConnecting) {
    SetState(kSockStateConnected);
    data_sent_ = false;
    PostToSelf(kPostWriteAgain);
  }
}

void TZorWinSocket::HandleAccept(int error) {
  WinSocketFrame frame(this, 4);
  if (error != 0) {
    last_error_ = error;
    ReportError("FD_ACCEPT", true);
    // A failed report must not leave the listener deaf: the next arrival
    // is reported again.
    if (handle_.Valid()) readiness_.AcceptDone(false);
    return;
  }
  accept_tried_ = false;
  DoSessionAvailable(0);
  // An owner that did not accept (silent, or refusing) must not leave the
  // listener deaf: the report comes again with the next connection.
  if (!accept_tried_ && handle_.Valid()) readiness_.AcceptDone(false);
}

void TZorWinSocket::ResumeAccept(void* socket) {
  static_cast<TZorWinSocket*>(socket)->readiness_.AcceptDone(true);
}

void TZorWinSocket::HandleConnectStep() {
  WinSocketFrame frame(this, 5);
  if (!AskEvents(kConnectingEvents)) {
    ReportSocketError("StartingConnect", true);
    Abort();
    return;
  }
  if (UseUDP()) {
    SetState(kSockStateConnecting);
    return;
  }
  if (::connect(handle_.Get(), &remote_.sa, SockAddrLen(remote_)) == 0) {
    SetState(kSockStateConnecting);
    return;
  }
  last_error_ = WSAGetLastError();
  // This platform answers a connect that goes on in the background with
  // EINPROGRESS, the other with "would block".
  if (last_error_ == kWsaEWOULDBLOCK || last_error_ == kWsaEINPROGRESS) {
    SetState(kSockStateConnecting);
    return;
  }
  ReportError("Connect", true);
  Abort();
}

void TZorWinSocket::HandleAbort() {
  WinSocketFrame frame(this, 8);
  Abort();
}

// ---- Sending ---------------------------------------------------------------------------

// A send in progress: while it runs, bytes handed over from an event it
// raises (OnDataOut) are only queued. On leaving, a send made outside any
// handler posts the write-again report, and a Release asked for meanwhile is
// carried out (this object is gone afterwards).
class WinSocketSendScope {
 public:
  explicit WinSocketSendScope(TZorWinSocket* s) : s_(s) { s_->sending_ = true; }
  ~WinSocketSendScope() {
    TZorWinSocket* s = s_;
    if (s->data_sent_ && s->depth_ == 0) {
      s->data_sent_ = false;
      try {
        s->PostToSelf(kPostWriteAgain);
      } catch (...) {
        LogFailure("TZorWinSocket.TryToSend");
      }
    }
    s->sending_ = false;
    if (s->release_pending_ && s->depth_ == 0) s->Release();
  }
  WinSocketSendScope(const WinSocketSendScope&) = delete;
  WinSocketSendScope& operator=(const WinSocketSendScope&) = delete;

 private:
  TZorWinSocket* s_;
};

int TZorWinSocket::SendEx(std::string bytes) {
  if (UseUDP()) return SendDatagram(bytes, "SendStr");
  return SendNow({}, bytes, &bytes, false);
}

int TZorWinSocket::SendStr(const std::string& text) {
  if (UseUDP()) return SendDatagram(text, "SendStr");
  return SendNow({}, text, nullptr, false);
}

int TZorWinSocket::SendParts(std::string_view head, std::string_view body, std::string* owned_body,
                             bool more_follows) {
  if (UseUDP()) {
    if (head.empty()) return SendDatagram(body, "SendStr");
    std::string joined;
    joined.reserve(head.size() + body.size());
    joined.append(head).append(body);
    return SendDatagram(joined, "SendStr");
  }
  return SendNow(head, body, owned_body, more_follows);
}

int TZorWinSocket::BuffEx(const std::string& bytes) {
  if (UseUDP()) return SendDatagram(bytes, "BuffStr");
  if (!bytes.empty()) Enqueue(bytes, nullptr);
  return static_cast<int>(bytes.size());
}

int TZorWinSocket::BuffStr(const std::string& text) { return BuffEx(text); }

void TZorWinSocket::Enqueue(std::string_view bytes, std::string* owned) {
  if (bytes.empty()) return;
  // Bytes behind a file piece: the piece becomes bytes of the queue first,
  // so that the stream keeps its order.
  if (FilePending()) MaterializeFile();
  if (buffer_empty_ && chunk_pos_ >= chunk_.size() && queue_.Size() == 0) {
    // Nothing waits: the bytes become the current chunk, taken over when the
    // caller hands them over.
    chunk_ = owned != nullptr ? SharedBuffer::Adopt(std::move(*owned))
                              : SharedBuffer::Copy(bytes.data(), bytes.size());
    chunk_pos_ = 0;
  } else {
    queue_.Add(bytes);
  }
  buffer_empty_ = false;
}

void TZorWinSocket::KeepUnsent(std::string_view head, std::string_view body,
                               std::string* owned_body, size_t sent) {
  if (sent >= head.size()) {
    const size_t at = sent - head.size();
    if (owned_body != nullptr) {
      chunk_ = SharedBuffer::Adopt(std::move(*owned_body));
      chunk_pos_ = at;
    } else {
      chunk_ = SharedBuffer::Copy(body.data() + at, body.size() - at);
      chunk_pos_ = 0;
    }
  } else {
    std::string rest;
    rest.reserve(head.size() - sent + body.size());
    rest.append(head.substr(sent)).append(body);
    chunk_ = SharedBuffer::Adopt(std::move(rest));
    chunk_pos_ = 0;
  }
  buffer_empty_ = false;
}

int TZorWinSocket::SendNow(std::string_view head, std::string_view body, std::string* owned_body,
                           bool more) {
  const size_t total = head.size() + body.size();
  const int answer = static_cast<int>(total);
  if (total != 0) more_follows_ = more;
  const size_t limit = static_cast<size_t>(max_send_ > 0 ? max_send_ : 1);
  if (total == 0 || !buffer_empty_ || !can_write_ || sending_ || total > limit) {
    // Behind what waits, or more than one send carries: through the queue.
    Enqueue(head, nullptr);
    Enqueue(body, owned_body);
    if (can_write_ && !buffer_empty_ && !sending_) TryToSend();
    return answer;
  }
  // Nothing waits and the network takes data: one send straight from the
  // caller's bytes, head and body together.
  WinSocketSendScope scope(this);
  iovec parts[2];
  int count = 0;
  if (!head.empty()) parts[count++] = {const_cast<char*>(head.data()), head.size()};
  if (!body.empty()) parts[count++] = {const_cast<char*>(body.data()), body.size()};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<size_t>(count);
  const int flags = MSG_NOSIGNAL | (more_follows_ ? MSG_MORE : 0);
  last_error_ = 0;
  ssize_t r;
  do {
    r = sys::SendMsg(handle_.Get(), &message, flags);
  } while (r < 0 && errno == EINTR);
  const int err = r < 0 ? errno : EAGAIN;  // a short send means the network is full
  const size_t sent = r > 0 ? static_cast<size_t>(r) : 0;
  if (sent > 0) corked_ = (flags & MSG_MORE) != 0;
  if (sent > 0 && tcp_cork_ && !more_follows_) SetCork(false);
  if (sent < total) {
    // Kept before anything else is reported, so that bytes handed over from
    // the reports queue up behind them.
    KeepUnsent(head, body, owned_body, sent);
    data_sent_ = false;
    can_write_ = false;
    readiness_.SendRefused();
    last_error_ = WinSockErrorFromErrno(err);
    if (r > 0) DoDataOut(r);
    if (last_error_ != kWsaEWOULDBLOCK) {
      ReportError("TryToSend " + std::to_string(total) + ", sent " + std::to_string(r), true);
      PostToSelf(kPostAbort);  // the connection is broken
    }
    return answer;
  }
  data_sent_ = true;
  DoDataOut(r);
  // Bytes handed over while the send was reported go out now.
  if (!buffer_empty_ && can_write_ && handle_.Valid()) SendLoop();
  return answer;
}

int TZorWinSocket::SendDatagram(std::string_view data, const char* label) {
  const sockaddr* to = sender_ && sender_->len != 0 ? &sender_->addr.sa : &remote_.sa;
  ssize_t r =
      ::sendto(handle_.Get(), data.data(), data.size(), MSG_NOSIGNAL, to, sizeof(TZorSockAddrIn6));
  int err = errno;
  if (r > 0) DoDataOut(r);
  if (r < 0 || static_cast<size_t>(r) != data.size()) {
    errno = err;
    ReportSocketError(label, true);
  }
  return static_cast<int>(r);
}

void TZorWinSocket::TryToSend() {
  WinSocketSendScope scope(this);
  SendLoop();
}

void TZorWinSocket::SendLoop() {
  for (;;) {
    if (chunk_pos_ >= chunk_.size()) {
      if (queue_.Size() > 0) {
        chunk_ = queue_.GetEx();  // joined once; a single large piece is shared
        queue_.Clear();
      } else {
        chunk_ = SharedBuffer();  // the usual case between file pieces
      }
      chunk_pos_ = 0;
    }
    if (chunk_.empty()) {
      if (FilePending()) {
        if (!SendFilePart()) return;
        continue;
      }
      buffer_empty_ = true;
      return;
    }
    size_t left = chunk_.size() - chunk_pos_;
    size_t n = std::min(left, static_cast<size_t>(max_send_ > 0 ? max_send_ : 1));
    // More of the stream follows at once (the rest of the chunk, the queue,
    // a file piece) or was promised: the kernel may wait for it to fill a
    // segment.
    const bool more = n < left || queue_.Size() > 0 || FilePending() || more_follows_;
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    last_error_ = 0;
    ssize_t r = sys::Send(handle_.Get(), chunk_.data() + chunk_pos_, n, flags);
    int err = r < 0 ? errno : EAGAIN;  // a short send means the network is full
    if (err == EINTR) continue;
    if (r > 0) {
      chunk_pos_ += static_cast<size_t>(r);
      data_sent_ = true;
      corked_ = more;
      if (!more && tcp_cork_) SetCork(false);
      DoDataOut(r);
    }
    if (r == static_cast<ssize_t>(n)) continue;
    data_sent_ = false;
    can_write_ = false;
    readiness_.SendRefused();
    last_error_ = WinSockErrorFromErrno(err);
    if (last_error_ != kWsaEWOULDBLOCK) {
      ReportError("TryToSend " + std::to_string(n) + ", sent " + std::to_string(r), true);
      PostToSelf(kPostAbort);  // the connection is broken
    }
    return;
  }
}

int TZorWinSocket::SendFileParts(std::string_view head, const std::shared_ptr<const UniqueFd>& file,
                                 int64_t offset, size_t length, bool more_follows) {
  if (UseUDP() || length == 0 || !file || !file->Valid() || offset < 0)
    return TZorSocketBase::SendFileParts(head, file, offset, length, more_follows);
  IgnoreBrokenPipes();
  const int answer = static_cast<int>(head.size() + length);
  more_follows_ = more_follows;
  Enqueue(head, nullptr);
  if (FilePending()) MaterializeFile();  // only one piece waits as a file
  if (!file_part_) file_part_ = std::make_unique<FilePart>();
  file_part_->file = file;
  file_part_->offset = offset;
  file_part_->left = length;
  buffer_empty_ = false;
  if (can_write_ && !sending_ && handle_.Valid()) TryToSend();
  return answer;
}

// Sends from the waiting file piece until it is out (true: the send loop
// goes on with what came meanwhile) or the network refuses (false).
bool TZorWinSocket::SendFilePart() {
  if (more_follows_ && !tcp_cork_) SetCork(true);
  while (FilePending()) {
    FilePart& part = *file_part_;
    off_t at = static_cast<off_t>(part.offset);
    last_error_ = 0;
    const ssize_t r = sys::SendFile(handle_.Get(), part.file->Get(), &at, part.left);
    if (r > 0) {
      part.offset += r;
      part.left -= static_cast<size_t>(r);
      if (part.left == 0) part.file.reset();
      data_sent_ = true;
      corked_ = more_follows_;
      if (part.left == 0 && !more_follows_ && tcp_cork_) SetCork(false);
      // The report may hand over more bytes: they turn the rest of the piece
      // into queued bytes, which the loop sends next, before any piece
      // handed over with them.
      DoDataOut(r);
      if (queue_.Size() > 0 || chunk_pos_ < chunk_.size()) return true;
      continue;
    }
    if (r == 0) {
      FileEnded();
      return false;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      // This file cannot be sent from directly: its bytes go through the queue.
      MaterializeFile();
      return true;
    }
    data_sent_ = false;
    can_write_ = false;
    readiness_.SendRefused();
    last_error_ = WinSockErrorFromErrno(err);
    if (last_error_ != kWsaEWOULDBLOCK) {
      ReportError("TryToSend file piece " + std::to_string(part.left), true);
      PostToSelf(kPostAbort);  // the connection is broken
    }
    return false;
  }
  return true;
}

void TZorWinSocket::MaterializeFile() {
  if (!FilePending()) return;
  FilePart part = std::move(*file_part_);
  *file_part_ = FilePart();
  std::string bytes;
  if (!ReadFileBytes(part.file, part.offset, part.left, bytes)) {
    FileEnded();
    return;
  }
  Enqueue(bytes, &bytes);
  buffer_empty_ = false;
}

// The file holds fewer bytes than the piece promised the peer: the stream
// cannot be completed, so the connection ends.
void TZorWinSocket::FileEnded() {
  if (file_part_) *file_part_ = FilePart();
  can_write_ = false;
  Report("TryToSend: the file ended before its piece", true);
  PostToSelf(kPostAbort);
}

void TZorWinSocket::SetCork(bool on) {
  tcp_cork_ = on;
  if (!handle_.Valid()) return;
  int value = on ? 1 : 0;
  ::setsockopt(handle_.Get(), IPPROTO_TCP, TCP_CORK, &value, sizeof(value));
}

void TZorWinSocket::PushHeldBack() {
  corked_ = false;
  more_follows_ = false;
  if (!handle_.Valid()) return;
  if (tcp_cork_) {
    SetCork(false);  // uncorking sends what the cork held
    return;
  }
  // Switching Nagle off again makes the kernel send what it holds back.
  int on = 1;
  ::setsockopt(handle_.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// The data-sent report. An owner that hands over its next bytes during the
// report, and whose bytes the network takes whole, is told again at once
// rather than through another pass of the loop; a bounded number of times,
// so that one busy connection does not hold the others up.
void TZorWinSocket::ReportDataSent() {
  for (int round = 1;; ++round) {
    data_sent_ = false;  // this report covers what went out before it
    DoDataSent(0);
    if (round >= kMaxDataSentRounds || !data_sent_ || !buffer_empty_ || !can_write_ ||
        release_pending_ || !handle_.Valid() || state_ != kSockStateConnected || Silent())
      break;
  }
  // Everything is out and nothing more came: a segment held back for the
  // promised bytes must not wait for them. (With data sent still set, a
  // write-again report follows and looks again.)
  if (corked_ && buffer_empty_ && !data_sent_) PushHeldBack();
}

// ---- Receiving -------------------------------------------------------------------------

int TZorWinSocket::GetRcvdCount() {
  int count = 0;
  if (::ioctl(handle_.Get(), FIONREAD, &count) != 0) {
    last_error_ = WSAGetLastError();
    if (last_error_ == kWsaEWOULDBLOCK || last_error_ == 0) return 0;
    if (LogSocketErrors) ReportError("GetRcvdCount", true);
    return -1;
  }
  return count;
}

ssize_t TZorWinSocket::Receive(char* buf, size_t n) {
  ssize_t r;
  if (UseUDP()) {
    if (!sender_) sender_ = std::make_unique<Sender>();
    socklen_t len = sizeof(sender_->addr);
    r = ::recvfrom(handle_.Get(), buf, n, 0, &sender_->addr.sa, &len);
    int err = errno;
    sender_->len = r >= 0 ? len : 0;
    errno = err;
  } else {
    r = sys::Recv(handle_.Get(), buf, n, 0);
  }
  if (r > 0 && !closing_) {
    int err = errno;
    DoDataIn(r);
    errno = err;
  }
  return r;
}

int TZorWinSocket::ReceiveStream(std::string& out, const char* label) {
  // One buffer per thread: a socket is read on one thread at a time, and
  // the bytes are copied out before anything else runs.
  thread_local std::unique_ptr<char[]> block(new char[kReadBlock]);
  int total = 0;
  for (;;) {
    if (static_cast<size_t>(total) >= kReadPassBytes) {
      // More may wait: read again at the next report, which comes now.
      read_again_ = true;
      return total;
    }
    const ssize_t r = Receive(block.get(), kReadBlock);
    if (r > 0) {
      out.append(block.get(), static_cast<size_t>(r));
      total += static_cast<int>(r);
      // A read that did not fill the block took everything there was.
      if (static_cast<size_t>(r) < kReadBlock) return total;
      continue;
    }
    if (r == 0) return total;  // the peer ended its sending; the close report follows
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK || total > 0) return total;
    errno = err;
    ReportSocketError(std::string(label) + ": Receive() returned " + std::to_string(r) +
                          " instead of " + std::to_string(kReadBlock) + " bytes",
                      true);
    // The connection is broken: it ends now rather than wait for a close
    // report that need not come.
    PostToSelf(kPostAbort);
    return static_cast<int>(r);
  }
}

int TZorWinSocket::ReceiveInto(std::string& out, const char* label, bool append) {
  if (!append) out.clear();
  if (data_waiting_) {
    data_waiting_ = false;
    if (!UseUDP()) {
      const int r = ReceiveStream(out, label);
      if (read_again_) {
        read_again_ = false;
        data_waiting_ = true;
        PostToSelf(kPostReadAgain);
        return r;
      }
      readiness_.ReadDone();
      return r;
    }
    int n = GetRcvdCount();
    if (n <= 0) {
      // A datagram without bytes still waits in the queue: take it, or it
      // would be reported again and again.
      if (n == 0) Receive(nullptr, 0);
      readiness_.ReadDone();
      if (n < 0) ReportError(std::string(label) + ": GetRcvdCount<0", true);
      return n;
    }
    const size_t old = out.size();
    out.resize(old + static_cast<size_t>(n));
    ssize_t r = Receive(out.data() + old, static_cast<size_t>(n));
    int err = errno;
    readiness_.ReadDone();
    if (r < 0) {
      out.resize(old);
      errno = err;
      ReportSocketError(std::string(label) + ": Receive() returned " + std::to_string(r) +
                            " instead of " + std::to_string(n) + " bytes",
                        true);
      return static_cast<int>(r);
    }
    out.resize(old + static_cast<size_t>(r));
    return static_cast<int>(r);
  }
  if (rcvd_after_close_ && !rcvd_after_close_->empty()) {
    const int n = static_cast<int>(rcvd_after_close_->size());
    if (out.empty())
      out.swap(*rcvd_after_close_);
    else
      out += *rcvd_after_close_;
    rcvd_after_close_.reset();
    return n;
  }
  return 0;
}

int TZorWinSocket::ReceiveEx(std::string& bytes) { return ReceiveInto(bytes, "ReceiveEx", false); }
int TZorWinSocket::ReceiveStr(std::string& text) { return ReceiveInto(text, "ReceiveStr", false); }
int TZorWinSocket::ReceiveAppend(std::string& out) { return ReceiveInto(out, "ReceiveEx", true); }

// ---- Closing ---------------------------------------------------------------------------

void TZorWinSocket::Drain() {
  for (int round = 0; round < kMaxDrainRounds; ++round) {
    int n = GetRcvdCount();
    if (n <= 0) return;
    if (!rcvd_after_close_) rcvd_after_close_ = std::make_unique<std::string>();
    std::string& kept = *rcvd_after_close_;
    size_t old = kept.size();
    kept.resize(old + static_cast<size_t>(n));
    ssize_t r = Receive(kept.data() + old, static_cast<size_t>(n));
    // Keep what did come; only the part that did not is given back.
    kept.resize(old + static_cast<size_t>(r > 0 ? r : 0));
    if (r < n) return;
  }
}

void TZorWinSocket::InternalClose(bool abort) {
  if (!UnregisterSocket(this)) return;
  CancelAcceptPause(this);
  AskEvents(0);
  if (!abort && LingerOnClose() && handle_.Valid() && !UseUDP()) {
    // The answer still queued here goes with the descriptor.
    std::string unsent;
    if (chunk_pos_ < chunk_.size()) unsent.assign(chunk_.data() + chunk_pos_, chunk_.end());
    if (queue_.Size() > 0 && unsent.size() + static_cast<size_t>(queue_.Size()) <= kLingerMaxBytes)
      unsent += queue_.Get();
    SetLingerOnClose(false);
    ClearSendBuffers();
    buffer_empty_ = true;
    data_waiting_ = false;
    rcvd_after_close_.reset();
    LingeringClose(std::move(handle_), std::move(unsent));
    SetState(kSockStateClosed);  // the owner may release this socket here
    return;
  }
  ClearSendBuffers();
  buffer_empty_ = true;
  data_waiting_ = false;
  rcvd_after_close_.reset();
  closing_ = true;
  Drain();
  if (abort) {
    linger lg{1, 0};  // the connection is reset on close
    ::setsockopt(handle_.Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  }
  sys::Shutdown(handle_.Get(), SHUT_WR);
  Drain();
  sys::Shutdown(handle_.Get(), SHUT_RD);
  Drain();
  closing_ = false;
  handle_.Reset();
  DescriptorFreed();
  SetState(kSockStateClosed);  // the owner may release this socket here
}

void TZorWinSocket::Close() { InternalClose(false); }

void TZorWinSocket::Abort() { InternalClose(true); }

void TZorWinSocket::Release() {
  if (depth_ > 0 || sending_) {
    release_pending_ = true;
    return;
  }
  ++depth_;  // nothing calls Release again from here
  if (handle_.Valid()) {
    try {
      Abort();
    } catch (...) {
      LogFailure("Release: Abort");
    }
  }
  data_sent_ = false;
  can_write_ = false;
  data_waiting_ = false;
  delete this;
}

void TZorWinSocket::HandleBgException(const std::exception& e) {
  bool handled = true;
  try {
    DoBgException(e, handled);
  } catch (...) {
    LogFailure("TZorWinSocket.OnBgException");
  }
  if (!handled) return;
  try {
    Abort();
  } catch (...) {
    LogFailure("TZorWinSocket.Abort");
  }
}

// ---- Addresses ---------------------------------------------------------------------------

std::string TZorWinSocket::GetLocalAddr() {
  if (state_ != kSockStateBound && state_ != kSockStateConnected && state_ != kSockStateListening)
    return "0.0.0.0";
  TZorSockAddrIn6 local{};
  socklen_t len = sizeof(local);
  if (::getsockname(handle_.Get(), &local.sa, &len) != 0) return "0.0.0.0";
  return SockAddrToText(local);
}

std::string TZorWinSocket::GetLocalPort() {
  if (state_ != kSockStateBound && state_ != kSockStateConnected && state_ != kSockStateListening)
    return "error";
  TZorSockAddrIn6 local{};
  socklen_t len = sizeof(local);
  if (::getsockname(handle_.Get(), &local.sa, &len) != 0) return "error";
  return std::to_string(SockAddrPort(local));
}

std::string TZorWinSocket::GetPeerAddr() {
  if (UseUDP()) {
    if (!sender_) sender_ = std::make_unique<Sender>();
    sender_->addr_text = SockAddrToText(sender_->len != 0 ? sender_->addr : remote_);
    return sender_->addr_text;
  }
  if (state_ != kSockStateConnected) return "0.0.0.0";
  TZorSockAddrIn6 peer{};
  socklen_t len = sizeof(peer);
  if (::getpeername(handle_.Get(), &peer.sa, &len) != 0) {
    ReportSocketError("GetPeerAddr", true);
    return "0.0.0.0";
  }
  // A connected TCP socket does not use remote_ again before the next
  // Listen or Connect sets it.
  remote_ = peer;
  peer_addr_known_ = true;
  return SockAddrToText(peer);
}

std::string TZorWinSocket::GetPeerPort() {
  if (UseUDP()) {
    if (!sender_) sender_ = std::make_unique<Sender>();
    sender_->port_text = std::to_string(SockAddrPort(sender_->len != 0 ? sender_->addr : remote_));
    return sender_->port_text;
  }
  if (state_ != kSockStateConnected) return "error";
  TZorSockAddrIn6 peer{};
  socklen_t len = sizeof(peer);
  if (::getpeername(handle_.Get(), &peer.sa, &len) != 0) {
    ReportSocketError("GetPeerPort", true);
    return "error";
  }
  remote_ = peer;
  peer_port_known_ = true;
  return std::to_string(SockAddrPort(peer));
}

std::string TZorWinSocket::GetLastErrorText() {
  if (last_error_ == 0) return "";
  // Appended step by step: the chain of operator+ trips a false -Wrestrict
  // in g++ 12's optimiser.
  std::string text = "#";
  text += std::to_string(last_error_);
  text += ": ";
  text += WinSockErrorText(last_error_);
  return text;
}

}  // namespace zor
