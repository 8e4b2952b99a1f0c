// The lingering close on real loopback connections: the peer reads the
// answer and a clean end although it sends more, and the lingering ends at
// the peer's end, at the byte bound or at the time bound.
#include "zor/sockets/lingering_close.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace zor {
namespace {

struct Pair {
  UniqueFd client;
  UniqueFd server;
};

Pair Connected() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(listener.Get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  Pair p;
  p.client.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(p.client.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  p.server.Reset(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  timeval tv{5, 0};
  ::setsockopt(p.client.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return p;
}

// Waits (bounded) until no connection lingers.
bool LingeringEnds(int timeout_ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (LingeringConnections() != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Reads to the end of the stream; answers what came, and errno of a failed
// read (0 for a clean end).
std::pair<std::string, int> ReadToEnd(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r > 0) {
      got.append(buf, static_cast<size_t>(r));
      continue;
    }
    return {got, r == 0 ? 0 : errno};
  }
}

int SocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}

TEST(LingeringClose, PeerThatSendsMoreReadsTheAnswerAndACleanEnd) {
  ASSERT_TRUE(LingeringEnds());
  Pair p = Connected();
  LingeringClose(std::move(p.server), "HTTP/1.1 400 Bad Request\r\n\r\n");
  auto [got, err] = ReadToEnd(p.client.Get());
  EXPECT_EQ(got, "HTTP/1.1 400 Bad Request\r\n\r\n");
  EXPECT_EQ(err, 0);
  // More after the answer is read and dropped, not answered with a reset.
  const std::string more(16384, 'x');
  EXPECT_EQ(::send(p.client.Get(), more.data(), more.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(more.size()));
  ::shutdown(p.client.Get(), SHUT_WR);
  EXPECT_TRUE(LingeringEnds()) << "the peer's end ends the lingering";
  EXPECT_EQ(SocketError(p.client.Get()), 0);
  char c;
  EXPECT_EQ(::recv(p.client.Get(), &c, 1, 0), 0);
}

TEST(LingeringClose, SilentPeerIsClosedAfterTheTimeBound) {
  ASSERT_TRUE(LingeringEnds());
  Pair p = Connected();
  LingeringClose(std::move(p.server), std::string());
  EXPECT_EQ(LingeringConnections(), 1u);
  EXPECT_EQ(ReadToEnd(p.client.Get()).second, 0) << "the sending side is shut at once";
  EXPECT_TRUE(LingeringEnds(kLingerMilliseconds + 4000));
}

TEST(LingeringClose, PeerThatKeepsSendingIsCutOff) {
  ASSERT_TRUE(LingeringEnds());
  Pair p = Connected();
  LingeringClose(std::move(p.server), std::string());
  const std::string more(kLingerMaxBytes * 4, 'y');
  size_t sent = 0;
  std::thread sender([&] {
    // Fails once the lingerer has closed: what it did not read is reset.
    while (sent < more.size()) {
      const ssize_t r =
          ::send(p.client.Get(), more.data() + sent, more.size() - sent, MSG_NOSIGNAL);
      if (r <= 0) break;
      sent += static_cast<size_t>(r);
    }
  });
  EXPECT_TRUE(LingeringEnds(kLingerMilliseconds + 4000));
  ::shutdown(p.client.Get(), SHUT_RDWR);
  sender.join();
}

// The module's stop ends every lingering connection at once and joins the
// thread; the next lingering close starts it again.
TEST(LingeringClose, StopClosesAtOnceAndTheNextCloseLingersAgain) {
  ASSERT_TRUE(LingeringEnds());
  Pair first = Connected();
  LingeringClose(std::move(first.server), std::string());
  ASSERT_EQ(LingeringConnections(), 1u);
  StopLingeringCloses();
  EXPECT_EQ(LingeringConnections(), 0u) << "closed by the stop, not by the time bound";
  EXPECT_EQ(ReadToEnd(first.client.Get()).second, 0);
  StopLingeringCloses();  // stopped already: nothing to do

  Pair second = Connected();
  LingeringClose(std::move(second.server), "answer");
  EXPECT_EQ(ReadToEnd(second.client.Get()), (std::pair<std::string, int>{"answer", 0}));
  ::shutdown(second.client.Get(), SHUT_WR);
  EXPECT_TRUE(LingeringEnds()) << "the restarted lingerer serves the peer's end";
}

}  // namespace
}  // namespace zor
