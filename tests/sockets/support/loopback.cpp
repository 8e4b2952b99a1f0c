#include "sockets/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "zor/platform/clock.h"

namespace zor::test {
namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void SetTimeouts(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Binding to port 0 lets the kernel choose, so the real number has to be asked for afterwards.
uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

UniqueFd ConnectPeer(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Set before connecting, because on Linux the send timeout also limits connect.
  SetTimeouts(fd.Get());
  sockaddr_in a = Loopback(port);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return UniqueFd();
  return fd;
}

UniqueFd ListenPeer(uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Loopback(port);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::listen(fd.Get(), 16) != 0)
    return UniqueFd();
  port = BoundPort(fd.Get());
  return fd;
}

UniqueFd UdpPeer(uint16_t& port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  SetTimeouts(fd.Get());
  sockaddr_in a = Loopback(0);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return UniqueFd();
  port = BoundPort(fd.Get());
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test program. A partial send continues at done.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadWithin(int fd, int ms, size_t want) {
  std::string out;
  const uint64_t end = GetTickCount64() + static_cast<uint64_t>(ms);
  char buf[65536];
  while (out.size() < want) {
    const uint64_t now = GetTickCount64();
    if (now >= end) break;
    pollfd p{fd, POLLIN, 0};
    // Waits only for the time left, so several small arrivals cannot stretch the total beyond ms.
    if (::poll(&p, 1, static_cast<int>(end - now)) != 1) break;
    const ssize_t r = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::string ReadUpTo(int fd, size_t n) {
  std::string out;
  std::vector<char> buf(65536);
  while (out.size() < n) {
    // Never asks for more than is missing: with n 10 and 7 bytes read, at most 3, leaving later
    // bytes for the next read.
    ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf.data(), static_cast<size_t>(r));
  }
  return out;
}

uint16_t PortOf(const std::string& text) {
  try {
    return static_cast<uint16_t>(std::stoi(text));
  } catch (...) {
    // Empty or non-numeric text makes stoi throw and ends here.
    return 0;
  }
}

bool PumpUntil(MessageLoop& loop, const std::function<bool()>& done, uint32_t timeout_ms) {
  uint64_t end = GetTickCount64() + timeout_ms;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // timeout of 0.
  while (!done()) {
    if (GetTickCount64() >= end) return false;
    loop.RunOnce(10);
  }
  return true;
}

void PumpFor(MessageLoop& loop, uint32_t ms) {
  uint64_t end = GetTickCount64() + ms;
  while (GetTickCount64() < end) loop.RunOnce(5);
}

}  // namespace zor::test
