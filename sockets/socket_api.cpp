/*
 * Gives the POSIX socket calls a WinSock-style face: host and port texts become address records
 * and back, and errno, h_errno and getaddrinfo results become WinSock numbers with texts. The
 * name-info flags start false and LoadWinSock sets them, so address work done before it takes the
 * IPv4-only resolver path. UseNameInfo makes that choice for both WSocket_SetVarSin and
 * SockAddrToText, while WSocketResolveHost stays with the IPv4 resolver in either case.
 * WSocket_SetVarSin reports a failed look-up by its returned number, WSocketResolveHost by an
 * exception.
 */
#include "zor/sockets/socket_api.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "zor/platform/ascii_text.h"
#include "zor/platform/sync.h"

namespace zor {
namespace {

// Library state, one per process. Written only under the loader lock, before
// the first socket exists; read without locking afterwards (atomics keep that
// read defined when a test unloads and loads again).
struct LibraryState {
  TZorCritSec loader_lock;
  std::atomic<bool> loaded{false};
  std::atomic<bool> name_info_in_main{false};
  std::atomic<bool> name_info_in_ipv6{false};
  std::atomic<int> start_count{0};
};

// Created on first use, which the language makes thread-safe, and never deleted, so code that runs
// during static destruction still finds a live lock and flags.
LibraryState& Library() {
  static LibraryState* state = new LibraryState;  // lives to the process end
  return *state;
}

struct ErrorText {
  int code;
  const char* text;
};

// Searched from the top by WinSockErrorText, so the order carries no meaning. A code without an
// entry gets that method's fallback text.
constexpr ErrorText kErrorTexts[] = {
    {0, "No Error"},
    {10000, "No Error"},
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Protocol not available"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address or Port already in use"},
    {10049, "Address or Port not available"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Connection aborted"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references: can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network sub-system is unusable"},
    {10092, "WinSock DLL cannot support this application"},
    {10093, "WinSock not initialized"},
    {11001, "Host not found"},
    {11002, "Non-authoritative host not found"},
    {11003, "Non-recoverable error"},
    {11004, "No Data"},
};

// The resolver's h_errno values, as the WinSock numbers.
int WinSockErrorFromHerrno(int herr) {
  switch (herr) {
    case 0:
      return 0;
    case HOST_NOT_FOUND:
      return 11001;
    case TRY_AGAIN:
      return 11002;
    case NO_RECOVERY:
      return 11003;
    case NO_DATA:
      return 11004;
    // Also takes the resolver's internal failure (-1), which has no WinSock number of its own.
    default:
      return 11003;
  }
}

// IPv4 addresses of a host name through the re-entrant resolver; answers the
// WinSock error (0 with an address in `addr`).
int HostByName(const std::string& name, uint32_t& addr) {
  hostent host{};
  hostent* result = nullptr;
  int herr = 0;
  std::vector<char> buf(1024);
  // ERANGE means the buffer was too small for the answer. It doubles from 1024 bytes up to 1 MiB;
  // an answer that still does not fit ends the loop and is reported as an error below.
  for (;;) {
    int rc = gethostbyname_r(name.c_str(), &host, buf.data(), buf.size(), &result, &herr);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  // A name that is not found can still come with return code 0, so the result pointer is tested
  // and not rc. Without a resolver code the answer is 11001, never 0, because callers take 0 as
  // "addr is filled".
  if (result == nullptr || result->h_addrtype != AF_INET || result->h_addr_list == nullptr ||
      result->h_addr_list[0] == nullptr) {
    return herr ? WinSockErrorFromHerrno(herr) : 11001;
  }
  // The address list points into buf, which dies with this call, so the four bytes are copied out.
  // They are in network order already.
  std::memcpy(&addr, result->h_addr_list[0], sizeof(addr));
  return 0;
}

// Takes digits only: empty text, a sign or a blank fails and leaves port untouched. The limit is
// tested after each digit, so a long text cannot wrap the sum. "70000" passes and is stored as
// 70000 - 65536 = 4464.
bool ParseDecimalPort(const std::string& text, uint16_t& port) {
  if (text.empty()) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 0xFFFFFFFFul) return false;
  }
  port = static_cast<uint16_t>(value);  // the low 16 bits, as a 16-bit store keeps them
  return true;
}

bool IsIPv6FixedText(const std::string& addr) { return addr == "::0" || addr == "::1"; }

// One getaddrinfo look-up with a hint; answers its (mapped) result.
int SingleLookup(TZorSockAddrIn6& sin, const std::string& addr, const std::string& port,
                 addrinfo hint) {
  const char* node = addr.c_str();
  const char* service = port.c_str();
  // Raw sockets have no ports, so no service is passed. getaddrinfo needs a node or a service, so
  // the node stays as text here, even for the wildcard and loopback addresses that become null
  // below.
  if (hint.ai_socktype == SOCK_RAW) {
    hint.ai_socktype = 0;
    hint.ai_protocol = 0;
    service = nullptr;
  } else if (IsIPv6FixedText(addr) && hint.ai_family == AF_INET) {
    // "::0" and "::1" name IPv6 addresses: an IPv4 hint finds none, so the
    // IPv6 hint after it gives them (the IPv4 loopback would take every
    // IPv4 client in for an address meant for IPv6 only).
    return kWsaHOST_NOT_FOUND;
  } else if (addr == "0.0.0.0" || addr == "::0") {
    hint.ai_flags |= AI_PASSIVE;
    node = nullptr;
  } else if (addr == "127.0.0.1" || addr == "::1") {
    node = nullptr;  // the loopback address of the hint's family
  }
  addrinfo* list = nullptr;
  int rc = getaddrinfo(node, service, &hint, &list);
  // Taken at once, since any later library call may change errno, and EAI_SYSTEM leaves the real
  // cause only there.
  int saved_errno = errno;
  // Frees the list on each way out, including the two throws below.
  struct ListGuard {
    addrinfo* list;
    ~ListGuard() {
      if (list) freeaddrinfo(list);
    }
  } guard{list};
  if (rc == 0) {
    if (list == nullptr)
      throw EZorSocketError("WSocket_SetVarSin: _GetAddrInfo() returned with Addr = nil.");
    if (list->ai_addr == nullptr)
      throw EZorSocketError("WSocket_SetVarSin: _GetAddrInfo() returned with Addr.ai_addr = nil.");
    // Only the first entry is used. The length is cut to the record's size, so a larger address
    // cannot write past it.
    size_t len = list->ai_addrlen;
    if (len > sizeof(sin)) len = sizeof(sin);
    std::memcpy(sin.bytes, list->ai_addr, len);
    return 0;
  }
  if (rc == EAI_SYSTEM) return WinSockErrorFromErrno(saved_errno);
  return WinSockErrorFromEai(rc);
}

bool IsBlank(char c) { return c == ' '; }

}  // namespace

// ---- Library start-up ----------------------------------------------------------

void LoadWinSock() {
  LibraryState& lib = Library();
  std::lock_guard<TZorCritSec> lock(lib.loader_lock);
  // Repeated calls change nothing: the count rises only on a real load. Load, load, unload, load
  // gives a count of 2.
  if (lib.loaded.load(std::memory_order_acquire)) return;
  // The procedures are linked in; the C library carries the name-info
  // procedures itself, so the main-library flag is always set here and the
  // separate IPv6 library is never needed.
  lib.name_info_in_main = true;
  lib.name_info_in_ipv6 = false;
  lib.start_count.fetch_add(1);
  // Stored last, with release order, so a thread that sees true through WinSockLoaded also sees
  // the flags set above.
  lib.loaded.store(true, std::memory_order_release);
}

// Clears only the loaded mark. The name-info flags and the start count keep their values, and the
// next load sets the flags anew.
void UnloadWinSock() {
  LibraryState& lib = Library();
  std::lock_guard<TZorCritSec> lock(lib.loader_lock);
  lib.loaded.store(false, std::memory_order_release);
}

bool WinSockLoaded() { return Library().loaded.load(std::memory_order_acquire); }

int WinSockStartCount() { return Library().start_count.load(); }

// The main-library flag covers every family; the IPv6 flag covers only AF_INET6 and AF_UNSPEC.
// With flags (false, true), AF_INET takes the IPv4-only path while AF_INET6 still uses
// getaddrinfo.
bool UseNameInfo(int family) {
  LibraryState& lib = Library();
  if (lib.name_info_in_main.load(std::memory_order_relaxed)) return true;
  return (family == AF_UNSPEC || family == AF_INET6) &&
         lib.name_info_in_ipv6.load(std::memory_order_relaxed);
}

// Call it after LoadWinSock, because a load that really runs overwrites both flags.
void SetNameInfoFlagsForTest(bool in_main_library, bool in_ipv6_library) {
  LibraryState& lib = Library();
  std::lock_guard<TZorCritSec> lock(lib.loader_lock);
  lib.name_info_in_main = in_main_library;
  lib.name_info_in_ipv6 = in_ipv6_library;
}

// ---- Error codes -------------------------------------------------------------

int WinSockErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return 0;
    case EINTR:
      return 10004;
    case EBADF:
      return 10009;
    case EACCES:
    case EPERM:
      return 10013;
    case EFAULT:
      return 10014;
    case EINVAL:
      return 10022;
    case EMFILE:
    case ENFILE:
      return 10024;
    case EAGAIN:
      return 10035;  // EWOULDBLOCK is the same number on Linux
    case EINPROGRESS:
      return 10036;
    case EALREADY:
      return 10037;
    case ENOTSOCK:
      return 10038;
    case EDESTADDRREQ:
      return 10039;
    case EMSGSIZE:
      return 10040;
    case EPROTOTYPE:
      return 10041;
    case ENOPROTOOPT:
      return 10042;
    case EPROTONOSUPPORT:
      return 10043;
    case ESOCKTNOSUPPORT:
      return 10044;
    case EOPNOTSUPP:
      return 10045;
    case EPFNOSUPPORT:
      return 10046;
    case EAFNOSUPPORT:
      return 10047;
    case EADDRINUSE:
      return 10048;
    case EADDRNOTAVAIL:
      return 10049;
    case ENETDOWN:
      return 10050;
    case ENETUNREACH:
      return 10051;
    case ENETRESET:
      return 10052;
    case ECONNABORTED:
      return 10053;
    case ECONNRESET:
      return 10054;
    case ENOBUFS:
    case ENOMEM:
      return 10055;
    case EISCONN:
      return 10056;
    case ENOTCONN:
      return 10057;
    case ESHUTDOWN:
    case EPIPE:
      return 10058;
    case ETOOMANYREFS:
      return 10059;
    case ETIMEDOUT:
      return 10060;
    case ECONNREFUSED:
      return 10061;
    case ELOOP:
      return 10062;
    case ENAMETOOLONG:
      return 10063;
    case EHOSTDOWN:
      return 10064;
    case EHOSTUNREACH:
      return 10065;
    case ENOTEMPTY:
      return 10066;
    case EUSERS:
      return 10068;
    case EDQUOT:
      return 10069;
    case ESTALE:
      return 10070;
    case EREMOTE:
      return 10071;
    default:
      // An errno without a counterpart passes through unchanged: ENOENT stays 2, for which
      // WinSockErrorText answers "Not a WinSock error".
      return err;
  }
}

int WinSockErrorFromEai(int eai) {
  switch (eai) {
    case 0:
      return 0;
    case EAI_NONAME:
      return 11001;
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
      return 11001;
#endif
    case EAI_AGAIN:
      return 11002;
    case EAI_FAIL:
      return 11003;
#ifdef EAI_NODATA
    case EAI_NODATA:
      return 11004;
#endif
    case EAI_FAMILY:
      return 10047;
    case EAI_SOCKTYPE:
      return 10044;
    case EAI_BADFLAGS:
      return 10022;
    case EAI_MEMORY:
      return 10055;
    case EAI_SERVICE:
      return 10109;  // the class type was not found
    case EAI_SYSTEM:
      // Reads errno as it is now, so this must follow the failed call directly. SingleLookup
      // handles EAI_SYSTEM itself with the value it saved.
      return WinSockErrorFromErrno(errno);
    default:
      return 11003;
  }
}

int WSAGetLastError() { return WinSockErrorFromErrno(errno); }

std::string WinSockErrorText(int code) {
  for (const ErrorText& e : kErrorTexts)
    if (e.code == code) return e.text;
  return "Not a WinSock error";
}

// ---- Address records ------------------------------------------------------------

int WSocket_SetVarSin(TZorSockAddrIn6& sin, const std::string& addr, const std::string& port,
                      bool prefer_ipv4, int socket_type, int protocol, int family) {
  std::memset(&sin, 0, sizeof(sin));
  if (UseNameInfo(family)) {
    addrinfo hints[2]{};
    int count = 1;
    if (family != AF_UNSPEC) {
      hints[0].ai_family = family;
    } else {
      // With no family given both are tried, the preferred one first. For "::1" with prefer_ipv4
      // the IPv4 hint is refused with kWsaHOST_NOT_FOUND and the IPv6 hint then fills the record.
      count = 2;
      hints[0].ai_family = prefer_ipv4 ? AF_INET : AF_INET6;
      hints[1].ai_family = prefer_ipv4 ? AF_INET6 : AF_INET;
    }
    for (int i = 0; i < count; ++i) {
      hints[i].ai_socktype = socket_type;
      hints[i].ai_protocol = protocol;
    }
    int rc = SingleLookup(sin, addr, port, hints[0]);
    if (rc == 0 || count == 1) return rc;
    if (SingleLookup(sin, addr, port, hints[1]) == 0) return 0;
    // Both families failed. The first hint is looked up again, so the caller gets the preferred
    // family's error and not the second one's; should it succeed this time, its address is used.
    std::memset(&sin, 0, sizeof(sin));
    return SingleLookup(sin, addr, port, hints[0]);
  }

  // IPv4-only path.
  sin.in4.sin_family = AF_INET;
  bool have_port = false;
  {
    protoent proto{};
    protoent* proto_result = nullptr;
    char proto_buf[1024];
    // Services are registered per protocol name, so the protocol number is turned into its name
    // before the port text is looked up as a service.
    if (getprotobynumber_r(protocol, &proto, proto_buf, sizeof(proto_buf), &proto_result) == 0 &&
        proto_result != nullptr) {
      servent serv{};
      servent* serv_result = nullptr;
      char serv_buf[1024];
      if (getservbyname_r(port.c_str(), proto_result->p_name, &serv, serv_buf, sizeof(serv_buf),
                          &serv_result) == 0 &&
          serv_result != nullptr) {
        sin.in4.sin_port = static_cast<in_port_t>(serv_result->s_port);  // network order already
        have_port = true;
      }
    }
  }
  // A numeric text such as "8080" normally has no service entry and is parsed here. Text that is
  // neither a known service nor a number gives port 0, not an error.
  if (!have_port) {
    uint16_t number = 0;
    if (!ParseDecimalPort(port, number)) number = 0;
    sin.in4.sin_port = htons(number);
  }
  // Must come before inet_addr, whose failure value INADDR_NONE has the same bits as this address;
  // otherwise the broadcast address would be looked up as a host name.
  if (addr == "255.255.255.255") {
    sin.in4.sin_addr.s_addr = INADDR_BROADCAST;
    return 0;
  }
  in_addr_t value = inet_addr(addr.c_str());
  if (value != INADDR_NONE) {
    sin.in4.sin_addr.s_addr = value;
    return 0;
  }
  uint32_t host_addr = 0;
  int err = HostByName(addr, host_addr);
  if (err == 0) sin.in4.sin_addr.s_addr = host_addr;
  return err;
}

// Answers the address in network order and throws EZorSocketError on failure. INADDR_NONE is a
// valid answer here: it stands for 255.255.255.255.
uint32_t WSocketResolveHost(const std::string& host) {
  if (host.empty()) throw EZorSocketError("WSocketResolveHost: '" + host + "' Invalid Hostname.");
  std::string trimmed(TrimControls(host));
  if (IsIPv4Text(trimmed)) {
    in_addr_t value = inet_addr(trimmed.c_str());
    if (value == INADDR_NONE) {
      // IsIPv4Text allows blanks around the address, so the text is searched for the broadcast
      // address instead of compared with it.
      if (trimmed.find("255.255.255.255") != std::string::npos) return INADDR_NONE;
      throw EZorSocketError("WSocketResolveHost: '" + host + "' Invalid IP address.");
    }
    return value;
  }
  uint32_t addr = 0;
  int err = HostByName(trimmed, addr);
  if (err != 0) {
    char text[64];
    std::snprintf(text, sizeof(text), "', Error #%d", err);
    throw EZorSocketError("WSocketResolveHost: Cannot convert host address '" + host + text);
  }
  return addr;
}

// Accepts exactly four decimal parts of 0 to 255, with spaces (not tabs) allowed before and after.
// It checks the form only and converts nothing.
bool IsIPv4Text(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && IsBlank(text[i])) ++i;
  if (i == n || text[i] == '.') return false;
  int dots = 0;
  unsigned part = 0;
  for (; i < n; ++i) {
    char c = text[i];
    if (c == '.') {
      if (++dots > 3 || part >= 256) return false;
      if (i + 1 == n || text[i + 1] < '0' || text[i + 1] > '9') return false;
      part = 0;
    } else if (c >= '0' && c <= '9') {
      part = part * 10 + static_cast<unsigned>(c - '0');
      if (part > 256) part = 256;  // anything from 256 up is equally too large
    } else if (IsBlank(c)) {
      for (size_t j = i; j < n; ++j)
        if (!IsBlank(text[j])) return false;
      break;
    } else {
      return false;
    }
  }
  return dots == 3 && part < 256;
}

socklen_t SockAddrLen(const TZorSockAddrIn6& sin) {
  switch (sin.sa.sa_family) {
    case AF_INET:
      return sizeof(sockaddr_in);
    case AF_INET6:
      return sizeof(sockaddr_in6);
    default:
      // A record of another family, such as a zeroed one, has length 0. getnameinfo then fails and
      // SockAddrToText answers an empty text.
      return 0;
  }
}

// The port lies at the same offset in the IPv4 and IPv6 records, so the IPv4 view serves both.
uint16_t SockAddrPort(const TZorSockAddrIn6& sin) { return ntohs(sin.in4.sin_port); }

std::string SockAddrToText(const TZorSockAddrIn6& sin) {
  if (UseNameInfo(sin.sa.sa_family)) {
    char host[1025];
    char serv[32];
    // The numeric flags keep this from asking a name server, so it does not wait on the network.
    if (getnameinfo(&sin.sa, SockAddrLen(sin), host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0)
      return host;
    return "";
  }
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &sin.in4.sin_addr, text, sizeof(text)) == nullptr) return "";
  return text;
}

// Lets an IPv6 listener take IPv4 clients too, which then appear as mapped addresses like
// ::ffff:1.2.3.4. It has to run before bind, as Linux refuses the change on a bound socket.
void DualStack(int fd, const TZorSockAddrIn6& sin) {
  if (sin.sa.sa_family != AF_INET6) return;
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
}

}  // namespace zor
