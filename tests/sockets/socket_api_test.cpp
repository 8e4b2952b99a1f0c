/*
 * Checks the WinSock-style layer over the platform's sockets: loading, error codes and texts,
 * address parsing and host lookup. Most lookup tests call LoadWinSock first, then let
 * WSocket_SetVarSin fill a TZorSockAddrIn6 and read it back through SockAddrPort, SockAddrLen and
 * SockAddrToText. The load state and the name-info flags are shared by the whole process, so a
 * test that changes them has to leave them as a load does. WSocket_SetVarSin reports failure by
 * its return code, WSocketResolveHost by an exception.
 */
#include "zor/sockets/socket_api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace zor {
namespace {

// A host name the resolver refuses before asking any name server (a label
// longer than 63 bytes), so no test query leaves the machine.
const std::string kUnresolvable = std::string(64, 'a') + ".x";

// Restores the name-info flags a load leaves, after a test of the IPv4 path.
class Ipv4OnlyPath : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadWinSock();
    // Must come after the load, since a load sets these flags itself and would undo the override.
    SetNameInfoFlagsForTest(false, false);
  }
  void TearDown() override { SetNameInfoFlagsForTest(true, false); }
};

TEST(LoadWinSock, StartsOnceForAllThreads) {
  // Unloading first makes the threads race for a real start, even if an earlier test has already
  // loaded.
  UnloadWinSock();
  // The count runs on across unloads, so the test compares it with this value and not with 1.
  int before = WinSockStartCount();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([] {
      LoadWinSock();
      LoadWinSock();
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(WinSockLoaded());
  // Eight calls from four threads add one start; the further call below adds none.
  EXPECT_EQ(WinSockStartCount(), before + 1);
  LoadWinSock();
  EXPECT_EQ(WinSockStartCount(), before + 1);
  EXPECT_TRUE(UseNameInfo(AF_INET));
}

TEST(WinSockErrorText, Table) {
  // Covers both codes that mean no error (0 and 10000), gaps inside the range (10001, 10072), the
  // first code past its end (11005) and a raw errno: 22 is refused although 10022 has a text.
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "No Error"},
      {10000, "No Error"},
      {10004, "Interrupted system call"},
      {10022, "Invalid argument"},
      {10035, "Operation would block"},
      {10048, "Address or Port already in use"},
      {10053, "Connection aborted"},
      {10054, "Connection reset by peer"},
      {10058, "Can't send after socket shutdown"},
      {10059, "Too many references: can't splice"},
      {10061, "Connection refused"},
      {10071, "Too many levels of remote in path"},
      {10091, "Network sub-system is unusable"},
      {10092, "WinSock DLL cannot support this application"},
      {10093, "WinSock not initialized"},
      {11001, "Host not found"},
      {11004, "No Data"},
      {10001, "Not a WinSock error"},
      {10072, "Not a WinSock error"},
      {11005, "Not a WinSock error"},
      {-1, "Not a WinSock error"},
      {22, "Not a WinSock error"},
  };
  for (const auto& c : cases) EXPECT_EQ(WinSockErrorText(c.code), c.text) << "code " << c.code;
}

TEST(WinSockErrorFromErrno, MapsThePlatformCodes) {
  // EAGAIN and EWOULDBLOCK may be one value or two depending on the platform, so both have a row
  // and both must give 10035.
  const struct {
    int err;
    int code;
  } cases[] = {
      {0, 0},
      {EADDRINUSE, 10048},
      {ECONNREFUSED, 10061},
      {ECONNRESET, 10054},
      {EAGAIN, 10035},
      {EWOULDBLOCK, 10035},
      {EINPROGRESS, 10036},
      {ETIMEDOUT, 10060},
      {ECONNABORTED, 10053},
      {EADDRNOTAVAIL, 10049},
      {EINVAL, 10022},
      {EMFILE, 10024},
      {ENOTCONN, 10057},
      {EBADF, 10009},
      {ENOTSOCK, 10038},
  };
  for (const auto& c : cases) EXPECT_EQ(WinSockErrorFromErrno(c.err), c.code) << "errno " << c.err;
  EXPECT_EQ(WinSockErrorFromEai(EAI_NONAME), 11001);
  // WSAGetLastError translates the current errno, so no call that could change errno may stand
  // between these two lines.
  errno = EADDRINUSE;
  EXPECT_EQ(WSAGetLastError(), 10048);
}

TEST(IsIPv4Text, Table) {
  // Spaces around the address are accepted but a tab is not. Exactly four parts of 0 to 255 are
  // needed, and the twenty-digit part is too big for 64 bits, so a parser that lets the number
  // wrap could take it for a valid one.
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"10.0.0.1", true},
      {"  10.0.0.1  ", true},
      {"255.255.255.255", true},
      {"0.0.0.0", true},
      {"", false},
      {"   ", false},
      {".10.0.0.1", false},
      {"10.0.0", false},
      {"10.0.0.256", false},
      {"10..0.1", false},
      {"10.0.0.1.", false},
      {"10.0.0.1x", false},
      {"10.0.0.1 x", false},
      {"256.0.0.1", false},
      {"1.2.3.4.5", false},
      {"99999999999999999999.0.0.1", false},
      {"10.0.0.1\t", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIPv4Text(c.text), c.ok) << "'" << c.text << "'";
}

TEST(WSocket_SetVarSin, AnyAddressIsIPv4First) {
  LoadWinSock();
  TZorSockAddrIn6 sin;
  // Fills the record with junk so that any byte the call fails to clear shows up below.
  std::memset(&sin, 0xAB, sizeof(sin));
  ASSERT_EQ(WSocket_SetVarSin(sin, "0.0.0.0", "8000", true, SOCK_STREAM, IPPROTO_TCP, 0), 0);
  EXPECT_EQ(sin.sa.sa_family, AF_INET);
  EXPECT_EQ(SockAddrPort(sin), 8000);
  EXPECT_EQ(sin.in4.sin_addr.s_addr, 0u);
  EXPECT_EQ(SockAddrLen(sin), 16u);
  // Family, port and address take the first 8 bytes of an IPv4 record; the rest, up to the end of
  // the larger IPv6 record, must be zero.
  for (size_t i = 8; i < sizeof(sin); ++i) EXPECT_EQ(sin.bytes[i], 0) << "byte " << i;
  EXPECT_EQ(SockAddrToText(sin), "0.0.0.0");
}

TEST(WSocket_SetVarSin, LoopbackOfTheHintFamily) {
  LoadWinSock();
  TZorSockAddrIn6 sin;
  ASSERT_EQ(WSocket_SetVarSin(sin, "127.0.0.1", "80", true, SOCK_STREAM, IPPROTO_TCP, 0), 0);
  EXPECT_EQ(SockAddrToText(sin), "127.0.0.1");
  EXPECT_EQ(SockAddrPort(sin), 80);
  ASSERT_EQ(WSocket_SetVarSin(sin, "::1", "81", true, SOCK_STREAM, IPPROTO_TCP, AF_INET6), 0);
  EXPECT_EQ(sin.sa.sa_family, AF_INET6);
  EXPECT_EQ(SockAddrLen(sin), 28u);
  EXPECT_EQ(SockAddrToText(sin), "::1");
  EXPECT_EQ(SockAddrPort(sin), 81);
}

// As every caller asks (prefer IPv4, family 0): an IPv6 text gives the IPv6
// address, never the IPv4 address of the same kind.
TEST(WSocket_SetVarSin, ListenTextsKeepTheirFamily) {
  LoadWinSock();
  // Different spellings of one address come back in the shortest form: "::0" as "::" and
  // "0:0:0:0:0:0:0:1" as "::1".
  const struct {
    const char* addr;
    int family;
    const char* text;
  } cases[] = {
      {"0.0.0.0", AF_INET, "0.0.0.0"}, {"127.0.0.1", AF_INET, "127.0.0.1"},
      {"::", AF_INET6, "::"},          {"::0", AF_INET6, "::"},
      {"::1", AF_INET6, "::1"},        {"0:0:0:0:0:0:0:1", AF_INET6, "::1"},
  };
  for (const auto& c : cases) {
    TZorSockAddrIn6 sin;
    ASSERT_EQ(WSocket_SetVarSin(sin, c.addr, "8000", true, SOCK_STREAM, IPPROTO_TCP, 0), 0)
        << c.addr;
    EXPECT_EQ(sin.sa.sa_family, c.family) << c.addr;
    EXPECT_EQ(SockAddrToText(sin), c.text) << c.addr;
    EXPECT_EQ(SockAddrPort(sin), 8000) << c.addr;
  }
}

TEST(WSocket_SetVarSin, FailedLookupGivesCodeAndZeroRecord) {
  LoadWinSock();
  TZorSockAddrIn6 sin;
  // The address is a valid number, so it is the unknown service name that makes the lookup fail.
  int rc =
      WSocket_SetVarSin(sin, "10.0.0.1", "no-such-service-x", true, SOCK_STREAM, IPPROTO_TCP, 0);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(sin.sa.sa_family, 0);
  // A zero family has no length and no text, so a failed record can't pass for an address.
  EXPECT_EQ(SockAddrLen(sin), 0u);
  EXPECT_EQ(SockAddrToText(sin), "");
}

TEST_F(Ipv4OnlyPath, FillsFamilyTwoRecords) {
  EXPECT_FALSE(UseNameInfo(AF_UNSPEC));
  TZorSockAddrIn6 sin;
  ASSERT_EQ(WSocket_SetVarSin(sin, "10.1.2.3", "8000", true, SOCK_STREAM, IPPROTO_TCP, 0), 0);
  EXPECT_EQ(sin.sa.sa_family, AF_INET);
  EXPECT_EQ(SockAddrPort(sin), 8000);
  EXPECT_EQ(SockAddrToText(sin), "10.1.2.3");
  // A port text that is neither a service nor a number gives port 0.
  ASSERT_EQ(WSocket_SetVarSin(sin, "0.0.0.0", "abc", true, SOCK_STREAM, IPPROTO_TCP, 0), 0);
  EXPECT_EQ(SockAddrPort(sin), 0);
  ASSERT_EQ(WSocket_SetVarSin(sin, "255.255.255.255", "7", true, SOCK_DGRAM, IPPROTO_UDP, 0), 0);
  // This address has all bits set, the value INADDR_NONE also has, so the IPv4 path must not take
  // it for a parse failure. It reads the same in either byte order.
  EXPECT_EQ(sin.in4.sin_addr.s_addr, INADDR_BROADCAST);
}

TEST_F(Ipv4OnlyPath, UnknownHostGivesHostErrorCode) {
  TZorSockAddrIn6 sin;
  EXPECT_EQ(WSocket_SetVarSin(sin, kUnresolvable, "80", true, SOCK_STREAM, IPPROTO_TCP, 0), 11001);
}

TEST(WSocketResolveHost, AddressesAndErrors) {
  LoadWinSock();
  // A valid address can equal INADDR_NONE, so callers can't use that value to detect failure.
  EXPECT_EQ(WSocketResolveHost("255.255.255.255"), INADDR_NONE);
  EXPECT_EQ(WSocketResolveHost(" 127.0.0.1 "), htonl(INADDR_LOOPBACK));
  EXPECT_EQ(WSocketResolveHost("localhost"), htonl(INADDR_LOOPBACK));
  const struct {
    std::string host;
    std::string message;
  } errors[] = {
      {"", "WSocketResolveHost: '' Invalid Hostname."},
      {kUnresolvable,
       "WSocketResolveHost: Cannot convert host address '" + kUnresolvable + "', Error #11001"},
  };
  for (const auto& e : errors) {
    try {
      WSocketResolveHost(e.host);
      // Without this line a call that returns normally would let the test pass.
      ADD_FAILURE() << "no exception for '" << e.host << "'";
    } catch (const EZorSocketError& ex) {
      EXPECT_EQ(ex.what(), e.message);
      EXPECT_TRUE(ex.Silent());
    }
  }
}

}  // namespace
}  // namespace zor
