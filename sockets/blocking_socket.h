// The blocking socket object: listens, connects, accepts, waits for
// readability with a time limit, receives and sends, and keeps the last error
// instead of raising. The blocking transport drives one per blocking socket.
//
// Threads: one thread at a time (the blocking socket's own virtual thread),
// except that LocalName and PeerName may be read from another thread while
// no listen, connect, start or accept can rewrite the names (the blocking
// transport publishes them under its lock, see sockets/syn_socket.h).
// Errors: socket failures never raise; they leave the last error code and
// text (GetLastErrorText) and answer false, none or -1. The constructor may
// raise the socket library's start-up exception.
//
// No call blocks longer than the time it is given: reads take only what is
// waiting, sends never wait for the network to take more (a refused send is
// "nothing went out"), and readiness is asked with poll, so descriptors above
// FD_SETSIZE are served as well as the first ones.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zor/platform/fd.h"
#include "zor/sockets/socket_api.h"

namespace zor {

struct TZorTimeoutsOfAPI;

// Most bytes read by one ReceiveBytes.
inline int SocketMaxReadSize = kDefaultSocketBufferSize;
// Backlog of Listen; never more than kMaxListenBacklog.
inline int SocketListenBacklog = 128;
inline constexpr int kMaxListenBacklog = 200;

class TZorSocket {
 public:
  // Error code the object sets for failures it detects itself.
  static constexpr int kOwnError = -1;

  TZorSocket();
  ~TZorSocket();
  TZorSocket(const TZorSocket&) = delete;
  TZorSocket& operator=(const TZorSocket&) = delete;

  // An empty address listens on all local IPv4 addresses ("0.0.0.0").
  bool Listen(const std::string& address, const std::string& port,
              const TZorTimeoutsOfAPI* timeouts);
  bool Connect(const std::string& address, const std::string& port,
               const TZorTimeoutsOfAPI* timeouts);
  // 1 when readable (or a connection waits), 0 when the time ran out, -1 on
  // error. ms = -1 waits without limit.
  int CanRead(int ms);
  // The waiting connection as a new object holding it as its accepted
  // handle, or none ("No socket waiting" when nothing waited).
  std::unique_ptr<TZorSocket> AcceptSocket();
  // The same in two steps, for an owner that keeps the object inside its
  // own: the waiting connection's descriptor (invalid, with the error set as
  // above, when none), and a fresh object taking it as its accepted handle.
  UniqueFd AcceptHandle();
  void AdoptAccepted(UniqueFd handle) { accepted_handle_ = std::move(handle); }
  bool StartAccepted();
  // Replaces `bytes` with what was read: everything waiting, up to
  // SocketMaxReadSize; waits up to ms for the first byte. True with no bytes
  // when nothing came in time.
  bool ReceiveBytes(std::string& bytes, int ms);
  // Takes what is waiting, as ReceiveBytes does, but neither waits nor looks
  // further when nothing is: true with no bytes then, also when the peer has
  // closed or the connection failed (false only without a socket). For an
  // owner that waits for readability elsewhere and then calls ReceiveBytes,
  // which tells the peer's close and the failure apart.
  bool ReceiveWaiting(std::string& bytes);
  // Sends from the 1-based position `first` to the end (at most
  // SocketMaxSendSize bytes). Bytes sent, or -1 on failure.
  int SendBytes(const std::string& bytes, int64_t first, int ms);
  bool Close();

  // "#<code>: <text>", empty without an error.
  std::string GetLastErrorText() const;
  int LastErrorCode() const { return last_error_code_; }
  std::string GetLocalAddr() const;
  std::string GetLocalPort() const;
  std::string GetPeerAddr() const;
  std::string GetPeerPort() const;

  // The names the last listen, connect or start read, kept after the socket
  // closes; false when there is none. Unlike the texts above, they do not
  // depend on the socket being open. (A listener's peer name is the last
  // accepted connection's.)
  bool LocalName(TZorSockAddrIn6& name) const {
    if (!Named(local_)) return false;
    name = local_;
    return true;
  }
  bool PeerName(TZorSockAddrIn6& name) const {
    if (!Named(remote_)) return false;
    name = remote_;
    return true;
  }

  bool IsOpen() const { return handle_.Valid(); }
  int Handle() const { return handle_.Get(); }
  // Gives up the connection's descriptor without closing it; the socket
  // stands closed.
  UniqueFd TakeHandle() {
    accepted_handle_.Reset();
    return std::move(handle_);
  }

 private:
  void ClearError();
  // Fills the record from the texts (an empty address: all local IPv4
  // addresses); a failed look-up becomes the last error.
  bool FillAddress(const std::string& address, const std::string& port, TZorSockAddrIn6& sin);
  void SetError(int code, const std::string& text);
  // Records the socket library's error of a failed call; answers false.
  bool Failed(int result);
  bool HasFailed() const;
  bool CreateSocket(int family);
  void SetOptions(const TZorTimeoutsOfAPI* timeouts);
  bool SetLingerOff();
  bool ReadNames(bool with_peer);
  // poll for read (or write) readiness; -1 on error, 0 on time-out, 1 ready.
  int WaitReady(bool for_write, int ms);
  int BytesWaiting();
  // ReceiveBytes from the point where n bytes (at least one, or a failed
  // count) are known to wait.
  bool ReceiveCount(std::string& bytes, int n);
  void CloseHandle();

  UniqueFd handle_;
  UniqueFd accepted_handle_;
  // Made by the first error: a blocking server keeps one of these per
  // connection, and most never fail.
  std::unique_ptr<std::string> last_error_text_;
  int last_error_code_ = 0;
  // A name is there when its family is set (AF_UNSPEC: none); the lengths
  // follow from the family, so they are not kept.
  static bool Named(const TZorSockAddrIn6& name) { return name.sa.sa_family != AF_UNSPEC; }
  TZorSockAddrIn6 local_{};
  TZorSockAddrIn6 remote_{};
};

}  // namespace zor
