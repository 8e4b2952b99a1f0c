// The fault seam does what the kernel would: only the armed call changes, a
// short or refused send is followed by the writability edge the kernel gives
// once the network takes data, an aborted accept takes the connection away,
// and a failed close still frees the descriptor.
#include "zor/platform/sys_calls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <string>

#include "zor/platform/fd.h"

namespace zor::sys {
namespace {

// Two connected non-blocking stream sockets; both members stay unset when socketpair fails.
struct Pair {
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
      a.Reset(fds[0]);
      b.Reset(fds[1]);
    }
  }
  UniqueFd a, b;
};

class SysCallsTest : public ::testing::Test {
 protected:
  // The armed fault outlives the fixture object, so it is dropped here even when an ASSERT ends a
  // test early.
  ~SysCallsTest() override { Disarm(); }
};

TEST_F(SysCallsTest, OnlyTheNthCallOfTheArmedKindFails) {
  Pair p;
  ASSERT_TRUE(p.a.Valid());
  char buf[8];
  // Counting starts at the Arm: the second Recv from here fails, and the Send in between is of
  // another kind and passes.
  Arm({Call::kRecv, 2, ECONNRESET});
  ASSERT_EQ(Send(p.a.Get(), "abcdef", 6, 0), 6);
  EXPECT_EQ(Recv(p.b.Get(), buf, 2, 0), 2);
  EXPECT_EQ(Recv(p.b.Get(), buf, 2, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(Recv(p.b.Get(), buf, 4, 0), 4) << "nothing was taken by the failed call";
  EXPECT_EQ(std::string(buf, 4), "cdef");
  // The failed call counts too: "ab", the failure, then "cdef" make three.
  EXPECT_EQ(Calls(Call::kRecv), 3u);
  EXPECT_EQ(Calls(Call::kSend), 1u);
  EXPECT_TRUE(Disarm());
  Arm({Call::kRecv, 5, EINTR});
  EXPECT_FALSE(Disarm()) << "never reached";
}

TEST_F(SysCallsTest, AShortOrRefusedSendIsFollowedByAWritabilityEdge) {
  // Error 0 arms a short send instead of a failing one: of 8 bytes, 4 go out.
  for (int error : {0, EAGAIN}) {
    SCOPED_TRACE(error);
    Pair p;
    UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLET;
    ASSERT_EQ(::epoll_ctl(ep.Get(), EPOLL_CTL_ADD, p.a.Get(), &ev), 0);
    epoll_event got{};
    ASSERT_EQ(::epoll_wait(ep.Get(), &got, 1, 0), 1);  // the first edge
    // Edge-triggered: the first wait used up the edge from adding the socket, so an event seen
    // after the send must be a new one.
    ASSERT_EQ(::epoll_wait(ep.Get(), &got, 1, 0), 0);
    Arm({Call::kSend, 1, error});
    const ssize_t r = Send(p.a.Get(), "abcdefgh", 8, 0);
    EXPECT_TRUE(Disarm());
    if (error == 0) {
      EXPECT_EQ(r, 4);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(errno, EAGAIN);
    }
    // Nobody reads from the other end, so no real progress would raise this edge; without it a
    // caller waiting for EPOLLOUT after a short send would hang.
    EXPECT_EQ(::epoll_wait(ep.Get(), &got, 1, 100), 1);
  }
}

TEST_F(SysCallsTest, AShortSendMsgSendsTheFirstBytesOfItsParts) {
  Pair p;
  char head[] = "head:", body[] = "the body";
  iovec parts[2] = {{head, 5}, {body, 8}};
  msghdr m{};
  m.msg_iov = parts;
  m.msg_iovlen = 2;
  Arm({Call::kSendMsg, 1, 0});
  // Half of the 13 bytes, rounded down, is 6: all five of "head:" and one byte of the second part.
  EXPECT_EQ(SendMsg(p.a.Get(), &m, 0), 6);
  Disarm();
  char buf[32];
  ASSERT_EQ(::recv(p.b.Get(), buf, sizeof buf, 0), 6);
  EXPECT_EQ(std::string(buf, 6), "head:t");
}

TEST_F(SysCallsTest, AnAbortedAcceptTakesTheConnectionAwayAnEmfileLeavesIt) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener.Get(), 4), 0);
  // The bind left the port at zero for the system to choose; this reads the chosen one back for
  // the connect below.
  ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  Arm({Call::kAccept, 1, EMFILE});
  EXPECT_EQ(Accept(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC), -1);
  EXPECT_EQ(errno, EMFILE);
  // EMFILE left the connection queued, so this accept has one to take away. The unarmed accept
  // after it then finds the queue empty, and as the listener is non-blocking it returns EAGAIN
  // instead of hanging.
  Arm({Call::kAccept, 1, ECONNABORTED});
  EXPECT_EQ(Accept(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC), -1);
  EXPECT_EQ(errno, ECONNABORTED);
  Disarm();
  EXPECT_EQ(Accept(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC), -1);
  EXPECT_EQ(errno, EAGAIN) << "the aborted connection is no longer queued";
}

TEST_F(SysCallsTest, AFailedCloseStillFreesTheDescriptor) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Arm({Call::kClose, 1, EINTR});
  EXPECT_EQ(Close(fd), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_TRUE(Disarm());
  // Asks the kernel directly whether the number is free. A caller that retried the close after
  // EINTR could hit a descriptor another thread had just been given.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(SysCallsTest, AnUncountedThreadIsNeitherCountedNorFailed) {
  Pair p;
  Arm({Call::kSend, 1, EPIPE});
  {
    UncountedScope own;
    EXPECT_EQ(Send(p.a.Get(), "x", 1, 0), 1);
  }
  EXPECT_EQ(Calls(Call::kSend), 0u);
  // The send inside the scope did not use up the fault, so this one is call number 1 and gets
  // EPIPE.
  EXPECT_EQ(Send(p.a.Get(), "x", 1, 0), -1);
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace zor::sys
