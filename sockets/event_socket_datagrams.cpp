// Datagrams of the event-driven socket (UDP): every send goes out at once
// to the sender of the last datagram read, or else to the remote record;
// a read takes one datagram.
#include <errno.h>
#include <sys/socket.h>

#include <string>

#include "zor/sockets/event_socket.h"
#include "zor/sockets/event_socket_internal.h"

namespace zor {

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

int TZorWinSocket::SendDatagramParts(std::string_view head, std::string_view body) {
  if (head.empty()) return SendDatagram(body, "SendStr");
  std::string joined;
  joined.reserve(head.size() + body.size());
  joined.append(head).append(body);
  return SendDatagram(joined, "SendStr");
}

int TZorWinSocket::ReceiveDatagram(std::string& out, const char* label) {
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

}  // namespace zor
