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

// The sender of the last datagram when one is known, else the remote record.
const TZorSockAddrIn6& TZorWinSocket::DatagramPeer() {
  if (!sender_) sender_ = std::make_unique<Sender>();
  return sender_->len != 0 ? sender_->addr : remote_;
}

bool TZorWinSocket::ReadStreamPeer(const char* where) {
  TZorSockAddrIn6 peer{};
  socklen_t len = sizeof(peer);
  if (::getpeername(handle_.Get(), &peer.sa, &len) != 0) {
    ReportSocketError(where, true);
    return false;
  }
  // A connected TCP socket does not use remote_ again before the next
  // Listen or Connect sets it.
  remote_ = peer;
  return true;
}

std::string TZorWinSocket::GetPeerAddr() {
  if (UseUDP()) {
    const std::string text = SockAddrToText(DatagramPeer());
    sender_->addr_text = text;
    return text;
  }
  if (state_ != SocketState::kConnected || !ReadStreamPeer("GetPeerAddr")) return "0.0.0.0";
  peer_addr_known_ = true;
  return SockAddrToText(remote_);
}

std::string TZorWinSocket::GetPeerPort() {
  if (UseUDP()) {
    const std::string text = std::to_string(SockAddrPort(DatagramPeer()));
    sender_->port_text = text;
    return text;
  }
  if (state_ != SocketState::kConnected || !ReadStreamPeer("GetPeerPort")) return "error";
  peer_port_known_ = true;
  return std::to_string(SockAddrPort(remote_));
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
