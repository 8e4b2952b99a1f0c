// Setting the event-driven socket up: Listen, accepting a connection,
// Connect, and the socket options they set.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "zor/conn/timeouts.h"
#include "zor/sockets/descriptor_limit.h"
#include "zor/sockets/event_socket.h"
#include "zor/sockets/event_socket_internal.h"
#include "zor/sockets/message_windows.h"

namespace zor {
namespace {

using event_socket::Protocol;
using event_socket::SocketType;

// The number of a decimal port text; 0 (any) for anything else.
int PortNumber(const std::string& text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) return 0;
  return port;
}

}  // namespace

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

int TZorWinSocket::OpenRegistered(const char* failure) {
  int fd = ::socket(remote_.sa.sa_family, SocketType(UseUDP()) | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    Protocol(UseUDP()));
  if (fd < 0) ReportSocketError(failure, false);
  handle_.Reset(fd);
  msg_code_ = NextMessageCode();
  // The window is fixed before the socket can be found: a late message for
  // an earlier owner of this descriptor is then compared with final fields.
  EnsureWindow();
  RegisterSocket(this, fd);
  return fd;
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
    WSocket_SetVarSin(remote_, Addr(), Port(), true, SocketType(UseUDP()), Protocol(UseUDP()), 0);
  } catch (const std::exception& e) {
    Report(std::string("listen: ") + e.what(), false);
  }
  ClearSendBuffers();
  const int fd = OpenRegistered("socket");

  if (UseUDP() && ReuseAddress())
    SetOption(SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt(SO_REUSEADDR)");
  // Linux binds a port whose old connections wait in TIME_WAIT only with
  // SO_REUSEADDR (the other platform's default); a second listener on the
  // port is still refused.
  if (!UseUDP()) SetOption(SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt(SO_REUSEADDR)");
  DualStack(fd, remote_);
  if (::bind(fd, &remote_.sa, sizeof(remote_)) != 0) ReportSocketError("Bind", false);
  SetState(SocketState::kBound);
  if (UseUDP())
    ListenDatagrams();
  else
    ListenStream();
}

void TZorWinSocket::ListenDatagrams() {
  if (MultiCastEnabled()) {
    ip_mreq mreq{};
    mreq.imr_multiaddr.s_addr = inet_addr(MultiCastGroup().c_str());
    mreq.imr_interface.s_addr = WSocketResolveHost(Addr());
    if (::setsockopt(handle_.Get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) != 0)
      ReportSocketError("setsockopt(IP MULTICAST)", false);
  }
  if (AskEvents(kUdpListenerEvents)) {
    SetState(SocketState::kListening);
    if (handle_.Valid()) SetState(SocketState::kConnected);
  } else {
    ReportSocketError("StartingListen", false);
  }
}

void TZorWinSocket::ListenStream() {
  SetOption(IPPROTO_TCP, TCP_NODELAY, 1, "SetSockOpt(TC_NODELAY)");
  SetOption(SOL_SOCKET, SO_KEEPALIVE, 1, "SetSockOpt(SO_KEEPALIVE)");
  SetTimeouts();
  SetOption(SOL_SOCKET, SO_RCVBUF, SocketReceiveBufferSize, "SetSockOpt(SO_RECVBUF)");
  SetOption(SOL_SOCKET, SO_SNDBUF, SocketSendBufferSize, "SetSockOpt(SO_SNDBUF)");
  LingerOff();
  if (AskEvents(kTcpListenerEvents)) {
    StartAcceptRetry();
    if (::listen(handle_.Get(), kListenBacklog) != 0)
      ReportSocketError("Listen", false);
    else
      SetState(SocketState::kListening);
  } else {
    ReportSocketError("StartingListen", false);
  }
}

// ---- Accepting ----------------------------------------------------------------------

TZorSocketBase* TZorWinSocket::GetNewSocket() {
  accept_tried_ = true;
  accept_took_ = false;
  const uint64_t generation = DescriptorGeneration();
  socklen_t len = sizeof(remote_);
  int fd = sys::Accept(handle_.Get(), &remote_.sa, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  int err = fd < 0 ? errno : 0;
  if (fd < 0 && AcceptOutOfResources(err)) {
    // The connection stays queued and the listener readable: asking again
    // now would fail again, and the next arrival may never come. The report
    // stays off (arrivals meanwhile are only remembered) until a descriptor
    // is free or the retry wait has passed.
    accept_owed_ = false;
    PauseAccept(this, &TZorWinSocket::ResumeAccept, generation);
    return nullptr;
  }
  // A connection taken (or one that went away meanwhile) may have others
  // behind it; "nothing waits" waits for the next one.
  bool again = fd >= 0 || !(err == EAGAIN || err == EBADF || err == EINVAL);
  if (accept_burst_) {
    accept_owed_ = true;
    accept_again_ = again;
  } else {
    readiness_.AcceptDone(again);
  }
  if (fd < 0) return nullptr;
  accept_took_ = true;
  auto* s = static_cast<TZorWinSocket*>(NewInstance());
  s->accepted_handle_.Reset(fd);
  return s;
}

void TZorWinSocket::ResumeAccept(void* socket) {
  static_cast<TZorWinSocket*>(socket)->readiness_.AcceptDone(true);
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
  state_ = SocketState::kConnecting;
  if (!AskEvents(kAcceptedEvents)) ReportSocketError("StartingNewSocket", false);
}

// ---- Connecting ----------------------------------------------------------------------

void TZorWinSocket::Connect() {
  LoadWinSock();
  ForgetPeerTexts();
  state_ = SocketState::kClosed;
  if (Port().empty()) Report("Connect: No Port Specified", false);
  if (Addr().empty()) Report("Connect: No IP Address Specified", false);
  int rc = 0;
  try {
    rc = WSocket_SetVarSin(remote_, Addr(), Port(), true, SocketType(UseUDP()), Protocol(UseUDP()),
                           0);
  } catch (const std::exception& e) {
    Report(std::string("connect: ") + e.what(), false);
  }
  if (rc != 0) {
    last_error_ = rc;  // the look-up's own code
    ReportError("Connect (WSocket_SetVarSin)", false);
  }
  ClearSendBuffers();
  OpenRegistered("Connect (socket)");
  SetState(SocketState::kOpened);
  if (state_ != SocketState::kOpened) {
    last_error_ = kWsaEINVAL;
    ReportError("Connect (Invalid operation in OnChangeState)", false);
  }
  if (UseUDP())
    PrepareDatagramConnect();
  else
    PrepareStreamConnect();
  PostToSelf(SelfPost::kConnectStep);
}

void TZorWinSocket::PrepareDatagramConnect() {
  BindLocally();
  if (MultiCastEnabled()) {
    if (MultiCastTTL() != 1)
      SetOption(IPPROTO_IP, IP_MULTICAST_TTL, MultiCastTTL(), "setsockopt(IP_MULTICAST_TTL)");
    if (LocalAddrGiven()) {
      in_addr iface{WSocketResolveHost(local_->addr)};
      if (::setsockopt(handle_.Get(), IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof(iface)) != 0)
        ReportSocketError("setsockopt(IP_MULTICAST_IF)", false);
    }
  }
  if (Addr() == "255.255.255.255" || Addr() == "ffff::1")
    SetOption(SOL_SOCKET, SO_BROADCAST, 1, "setsockopt(SO_BROADCAST)");
}

void TZorWinSocket::PrepareStreamConnect() {
  SetOption(SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt(SO_REUSEADDR)");
  SetOption(IPPROTO_TCP, TCP_NODELAY, 1, "setsockopt(IPPROTO_TCP, TCP_NODELAY)");
  SetOption(SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt(SO_KEEPALIVE)");
  SetTimeouts();
  SetOption(SOL_SOCKET, SO_RCVBUF, SocketReceiveBufferSize, "setsockopt(SOL_SOCKET, SO_RCVBUF)");
  SetOption(SOL_SOCKET, SO_SNDBUF, SocketSendBufferSize, "setsockopt(SOL_SOCKET, SO_SNDBUF)");
  ReadMaxSendSize();
  LingerOff();
  // Without a local end given the system picks both when it connects.
  if ((local_ && local_->port != 0) || LocalAddrGiven()) BindLocally();
}

// ---- The local end of a client -----------------------------------------------------

void TZorWinSocket::SetLocalAddr(const std::string& value) { Local().addr = value; }

void TZorWinSocket::SetLocalPort(const std::string& value) {
  LocalBinding& local = Local();
  local.port_text = value;
  local.port = PortNumber(value);
}

TZorWinSocket::LocalBinding& TZorWinSocket::Local() {
  if (!local_) local_ = std::make_unique<LocalBinding>();
  return *local_;
}

bool TZorWinSocket::LocalAddrGiven() const { return local_ && local_->addr != kAnyLocalAddr; }

void TZorWinSocket::BindLocally() {
  LocalBinding& local = Local();
  TZorSockAddrIn6 rec{};
  // The look-up's code is not looked at: a record it left empty fails the
  // bind, which reports it.
  WSocket_SetVarSin(rec, local.addr, local.port_text, true, SocketType(UseUDP()),
                    Protocol(UseUDP()), 0);
  char text[64];
  if (::bind(handle_.Get(), &rec.sa, SockAddrLen(rec)) != 0) {
    std::snprintf(text, sizeof(text), "winsock.bind failed, error #%d", WSAGetLastError());
    Report(text, false);
  }
  socklen_t len = sizeof(rec);
  if (::getsockname(handle_.Get(), &rec.sa, &len) != 0) {
    std::snprintf(text, sizeof(text), "winsock.getsockname failed, error #%d", WSAGetLastError());
    Report(text, false);
  }
  local.port = SockAddrPort(rec);
  local.port_text = std::to_string(local.port);
}

}  // namespace zor
