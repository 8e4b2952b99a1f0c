/*
 * Runs SocketReadiness against real loopback sockets and checks which event reports reach a
 * MessageTarget, in what order and how often. Select ties a descriptor to the target; the
 * fixture's handler turns each arriving message into a Report, and Await pumps the loop and hands
 * over what was collected. Tests then do the socket call themselves and announce it with ReadDone,
 * AcceptDone or SendRefused, since an event stays quiet after its report until then. Expected
 * lists are exact in most places, so a surplus report fails a test just as a lost one does.
 */
#include "zor/platform/socket_readiness.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zor/platform/clock.h"
#include "zor/platform/fd.h"

namespace zor {
namespace {

constexpr uint32_t kMsg = 3000;

struct Report {
  uint32_t event;
  uint32_t error;
  bool operator==(const Report& o) const { return event == o.event && error == o.error; }
};

// Lets a failed EXPECT_EQ on reports print {event,error} instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "{" << r.event << "," << r.error << "}";
}

// Non-blocking, so that an accept on an empty queue, a full send or a pending connect returns at
// once instead of hanging the thread that also pumps the loop.
UniqueFd NewTcp() {
  return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
}

// Takes the port in host order; 0 makes a later bind pick a free one.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binds to port 0 and reads the chosen port back with getsockname, so parallel runs do not
// collide. The backlog lets clients finish connecting before anyone accepts.
UniqueFd Listener(uint16_t& port) {
  UniqueFd fd = NewTcp();
  sockaddr_in a = Loopback(0);
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(::listen(fd.Get(), 16), 0);
  socklen_t len = sizeof(a);
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Blocking client connected to port.
UniqueFd Client(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Loopback(port);
  EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  return fd;
}

// Retries for about a second, as the non-blocking listener may not have the connection queued yet.
// On failure it records a test failure and returns an empty descriptor.
UniqueFd AcceptOne(int listener) {
  for (int i = 0; i < 500; ++i) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    Sleep(2);
  }
  ADD_FAILURE() << "no connection to accept";
  return UniqueFd();
}

// A loop with one target that records every report for it.
class ReadinessTest : public ::testing::Test {
 protected:
  MessageLoop loop_;
  std::vector<Report> reports_;
  // Declared last so that it is destroyed first, while the loop and the vector its handler writes
  // to still exist.
  MessageTarget target_{
      loop_, [this](MessageTarget&, uint32_t msg, uintptr_t, intptr_t lp) {
        // The low 16 bits of lp carry the event and the bits above them the error: 0x00680001
        // splits into event 1 and error 104.
        if (msg == kMsg)
          reports_.push_back({static_cast<uint32_t>(lp & 0xFFFF), static_cast<uint32_t>(lp >> 16)});
      }};

  // Pumps until `count` reports are there (bounded), then a little longer so
  // that a surplus report would show.
  std::vector<Report> Await(size_t count, uint32_t settle_ms = 30) {
    // With a count of 0 this loop is skipped and only the settling time runs, which is how the
    // tests show that nothing was reported.
    uint64_t end = GetTickCount64() + 5000;
    while (reports_.size() < count && GetTickCount64() < end) loop_.RunOnce(10);
    uint64_t settle = GetTickCount64() + settle_ms;
    while (GetTickCount64() < settle) loop_.RunOnce(5);
    // Leaves reports_ empty, so the next Await counts from zero.
    return std::exchange(reports_, {});
  }
};

TEST_F(ReadinessTest, ReadReportedOnceUntilReadThenAgainWhileDataCame) {
  uint16_t port;
  UniqueFd listener = Listener(port);
  UniqueFd peer = Client(port);
  UniqueFd conn = AcceptOne(listener.Get());
  // Declared after conn, so it is destroyed before the descriptor is closed.
  SocketReadiness r;
  ASSERT_TRUE(r.Select(conn.Get(), &target_, kMsg, FD_READ | FD_WRITE | FD_CLOSE));
  // A fresh connection is writable at once. Taking that report here keeps it out of the later
  // lists.
  EXPECT_EQ(Await(1), (std::vector<Report>{{FD_WRITE, 0}}));

  ASSERT_EQ(::send(peer.Get(), "abc", 3, 0), 3);
  EXPECT_EQ(Await(1), (std::vector<Report>{{FD_READ, 0}}));
  // More data before the first was read: no second report yet.
  ASSERT_EQ(::send(peer.Get(), "def", 3, 0), 3);
  EXPECT_EQ(Await(0), (std::vector<Report>{}));

  char buf[16];
  ASSERT_EQ(::recv(conn.Get(), buf, 3, 0), 3);  // reads part of what waits
  // Six bytes came and three were read, so three still wait and FD_READ is due again without new
  // data arriving.
  r.ReadDone();
  EXPECT_EQ(Await(1), (std::vector<Report>{{FD_READ, 0}}));
  ASSERT_EQ(::recv(conn.Get(), buf, sizeof(buf), 0), 3);
  r.ReadDone();
  EXPECT_EQ(Await(0), (std::vector<Report>{}));

  // Nothing more is written until a send is refused.
  ASSERT_EQ(::send(peer.Get(), "g", 1, 0), 1);
  EXPECT_EQ(Await(1), (std::vector<Report>{{FD_READ, 0}}));
  r.Stop();
}

TEST_F(ReadinessTest, DataBeforeCloseAndCloseOnce) {
  uint16_t port;
  UniqueFd listener = Listener(port);
  UniqueFd peer = Client(port);
  UniqueFd conn = AcceptOne(listener.Get());
  SocketReadiness r;
  ASSERT_TRUE(r.Select(conn.Get(), &target_, kMsg, FD_READ | FD_WRITE | FD_CLOSE));
  EXPECT_EQ(Await(1), (std::vector<Report>{{FD_WRITE, 0}}));
  ASSERT_EQ(::send(peer.Get(), "bye", 3, 0), 3);
  peer.Reset();
  EXPECT_EQ(Await(2), (std::vector<Report>{{FD_READ, 0}, {FD_CLOSE, 0}}));
  char buf[8];
  ASSERT_EQ(::recv(conn.Get(), buf, sizeof(buf), 0), 3);
  // The socket now stands at end of stream, which epoll keeps calling readable, yet neither a
  // further FD_READ nor a second FD_CLOSE may follow.
  r.ReadDone();
  EXPECT_EQ(Await(0), (std::vector<Report>{}));
}

TEST_F(ReadinessTest, ResetReportsCloseWithItsError) {
  uint16_t port;
  UniqueFd listener = Listener(port);
  UniqueFd peer = Client(port);
  UniqueFd conn = AcceptOne(listener.Get());
  SocketReadiness r;
  ASSERT_TRUE(r.Select(conn.Get(), &target_, kMsg, FD_READ | FD_WRITE | FD_CLOSE));
  EXPECT_EQ(Await(1), (std::vector<Report>{{FD_WRITE, 0}}));
  // Linger on with a time of 0 makes the close send a reset instead of an orderly end.
  linger lg{1, 0};
  ::setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  peer.Reset();
  // A read report may precede the close, so two are awaited but only the last one and the number
  // of closes are checked. If the close comes alone, this waits out the full five seconds.
  std::vector<Report> got = Await(2);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), (Report{FD_CLOSE, static_cast<uint32_t>(ECONNRESET)}));
  EXPECT_EQ(
      std::count_if(got.begin(), got.end(), [](const Report& x) { return x.event == FD_CLOSE; }),
      1);
}

TEST_F(ReadinessTest, AcceptReportedAgainAfterEachAccept) {
  uint16_t port;
  UniqueFd listener = Listener(port);
  SocketReadiness r;
  ASSERT_TRUE(r.Select(listener.Get(), &target_, kMsg, FD_ACCEPT));
  EXPECT_EQ(Await(0), (std::vector<Report>{}));
  UniqueFd c1 = Client(port);
  UniqueFd c2 = Client(port);
  EXPECT_EQ(Await(1), (std::vector<Report>{{FD_ACCEPT, 0}}));
  for (int i = 0; i < 2; ++i) {
    UniqueFd a(::accept4(listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    ASSERT_TRUE(a.Valid());
    // A successful accept brings a new report even when the queue is empty: after the second
    // accept no client is left, yet FD_ACCEPT is still expected. Only AcceptDone(false), after a
    // refused accept, leaves it quiet until the next client.
    r.AcceptDone(true);
    EXPECT_EQ(Await(1), (std::vector<Report>{{FD_ACCEPT, 0}})) << "after accept " << i;
  }
  EXPECT_LT(::accept4(listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC), 0);
  r.AcceptDone(false);
  EXPECT_EQ(Await(0), (std::vector<Report>{}));
  UniqueFd c3 = Client(port);
  EXPECT_EQ(Await(1), (std::vector<Report>{{FD_ACCEPT, 0}}));
}

// Fills the socket's send buffer until the network refuses.
size_t FillUntilRefused(int fd) {
  std::string chunk(65536, 'x');
  size_t total = 0;
  for (;;) {
    // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that would
    // end the process. A partial send is counted and the loop goes on.
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n < 0) {
      EXPECT_EQ(errno, EAGAIN);
      return total;
    }
    total += static_cast<size_t>(n);
  }
}

// total must match the bytes under way: if it is larger, recv blocks waiting for data that never
// comes.
void DrainBlocking(int fd, size_t total) {
  std::vector<char> buf(65536);
  while (total > 0) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total -= static_cast<size_t>(n);
  }
}

TEST_F(ReadinessTest, WriteAgainOnlyAfterARefusedSend) {
  uint16_t port;
  UniqueFd listener = Listener(port);
  UniqueFd peer = Client(port);
  UniqueFd conn = AcceptOne(listener.Get());
  // A small send buffer on this side brings the refusal sooner.
  int small = 4096;
  ::setsockopt(conn.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  SocketReadiness r;
  ASSERT_TRUE(r.Select(conn.Get(), &target_, kMsg, FD_READ | FD_WRITE | FD_CLOSE));
  EXPECT_EQ(Await(1), (std::vector<Report>{{FD_WRITE, 0}}));
  // A send that goes out whole re-enables nothing.
  ASSERT_EQ(::send(conn.Get(), "x", 1, 0), 1);
  EXPECT_EQ(Await(0), (std::vector<Report>{}));
  // The extra 1 is the single byte sent above, which the peer must drain too.
  size_t sent = FillUntilRefused(conn.Get()) + 1;
  r.SendRefused();
  std::vector<Report> early = Await(0);
  if (!early.empty()) {
    // The peer's receive window grew after the refusal (loopback tuning on
    // a busy machine): the network takes data again, so the report is due.
    EXPECT_EQ(early, (std::vector<Report>{{FD_WRITE, 0}}));
    // Shows that the early report was true. It has used up the refusal, so draining the peer would
    // bring no second one.
    EXPECT_EQ(::send(conn.Get(), "x", 1, MSG_DONTWAIT), 1);
    return;
  }
  DrainBlocking(peer.Get(), sent);
  EXPECT_EQ(Await(1), (std::vector<Report>{{FD_WRITE, 0}}));
}

TEST_F(ReadinessTest, RefusedSendOnAnotherThreadStillGetsItsWrite) {
  uint16_t port;
  UniqueFd listener = Listener(port);
  UniqueFd peer = Client(port);
  UniqueFd conn = AcceptOne(listener.Get());
  SocketReadiness r;
  ASSERT_TRUE(r.Select(conn.Get(), &target_, kMsg, FD_READ | FD_WRITE | FD_CLOSE));
  EXPECT_EQ(Await(1), (std::vector<Report>{{FD_WRITE, 0}}));
  size_t sent = FillUntilRefused(conn.Get());
  // The space comes back (and its edge is harvested) before the owner, on
  // another thread, gets to say that its send was refused.
  DrainBlocking(peer.Get(), sent);
  EXPECT_EQ(Await(0), (std::vector<Report>{}));
  // The buffer is already free, so no new edge will come; the report has to follow from the space
  // noticed before this call.
  std::thread t([&] { r.SendRefused(); });
  t.join();
  EXPECT_EQ(Await(1), (std::vector<Report>{{FD_WRITE, 0}}));
}

TEST_F(ReadinessTest, ConnectReportsItsResult) {
  uint16_t port;
  UniqueFd listener = Listener(port);
  {
    UniqueFd c = NewTcp();
    SocketReadiness r;
    ASSERT_TRUE(r.Select(c.Get(), &target_, kMsg, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE));
    // Linux polls an unconnected TCP socket as writable and hung up, and neither may leak out as
    // FD_WRITE or FD_CLOSE.
    EXPECT_EQ(Await(0), (std::vector<Report>{})) << "nothing before connect";
    sockaddr_in a = Loopback(port);
    int rc = ::connect(c.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
    // The order matters: the connect result must come before the first FD_WRITE.
    EXPECT_EQ(Await(2), (std::vector<Report>{{FD_CONNECT, 0}, {FD_WRITE, 0}}));
  }
  listener.Reset();  // nothing listens on the port any more
  UniqueFd c = NewTcp();
  SocketReadiness r;
  ASSERT_TRUE(r.Select(c.Get(), &target_, kMsg, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE));
  sockaddr_in a = Loopback(port);
  int rc = ::connect(c.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ASSERT_TRUE(rc < 0 && (errno == EINPROGRESS || errno == ECONNREFUSED));
  // A connect refused on the spot has already given its caller the error, so only a pending one is
  // checked for a report.
  if (errno == EINPROGRESS) {
    EXPECT_EQ(Await(1), (std::vector<Report>{{FD_CONNECT, static_cast<uint32_t>(ECONNREFUSED)}}));
  }
}

TEST_F(ReadinessTest, DatagramsSharingAnEdgeAreEachReported) {
  UniqueFd a(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  UniqueFd b(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = Loopback(0);
  ASSERT_EQ(::bind(a.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(a.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
  SocketReadiness r;
  // FD_ACCEPT and FD_CONNECT are asked for as well, but a datagram socket must report only
  // FD_WRITE here.
  ASSERT_TRUE(
      r.Select(a.Get(), &target_, kMsg, FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE));
  EXPECT_EQ(Await(1), (std::vector<Report>{{FD_WRITE, 0}}));
  for (const char* d : {"one", "two"})
    ASSERT_EQ(::sendto(b.Get(), d, 3, 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 3);
  EXPECT_EQ(Await(1), (std::vector<Report>{{FD_READ, 0}}));
  char buf[8];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::recv(a.Get(), buf, sizeof(buf), 0), 3);
    r.ReadDone();
    // The first recv takes "one" and leaves "two" queued, so ReadDone must bring another FD_READ
    // although no new edge came; after the second the queue is empty.
    EXPECT_EQ(Await(i == 0 ? 1 : 0),
              (i == 0 ? std::vector<Report>{{FD_READ, 0}} : std::vector<Report>{}));
  }
}

}  // namespace
}  // namespace zor
