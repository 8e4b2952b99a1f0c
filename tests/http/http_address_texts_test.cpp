// The addresses a connection reports (PeerAddr, PeerPort, LocalAddr,
// LocalPort) on a real loopback connection, IPv4 and IPv6, with MultiThreaded
// off and on: the texts noted when the connection opened are the client's
// and the listener's, and they are still reported while the connection
// closes, after its socket has stopped knowing them. And which clients each
// listen address takes in, on each transport.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <tuple>

#include "tests/http/support/http_test_server.h"
#include "zor/http/http_server.h"
#include "zor/platform/fd.h"

namespace zor::test {
namespace {

std::string Texts(TZorConnection& c) {
  return c.PeerAddr() + " " + c.PeerPort() + " " + c.LocalAddr() + " " + c.LocalPort();
}

// The loopback address of `family` at `port`; answers its length.
socklen_t LoopbackAddress(int family, int port, sockaddr_storage& ss) {
  ss = {};
  if (family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    sa->sin6_addr = in6addr_loopback;
    return sizeof(*sa);
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(static_cast<uint16_t>(port));
  sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sizeof(*sa);
}

// A blocking client of family on the loopback address; answers its port.
UniqueFd ConnectLoopback(int family, int port, int& own_port) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_storage ss{};
  const socklen_t len = LoopbackAddress(family, port, ss);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return UniqueFd();
  sockaddr_storage own{};
  socklen_t own_len = sizeof(own);
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&own), &own_len);
  own_port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&own)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&own)->sin_port);
  return fd;
}

class HttpAddressTextsTest : public ::testing::TestWithParam<std::tuple<int, bool>> {
 protected:
  int Family() const { return std::get<0>(GetParam()); }
  HttpTestEnv env;
  TestServer server{env, std::get<1>(GetParam())};
};

INSTANTIATE_TEST_SUITE_P(Families, HttpAddressTextsTest,
                         ::testing::Combine(::testing::Values(AF_INET, AF_INET6),
                                            ::testing::Values(false, true)),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param) == AF_INET6 ? "IPv6" : "IPv4") +
                                  (std::get<1>(p.param) ? "MultiThreaded" : "MainLoop");
                         });

TEST_P(HttpAddressTextsTest, NotedAtConnectAndKeptThroughTheClose) {
  const std::string loopback = Family() == AF_INET6 ? "::1" : "127.0.0.1";
  server.Server().ServerAddr = loopback;
  server.on_data = [this](TZorHttpServer& c) {
    if (c.Request().Complete) server.seen.Add("data " + Texts(c));
  };
  server.Server().OnClientDisconnect() = [this](TZorConnection* c) {
    server.seen.Add("gone " + Texts(*c));
  };
  const int port = server.Start();
  ASSERT_GT(port, 0);
  EXPECT_EQ(server.Server().LocalAddr(), loopback) << "the listener's own address";

  int client_port = 0;
  UniqueFd client = ConnectLoopback(Family(), port, client_port);
  ASSERT_TRUE(client.Valid());
  const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(client.Get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(PumpUntil(env.Loop(), [&] { return server.seen.Count("data ") == 1; }));
  client.Reset();
  ASSERT_TRUE(PumpUntil(env.Loop(), [&] { return server.seen.Count("gone ") == 1; }));

  const std::string expected =
      loopback + " " + std::to_string(client_port) + " " + loopback + " " + std::to_string(port);
  const auto seen = server.seen.Copy();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "data " + expected);
  EXPECT_EQ(seen[1], "gone " + expected);
}

// Whether this machine has an IPv6 loopback to listen on.
bool HaveIPv6Loopback() {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  return ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
}

// Binds a socket, without listening, to the loopback address of `family` at
// `port`, so that nothing else can listen there while it is held: a connect
// to it is then refused. Invalid when another socket has that address.
UniqueFd HoldLoopbackPort(int family, int port) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_storage ss{};
  const socklen_t len = LoopbackAddress(family, port, ss);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return UniqueFd();
  return fd;
}

class HttpListenAddressTest : public ::testing::TestWithParam<Transport> {};

INSTANTIATE_TEST_SUITE_P(Transports, HttpListenAddressTest,
                         ::testing::Values(Transport::kMainLoop, Transport::kMultiThreaded,
                                           Transport::kBlocking),
                         [](const auto& p) { return TransportName(p.param); });

// Each listen address takes in the clients of its families only, and the
// listener reports the address it is bound to: "::" is dual-stack (IPv4
// clients arrive IPv4-mapped), "::1" is IPv6 loopback only.
TEST_P(HttpListenAddressTest, EachAddressServesItsFamilies) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  const struct {
    const char* addr;
    const char* local;
    bool ipv4;
    bool ipv6;
    const char* ipv4_peer;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0", true, false, "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1", true, false, "127.0.0.1"},
      {"::1", "::1", false, true, ""},
      {"::", "::", true, true, "::ffff:127.0.0.1"},
  };
  HttpTestEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    TestServer server{env, GetParam() == Transport::kMultiThreaded};
    if (GetParam() == Transport::kBlocking) server.Server().SetBlocking(true);
    server.Server().ServerAddr = c.addr;
    server.on_data = [&server](TZorHttpServer& conn) {
      if (!conn.Request().Complete) return;
      server.seen.Add("data " + conn.PeerAddr());
      conn.Write("ok");
    };
    const int port = server.Start();
    ASSERT_GT(port, 0);
    EXPECT_EQ(server.Server().LocalAddr(), c.local);

    for (int family : {AF_INET, AF_INET6}) {
      const bool served = family == AF_INET ? c.ipv4 : c.ipv6;
      // The port was free for the listener's family only: another program
      // may listen on the other family's loopback at the same number, and a
      // connect would then reach it. Holding that address makes the refusal
      // certain; when it is taken already, the refusal cannot be told.
      UniqueFd hold;
      if (!served && !(hold = HoldLoopbackPort(family, port))) continue;
      int client_port = 0;
      UniqueFd client = ConnectLoopback(family, port, client_port);
      ASSERT_EQ(client.Valid(), served) << (family == AF_INET ? "IPv4" : "IPv6") << " client";
      if (!served) continue;
      const size_t before = server.seen.Count("data ");
      const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
      ASSERT_EQ(::send(client.Get(), request.data(), request.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(request.size()));
      ASSERT_TRUE(PumpUntil(env.Loop(), [&] { return server.seen.Count("data ") == before + 1; }));
      EXPECT_EQ(server.seen.Copy().back(),
                std::string("data ") + (family == AF_INET ? c.ipv4_peer : "::1"));
    }
  }
}

}  // namespace
}  // namespace zor::test
