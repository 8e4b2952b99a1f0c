/*
 * Runs TZorSocket over real loopback TCP connections. The fixture keeps a listener on a free port,
 * and its Accept pairs a plain client descriptor with an accepted server socket, so a test can
 * drive one end by system calls and check the other through the class. Results come as a return
 * value plus GetLastErrorText, which tells a quiet connection from a broken one. The cases outside
 * the fixture build their own sockets to cover failing Listen and Connect calls, a full exchange
 * and the options Connect sets.
 */
#include "zor/sockets/blocking_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "sockets/support/loopback_client.h"
#include "zor/conn/timeouts.h"
#include "zor/platform/fd.h"

namespace zor {
namespace {

// Connected to 127.0.0.1:port; the test fails when it cannot connect.
UniqueFd ConnectClient(const std::string& port) {
  UniqueFd fd = test::ConnectLoopback(port);
  EXPECT_TRUE(fd.Valid());
  return fd;
}

using test::ReadExactly;

class BlockingSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port "0" lets the system choose a free port, so test runs do not collide; the chosen one is
    // kept in port_.
    ASSERT_TRUE(listener_.Listen("127.0.0.1", "0", nullptr)) << listener_.GetLastErrorText();
    port_ = listener_.GetLocalPort();
  }
  // Connects a client and accepts it into `server_`.
  void Accept() {
    client_ = ConnectClient(port_);
    // Waits for the connection to be queued, because AcceptSocket gives null when none is there.
    ASSERT_EQ(1, listener_.CanRead(5000));
    server_ = listener_.AcceptSocket();
    ASSERT_NE(server_, nullptr) << listener_.GetLastErrorText();
    ASSERT_TRUE(server_->StartAccepted()) << server_->GetLastErrorText();
  }

  TZorSocket listener_;
  std::string port_;
  UniqueFd client_;
  std::unique_ptr<TZorSocket> server_;
};

TEST_F(BlockingSocketTest, ListenReportsAddressAndNoError) {
  EXPECT_EQ("127.0.0.1", listener_.GetLocalAddr());
  EXPECT_NE("0", port_);
  EXPECT_EQ("", listener_.GetLastErrorText());
  // A listener has no peer, which gives an empty address.
  EXPECT_EQ("", listener_.GetPeerAddr());
}

TEST_F(BlockingSocketTest, AcceptWithNothingWaiting) {
  // CanRead answers 0 when the time runs out and 1 when there is something to take.
  EXPECT_EQ(0, listener_.CanRead(20));
  EXPECT_EQ(nullptr, listener_.AcceptSocket());
  EXPECT_EQ("#-1: No socket waiting", listener_.GetLastErrorText());
}

TEST_F(BlockingSocketTest, AcceptedSocketKnowsBothEnds) {
  Accept();
  EXPECT_EQ("127.0.0.1", server_->GetPeerAddr());
  // An accepted socket shares the listener's port; only the peer's port tells connections apart.
  EXPECT_EQ(port_, server_->GetLocalPort());
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(client_.Get(), reinterpret_cast<sockaddr*>(&local), &len);
  EXPECT_EQ(std::to_string(ntohs(local.sin_port)), server_->GetPeerPort());
}

TEST_F(BlockingSocketTest, ReceiveTakesWhatWaitsAndTimesOutEmpty) {
  Accept();
  std::string bytes;
  // A timeout is a success with no bytes; false is kept for a closed or failed connection.
  EXPECT_TRUE(server_->ReceiveBytes(bytes, 20));
  EXPECT_EQ("", bytes);
  ASSERT_EQ(5, ::send(client_.Get(), "hello", 5, 0));
  ASSERT_EQ(1, server_->CanRead(5000));
  EXPECT_TRUE(server_->ReceiveBytes(bytes, 20));
  EXPECT_EQ("hello", bytes);
}

TEST_F(BlockingSocketTest, ReceiveWaitingTakesWhatWaitsAndLeavesThePeersCloseToReceiveBytes) {
  Accept();
  // Filled beforehand to show that the call empties the string even when nothing waits.
  std::string bytes = "stale";
  EXPECT_TRUE(server_->ReceiveWaiting(bytes));
  EXPECT_EQ("", bytes);
  EXPECT_EQ("", server_->GetLastErrorText());
  ASSERT_EQ(5, ::send(client_.Get(), "hello", 5, 0));
  ASSERT_EQ(1, server_->CanRead(5000));
  EXPECT_TRUE(server_->ReceiveWaiting(bytes));
  EXPECT_EQ("hello", bytes);
  // A closed peer looks like a quiet one here; ReceiveBytes tells them apart.
  client_.Reset();
  // The peer's close makes the socket readable although no bytes follow, so CanRead answers 1
  // here.
  ASSERT_EQ(1, server_->CanRead(5000));
  EXPECT_TRUE(server_->ReceiveWaiting(bytes));
  EXPECT_EQ("", bytes);
  EXPECT_FALSE(server_->ReceiveBytes(bytes, 0));
  EXPECT_EQ("#-1: Connection error", server_->GetLastErrorText());
  server_->Close();
  // Unlike a close by the peer, a close of this end does make ReceiveWaiting fail, as there is no
  // socket left to look at.
  EXPECT_FALSE(server_->ReceiveWaiting(bytes));
  EXPECT_EQ("#-1: Connection error", server_->GetLastErrorText());
}

TEST_F(BlockingSocketTest, ReceiveWaitingLeavesAResetConnectionToReceiveBytes) {
  // A peer that aborts: the first look answers empty without an error, the
  // full receive after the wait reports the failure.
  Accept();
  // Lingering for zero seconds makes the close send a reset instead of an orderly end.
  linger abort{1, 0};
  ASSERT_EQ(0, ::setsockopt(client_.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort));
  client_.Reset();
  ASSERT_EQ(1, server_->CanRead(5000));
  std::string bytes = "stale";
  EXPECT_TRUE(server_->ReceiveWaiting(bytes));
  EXPECT_EQ("", bytes);
  EXPECT_EQ("", server_->GetLastErrorText());
  EXPECT_FALSE(server_->ReceiveBytes(bytes, 0));
  EXPECT_NE("", server_->GetLastErrorText());
}

TEST_F(BlockingSocketTest, ReceiveIsCutToMaxReadSize) {
  Accept();
  int saved = SocketMaxReadSize;
  SocketMaxReadSize = 3;
  ASSERT_EQ(5, ::send(client_.Get(), "hello", 5, 0));
  ASSERT_EQ(1, server_->CanRead(5000));
  std::string bytes;
  EXPECT_TRUE(server_->ReceiveBytes(bytes, 20));
  // Five bytes wait, but one receive takes at most SocketMaxReadSize, here 3.
  EXPECT_EQ("hel", bytes);
  // The limit is a global, so the old value is put back for the tests that follow.
  SocketMaxReadSize = saved;
}

TEST_F(BlockingSocketTest, PeerClosedIsConnectionError) {
  Accept();
  client_.Reset();
  std::string bytes;
  // The close ends the wait with a failure, where a mere timeout would return true.
  EXPECT_FALSE(server_->ReceiveBytes(bytes, 1000));
  EXPECT_EQ("#-1: Connection error", server_->GetLastErrorText());
  EXPECT_EQ("", bytes);
}

TEST_F(BlockingSocketTest, SendStartsAtOneBasedPosition) {
  Accept();
  // Position 3 is the first "l": "he" is skipped and three bytes go out.
  EXPECT_EQ(3, server_->SendBytes("hello", 3, 20));
  EXPECT_EQ("llo", ReadExactly(client_.Get(), 3));
  // Position 6 is one past the five bytes, so there is nothing to send: 0, not the -1 of a
  // failure.
  EXPECT_EQ(0, server_->SendBytes("hello", 6, 20));
}

TEST_F(BlockingSocketTest, SendToFullPeerGivesNothingNotFailure) {
  Accept();
  std::string big(1 << 20, 'x');
  // Stays on the first unsent byte: a send of n bytes moves it on by n.
  int64_t pos = 1;
  int sent;
  // The client never reads: sends go out until the network refuses more.
  while ((sent = server_->SendBytes(big, pos, 20)) > 0) pos += sent;
  // A send that can place nothing within its 20 ms gives 0 and leaves the connection open, so the
  // caller may try the same position again later.
  EXPECT_EQ(0, sent) << server_->GetLastErrorText();
  EXPECT_TRUE(server_->IsOpen());
}

TEST_F(BlockingSocketTest, SendAfterPeerResetFails) {
  Accept();
  linger lg{1, 0};  // reset on close
  ::setsockopt(client_.Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  client_.Reset();
  std::string bytes;
  int result = 0;
  // The first sends may still succeed before the reset is noticed, so it repeats until one fails,
  // at most 100 times.
  for (int i = 0; i < 100 && result >= 0; ++i) result = server_->SendBytes("data", 1, 20);
  EXPECT_EQ(-1, result);
  EXPECT_NE("", server_->GetLastErrorText());
}

TEST_F(BlockingSocketTest, CloseTellsWhetherThereWasASocket) {
  Accept();
  EXPECT_TRUE(server_->Close());
  EXPECT_FALSE(server_->Close());
  EXPECT_EQ("", server_->GetLocalAddr());
}

TEST(BlockingSocket, ListenOnUsedPortFails) {
  TZorSocket first, second;
  ASSERT_TRUE(first.Listen("127.0.0.1", "0", nullptr));
  EXPECT_FALSE(second.Listen("127.0.0.1", first.GetLocalPort(), nullptr));
  // The text carries the Winsock number for an address in use, not the errno value of the
  // platform.
  EXPECT_EQ("#10048: Address or Port already in use", second.GetLastErrorText());
}

TEST(BlockingSocket, ConnectToClosedPortIsRefused) {
  std::string port;
  {
    // Listens only to learn a free port number; the end of the block destroys it, leaving a port
    // on which nobody listens.
    TZorSocket probe;
    ASSERT_TRUE(probe.Listen("127.0.0.1", "0", nullptr));
    port = probe.GetLocalPort();
  }
  TZorSocket client;
  EXPECT_FALSE(client.Connect("127.0.0.1", port, nullptr));
  EXPECT_EQ("#10061: Connection refused", client.GetLastErrorText());
  EXPECT_FALSE(client.IsOpen());
}

TEST(BlockingSocket, ConnectAndExchange) {
  TZorSocket listener;
  ASSERT_TRUE(listener.Listen("", "0", nullptr));
  EXPECT_EQ("0.0.0.0", listener.GetLocalAddr());
  TZorSocket client;
  // The kernel completes the handshake for a listening port before any accept, so one thread can
  // play both ends.
  ASSERT_TRUE(client.Connect("127.0.0.1", listener.GetLocalPort(), nullptr))
      << client.GetLastErrorText();
  ASSERT_EQ(1, listener.CanRead(5000));
  auto server = listener.AcceptSocket();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->StartAccepted());
  EXPECT_EQ(4, client.SendBytes("ping", 1, 20));
  ASSERT_EQ(1, server->CanRead(5000));
  std::string bytes;
  EXPECT_TRUE(server->ReceiveBytes(bytes, 20));
  EXPECT_EQ("ping", bytes);
  EXPECT_EQ(client.GetLocalPort(), server->GetPeerPort());
}

TEST(BlockingSocket, ConnectAppliesTheSocketTimeoutsAndOptions) {
  TZorSocket listener;
  ASSERT_TRUE(listener.Listen("127.0.0.1", "0", nullptr));
  TZorTimeoutsOfAPI timeouts;
  // Given in whole seconds: 3 arrives in the socket option as tv_sec 3.
  timeouts.ReceiveTimeout = 3;
  timeouts.SendTimeout = 0;  // not set
  TZorSocket client;
  ASSERT_TRUE(client.Connect("127.0.0.1", listener.GetLocalPort(), &timeouts));
  timeval tv{};
  socklen_t len = sizeof tv;
  ASSERT_EQ(0, ::getsockopt(client.Handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len));
  EXPECT_EQ(3, tv.tv_sec);
  ASSERT_EQ(0, ::getsockopt(client.Handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len));
  // Zero in the option means that sends have no time limit, which is what an unset timeout leaves.
  EXPECT_EQ(0, tv.tv_sec);
  int on = 0;
  // getsockopt overwrites the length with the size it wrote, so it is set again for the smaller
  // int.
  len = sizeof on;
  // Neither this option nor keep-alive was asked for above: Connect turns both on by itself.
  ASSERT_EQ(0, ::getsockopt(client.Handle(), IPPROTO_TCP, TCP_NODELAY, &on, &len));
  EXPECT_NE(0, on);
  ASSERT_EQ(0, ::getsockopt(client.Handle(), SOL_SOCKET, SO_KEEPALIVE, &on, &len));
  EXPECT_NE(0, on);
}

}  // namespace
}  // namespace zor
