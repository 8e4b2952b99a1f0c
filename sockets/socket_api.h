// The lowest socket layer: start-up of the socket library, error codes and
// their fixed English texts, socket address records, host resolution.
//
// Sockets are the platform's own (POSIX, linked directly); the layer keeps the
// framework's error numbering: every errno (and getaddrinfo EAI_ code) is
// mapped to its WinSock number at this edge, so that the texts and checks of
// the socket classes (Error #10048 in "Bind": ...) read the same everywhere.
//
// The system calls themselves (accept, recv, send, sendmsg, sendfile,
// shutdown, close and the epoll calls) are made through zor/platform/sys_calls.h,
// where a test can make the Nth of them fail.
//
// Threads: every function may be called from any thread. Settings are plain
// process-wide values; set them before sockets are created (tests may change
// them between sockets, never while another thread sets sockets up).
// Errors: LoadWinSock raises EZorFatalSockException; WSocket_SetVarSin and
// WSocketResolveHost raise EZorSocketError (both declared below; the socket
// interface in socket_base.h shares them); everything
// else answers codes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "zor/platform/exception.h"

namespace zor {

// ---- Exceptions of the socket layer -------------------------------------

// A socket operation failed. Silent: the application's top-level handler
// does not display it.
class EZorSocketError : public Exception {
 public:
  using Exception::Exception;
  bool Silent() const override { return true; }
  const char* ClassName() const override { return "EZorSocketError"; }
};

// The socket library itself cannot be used.
class EZorFatalSockException : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EZorFatalSockException"; }
};

// ---- Settings --------------------------------------------------------------

// 44 segments of 1460 bytes.
inline constexpr int kDefaultSocketBufferSize = 64240;
// Value given to SO_SNDBUF.
inline int SocketSendBufferSize = kDefaultSocketBufferSize;
// Value given to SO_RCVBUF.
inline int SocketReceiveBufferSize = kDefaultSocketBufferSize;
// Most bytes handed to one send.
inline int SocketMaxSendSize = kDefaultSocketBufferSize;

// ---- WinSock error numbers used by the socket classes ------------------------

inline constexpr int kWsaEINTR = 10004;
inline constexpr int kWsaEINVAL = 10022;
inline constexpr int kWsaEWOULDBLOCK = 10035;
inline constexpr int kWsaEINPROGRESS = 10036;
inline constexpr int kWsaEADDRINUSE = 10048;
inline constexpr int kWsaECONNABORTED = 10053;
inline constexpr int kWsaECONNRESET = 10054;
inline constexpr int kWsaENOTCONN = 10057;
inline constexpr int kWsaETIMEDOUT = 10060;
inline constexpr int kWsaECONNREFUSED = 10061;
inline constexpr int kWsaHOST_NOT_FOUND = 11001;

// ---- Library start-up ------------------------------------------------------

// Makes the socket library ready: runs once, under the loader lock; later calls
// return at once. Any thread. Raises EZorFatalSockException when start-up
// fails (it is then not retried).
void LoadWinSock();
// Stops the library (program end). Any thread; LoadWinSock may start it again.
void UnloadWinSock();
// Whether LoadWinSock has run (and UnloadWinSock has not since).
bool WinSockLoaded();
// How many times the library was started since the process began.
int WinSockStartCount();

// Name-info use rule for an address family (AF_UNSPEC, AF_INET6, ...): the
// getaddrinfo / getnameinfo path is used when the main library has it, or
// for AF_UNSPEC / AF_INET6 when the IPv6 library has it; otherwise the
// IPv4-only path (getservbyname, inet_addr, gethostbyname).
bool UseNameInfo(int family);
// Overrides the two name-info flags as a load would leave them; for tests of
// the IPv4-only path. LoadWinSock sets both back (main library: yes).
void SetNameInfoFlagsForTest(bool in_main_library, bool in_ipv6_library);

// ---- Error codes -----------------------------------------------------------

// The WinSock number of an errno value; an errno without counterpart comes
// back unchanged (and reads "Not a WinSock error").
int WinSockErrorFromErrno(int err);
// The WinSock number of a getaddrinfo / getnameinfo result (0 stays 0).
int WinSockErrorFromEai(int eai);
// The WinSock number of the calling thread's last socket error (errno).
// Read it straight after the failing call.
int WSAGetLastError();
// The fixed English text of a WinSock code; "Not a WinSock error" for codes
// outside the table.
std::string WinSockErrorText(int code);

// ---- Socket address record -----------------------------------------------------

// 28 bytes, wide enough for IPv6: family in host order at byte 0, port in
// network order at byte 2; IPv4 address at 4; IPv6 flow info at 4, address at
// 8, scope id at 24 (the platform's own sockaddr layouts).
union TZorSockAddrIn6 {
  sockaddr sa;
  sockaddr_in in4;
  sockaddr_in6 in6;
  uint8_t bytes[28];
};
static_assert(sizeof(TZorSockAddrIn6) == 28, "address record is 28 bytes");

// Zero-fills `sin`, then fills it from an address text and a port text. An
// IPv6 text ("::", "::0", "::1", ...) gives its IPv6 address even when IPv4
// is preferred.
// Answers 0 or the WinSock error code of the failed look-up (the record then
// stays zero). Raises EZorSocketError when the look-up gives no address.
int WSocket_SetVarSin(TZorSockAddrIn6& sin, const std::string& addr, const std::string& port,
                      bool prefer_ipv4, int socket_type, int protocol, int family);
// The IPv4 address (network order) of a host text. Raises EZorSocketError
// ("WSocketResolveHost: ..." texts) when it has none.
uint32_t WSocketResolveHost(const std::string& host);
// Whether the text is a dotted IPv4 address (blanks around it allowed).
bool IsIPv4Text(std::string_view text);
// 16 for AF_INET, 28 for AF_INET6, 0 for any other family.
socklen_t SockAddrLen(const TZorSockAddrIn6& sin);
// The port as a host-order number.
uint16_t SockAddrPort(const TZorSockAddrIn6& sin);
// The address as numeric text; empty when it has none.
std::string SockAddrToText(const TZorSockAddrIn6& sin);
// Before a listener on an IPv6 address binds: IPv4 clients are taken in as
// well (on "::" they reach it as IPv4-mapped addresses), whatever the
// system's default; a specific address such as "::1" stays IPv6 only by
// its nature. Nothing for other families; a refusal leaves the default.
void DualStack(int fd, const TZorSockAddrIn6& sin);

}  // namespace zor
