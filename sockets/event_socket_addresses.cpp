// Address and port texts of the event-driven socket: local and peer, the
// peer texts that prefix its log lines, and the last error's text.
#include <sys/socket.h>

#include <memory>
#include <string>

#include "zor/sockets/event_socket.h"

namespace zor {

// Bound, listening or connected: the socket has a local address to tell.
bool TZorWinSocket::HasLocalAddress() const {
  return state_ == SocketState::kBound || state_ == SocketState::kConnected ||
         state_ == SocketState::kListening;
}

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

std::string TZorWinSocket::GetLocalAddr() {
  if (!HasLocalAddress()) return "0.0.0.0";
  TZorSockAddrIn6 local{};
  socklen_t len = sizeof(local);
  if (::getsockname(handle_.Get(), &local.sa, &len) != 0) return "0.0.0.0";
  return SockAddrToText(local);
}

std::string TZorWinSocket::GetLocalPort() {
  if (!HasLocalAddress()) return "error";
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
  if (state_ != SocketState::kConnected) return "0.0.0.0";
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
  if (state_ != SocketState::kConnected) return "error";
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
