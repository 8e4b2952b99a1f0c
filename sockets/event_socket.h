// The event-driven socket TZorWinSocket: never blocks; readiness arrives as
// messages on a message window (sockets/message_windows.h,
// platform/socket_readiness.h), SocketWndProc turns each into a SocketEvent,
// and DoMessage drives the state machine and raises the base's events.
// Outgoing data is queued and sent as far as the network takes it; incoming
// data is read only when the owner asks (ReceiveEx / ReceiveStr take
// everything that waits).
//
// The class is written in units by concern:
//   event_socket.cpp            construction, state, reporting, close, Release
//   event_socket_setup.cpp      Listen, accepting, Connect, socket options
//   event_socket_dispatch.cpp   the window procedure and the readiness dispatch
//                               (DoMessage and one handler per SocketEvent)
//   event_socket_send.cpp       the send queue
//   event_socket_files.cpp      file pieces: sendfile and corking
//   event_socket_receive.cpp    reading a stream, draining while closing
//   event_socket_datagrams.cpp  UDP sends and reads
//   event_socket_addresses.cpp  address and port texts, the log prefix
// and event_socket_internal.h holds what they share.
//
// States (SocketState, sockets/socket_base.h):
//   listener:        closed → Listen → bound → listening → Close/Abort/Release → closed
//   accepted socket: GetNewSocket (closed) → StartNewSocket → connecting (no
//                    event) → first write/read report → connected → … → closed
//   client:          closed → Connect → opened → connect step → connecting →
//                    connected → closed
//
// Threads: every operation runs on the socket's own thread: its virtual thread
// when it has one, else the thread that owns its window (the main thread for
// a socket that is not MultiThreaded). A MultiThreaded socket's window belongs
// to one of the message threads; its events are posted from there as jobs, and its
// own posts (connect step, read again, write again, abort) go straight to its
// virtual thread's queue.
// SocketWndProc runs on the window's thread. Setters only while closed.
//
// Errors: Listen, Connect, StartNewSocket, the setters of a socket that is not
// closed, and DoMessage with an unknown code raise EZorSocketError (after
// writing the text to the "SOCK" log when LogSocketErrors is on). Failures
// inside message handlers are quiet: logged, then the socket is aborted, so
// the owner learns of the loss through OnChangeState(closed).
//
// Lifetime: create with new (or through a TZorSocketClass), end only with
// Release, which is deferred while one of the socket's handlers or sends
// runs (its release gate, platform/release_gate.h). The
// message window pool (TZorHWNDPoolUnit) must exist while sockets do.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zor/containers/huge_buffers.h"
#include "zor/platform/fd.h"
#include "zor/platform/release_gate.h"
#include "zor/platform/socket_readiness.h"
#include "zor/sockets/socket_api.h"
#include "zor/sockets/socket_base.h"

namespace zor {

// Also write refused, timed-out and aborted connections to the "SOCK" log.
inline std::atomic<bool> LogExpectedSocketErrors{false};

// The message codes of the event-driven socket (DoMessage), each with the
// readiness event or own post it comes from. The first five carry the error
// word of their report.
enum class SocketEvent : uint16_t {
  kConnectDone = 0,  // FD_CONNECT: connect finished
  kClose = 1,        // FD_CLOSE: peer closed or connection broke
  kRead = 2,         // FD_READ: data can be read
  kWrite = 3,        // FD_WRITE: data can be written
  kAccept = 4,       // FD_ACCEPT: a connection waits
  kConnectStep = 5,  // SelfPost::kConnectStep
  kReadAgain = 6,    // SelfPost::kReadAgain
  kWriteAgain = 7,   // SelfPost::kWriteAgain
  kAbort = 8,        // SelfPost::kAbort
};

// The socket's own posts (the event half of the second message parameter),
// after the readiness events FD_READ … FD_CLOSE.
enum class SelfPost : uint32_t {
  kConnectStep = 241,
  kReadAgain = 242,
  kWriteAgain = 243,
  kAbort = 244,
};

// Event masks asked for.
inline constexpr uint32_t kConnectingEvents = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;  // 51
inline constexpr uint32_t kAcceptedEvents = FD_READ | FD_WRITE | FD_CLOSE;                 // 35
inline constexpr uint32_t kTcpListenerEvents = FD_ACCEPT;                                  // 8
inline constexpr uint32_t kUdpListenerEvents =
    FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE;  // 59

inline constexpr int kListenBacklog = 200;
// Connections one accept report takes at most (while they wait); then the
// listener's turn ends and the report comes again behind the events
// already queued.
inline constexpr int kAcceptsPerReport = 32;

// The local end of a client that was given none: any address, any port.
inline constexpr const char* kAnyLocalAddr = "0.0.0.0";
inline constexpr const char* kAnyLocalPort = "0";

class TZorWinSocket : public TZorSocketBase {
 public:
  TZorWinSocket();

  // ---- TZorSocketBase ----
  TZorSocketBase* NewInstance() const override { return new TZorWinSocket; }
  // Refused ("Cannot change Addr if not closed") unless closed; trims.
  void SetAddr(const std::string& value) override;
  // Refused ("Cannot change Port if not closed") unless closed; trims.
  void SetPort(const std::string& value) override;
  void NeedMoreData() override {}
  void Listen() override;
  TZorSocketBase* GetNewSocket() override;
  void StartNewSocket() override;
  void Connect() override;
  void Close() override;
  void Release() override;
  void DoMessage(uint16_t code, int data) override;
  void DoMessage(SocketEvent event, int data) { DoMessage(static_cast<uint16_t>(event), data); }
  int ReceiveEx(std::string& bytes) override;
  int SendEx(std::string bytes) override;
  int BuffEx(const std::string& bytes) override;
  int ReceiveStr(std::string& text) override;
  int SendStr(const std::string& text) override;
  int BuffStr(const std::string& text) override;
  std::string GetPeerAddr() override;
  std::string GetPeerPort() override;
  std::string GetLocalAddr() override;
  std::string GetLocalPort() override;
  std::string GetLastErrorText() override;
  // A send that the network takes whole leaves from where the bytes lie;
  // MSG_MORE marks every send that more bytes follow at once or were
  // promised (more_follows). When a data-sent report ends with the queue
  // empty after such a send, the held-back segment is pushed out.
  int SendParts(std::string_view head, std::string_view body, std::string* owned_body,
                bool more_follows) override;
  // TCP: reads until the socket has nothing more (a short read), through a
  // per-thread buffer, without asking first how much waits.
  int ReceiveAppend(std::string& out) override;
  // TCP sockets send file pieces with sendfile(2), in the stream's order:
  // a piece queued behind bytes waits for them, bytes handed over after it
  // wait for it. While more bytes are promised the pieces are corked
  // (TCP_CORK, the file form of MSG_MORE), uncorked by the last piece or
  // when a data-sent report brings nothing more. A file system that cannot
  // send from its files gets the piece read and sent as bytes.
  bool CanSendFiles() const override { return !UseUDP(); }
  bool SendsAtOnce() const override;
  int SendFileParts(std::string_view head, const std::shared_ptr<const UniqueFd>& file,
                    int64_t offset, size_t length, bool more_follows) override;

  // ---- Own operations ----
  // Hard close: the connection is reset. Nothing happens without a handle.
  void Abort();
  // Sends from the current chunk and the queue as far as the network takes.
  void TryToSend();
  // Bytes waiting to be read (ioctl FIONREAD); 0 when none, -1 on failure.
  int GetRcvdCount();
  // Raises OnBgException (handled in = true); aborts when still handled.
  void HandleBgException(const std::exception& e);
  // The window procedure for the socket message numbers (2048 … 32767).
  static intptr_t SocketWndProc(uintptr_t window, uint32_t msg, uintptr_t wParam, intptr_t lParam);
  // Where the next Connect binds the client end: the local address (default
  // "0.0.0.0", any) and the local port (decimal text, default "0", any). A
  // TCP client binds only when one of them is not the default; a UDP client
  // always binds, and with MultiCastEnabled sends its multicast through the
  // interface of a local address other than "0.0.0.0". After the bind the
  // port the system gave is kept as the local port. Own thread only, while
  // closed (a later Connect uses the values).
  void SetLocalAddr(const std::string& value);
  void SetLocalPort(const std::string& value);

  // ---- Inspection ----
  SocketState State() const { return state_; }
  int Handle() const { return handle_.Get(); }
  int LastError() const { return last_error_; }
  uint32_t MessageCode() const { return msg_code_; }
  MessageTarget* Window() const { return window_; }
  uint32_t EventMask() const { return event_mask_; }
  // Most bytes handed to one send.
  int MaxSendSize() const { return max_send_; }
  bool BufferEmpty() const { return buffer_empty_; }
  // The last send was marked MSG_MORE and nothing has pushed it out since.
  bool HoldsBackSegment() const { return corked_; }
  // A file piece waits to be sent (wholly or in part).
  bool FilePending() const { return file_part_ && file_part_->left > 0; }

 protected:
  ~TZorWinSocket() override;

 private:
  // The registered socket a readiness message is for, or null when it is
  // stale. Under the descriptor's registry lock.
  static TZorWinSocket* ReportedSocket(int handle, uintptr_t window, uint32_t msg);
  static void RunUnderRegistry(int handle, uintptr_t window, uint32_t msg, uintptr_t wParam,
                               intptr_t lParam);
  // The two scopes of a handler and of a send (sockets/event_socket_internal.h).
  friend class WinSocketFrame;
  friend class AcceptBurst;
  friend class WinSocketSendScope;

  // ---- Life (event_socket.cpp) ----
  void SetState(SocketState state);
  void Report(const std::string& text, bool quiet);
  void ReportError(const std::string& where, bool quiet);
  // Reads the thread's socket error first: call straight after the failing call.
  void ReportSocketError(const std::string& where, bool quiet);
  void InternalClose(bool abort);
  // The release proper, once no handler or send runs any more: aborts and
  // deletes this socket.
  void FreeNow();
  // Hands the descriptor and what it had not sent yet to the lingerer.
  void CloseLingering();
  // Drops what waits to be sent and what was read while closing.
  void ForgetUnsent();

  // The local end a client binds before it connects.
  struct LocalBinding {
    std::string port_text = kAnyLocalPort;
    int port = 0;
    std::string addr = kAnyLocalAddr;
  };

  // ---- Setting up (event_socket_setup.cpp) ----
  // Creates the socket for remote_'s family and registers it; failure: the
  // socket error reported at `failure`. Answers the descriptor.
  int OpenRegistered(const char* failure);
  void ListenDatagrams();
  void ListenStream();
  void PrepareDatagramConnect();
  void PrepareStreamConnect();
  void SetOption(int level, int name, int value, const char* failure);
  void SetTimeouts();
  void ReadMaxSendSize();
  void LingerOff();
  // The local end, made with the defaults when the socket had none.
  LocalBinding& Local();
  bool LocalAddrGiven() const;
  void BindLocally();
  // A listener paused at the descriptor limit asks for the accept report
  // again (any thread; see sockets/descriptor_limit.h).
  static void ResumeAccept(void* socket);

  // ---- Readiness dispatch (event_socket_dispatch.cpp) ----
  bool AskEvents(uint32_t events);
  void EnsureWindow();
  void PostToSelf(SelfPost post);
  // The end of a handler's frame, with the gate's answer to its closing.
  void EndFrame(SocketEvent event, ReleaseGate::Exit exit);
  void HandleConnected(int error);
  void HandleClose(int error);
  void HandleRead(int error);
  void HandleWrite(int error);
  void HandleAccept(int error);
  void HandleConnectStep();
  void HandleAbort();

  // ---- Send queue (event_socket_send.cpp) ----
  void ClearSendBuffers();
  // Bytes waiting in queue_.
  int64_t Queued() const { return queue_ ? queue_->Size() : 0; }
  int SendNow(std::string_view head, std::string_view body, std::string* owned_body, bool more);
  void Enqueue(std::string_view bytes, std::string* owned);
  void KeepUnsent(std::string_view head, std::string_view body, std::string* owned_body,
                  size_t sent);
  void SendRefused(int err);
  void SendLoop();
  void ReportDataSent();
  void PushHeldBack();

  // ---- File pieces (event_socket_files.cpp) ----
  // unreported: bytes sent just before (the head) that the piece's first
  // report counts with its own.
  bool SendFilePart(size_t unreported = 0);
  void SendHeadBeforeFile(std::string_view head);
  void MaterializeFile();
  void FileEnded();
  void SetCork(bool on);

  // ---- Receiving (event_socket_receive.cpp) ----
  ssize_t Receive(char* buf, size_t n);
  int ReceiveInto(std::string& out, const char* label, bool append);
  int ReceiveWaiting(std::string& out, const char* label);
  int ReceiveStream(std::string& out, const char* label);
  void Drain();

  // ---- Datagrams (event_socket_datagrams.cpp) ----
  int SendDatagram(std::string_view data, const char* label);
  int SendDatagramParts(std::string_view head, std::string_view body);
  int ReceiveDatagram(std::string& out, const char* label);

  // ---- Addresses (event_socket_addresses.cpp) ----
  bool HasLocalAddress() const;
  const TZorSockAddrIn6& DatagramPeer();
  // getpeername into remote_; false (reported quietly at `where`) on failure.
  bool ReadStreamPeer(const char* where);
  // The "addr:port > " prefix of a log line; empty before the peer address
  // was asked for.
  std::string PeerPrefix() const;
  void ForgetPeerTexts();

  // The file piece queued after chunk_ and queue_: the descriptor is shared
  // with its owner, so it stays open until the piece has gone out.
  struct FilePart {
    std::shared_ptr<const UniqueFd> file;
    int64_t offset = 0;
    size_t left = 0;
  };

  // The sender of the last datagram read (UDP only; made by the first read
  // or the first look at the peer), and the peer texts last answered, which
  // prefix the socket's log lines.
  struct Sender {
    TZorSockAddrIn6 addr{};
    socklen_t len = 0;
    std::string addr_text;
    std::string port_text;
  };
  std::unique_ptr<Sender> sender_;
  // The handlers and sends in flight (WinSocketFrame, WinSocketSendScope) and
  // a Release asked for meanwhile.
  ReleaseGate gate_;
  // A send runs: bytes handed over meanwhile (from OnDataOut) are only queued.
  bool sending_ = false;
  bool data_sent_ = false;
  bool can_write_ = false;
  bool buffer_empty_ = true;
  bool data_waiting_ = false;
  // The last stream read stopped at kReadPassBytes with more possibly waiting.
  bool read_again_ = false;
  SocketState state_ = SocketState::kClosed;
  int last_error_ = 0;
  MessageTarget* window_ = nullptr;
  uint32_t msg_code_ = 0;
  UniqueFd handle_;
  // Only a client that was given a local end, or bound one, holds it; an
  // absent record reads as the defaults (kept out of the per-connection
  // memory of accepted sockets and listeners).
  std::unique_ptr<LocalBinding> local_;
  SharedBuffer chunk_;
  size_t chunk_pos_ = 0;
  // Bytes handed over behind the current chunk (made by the first such
  // bytes, freed once the send loop has taken them: an idle connection holds
  // none).
  std::unique_ptr<TZorHugeByteArray> queue_;
  int max_send_ = SocketMaxSendSize;
  // The readiness events asked for (FD_READ … FD_CLOSE: one byte holds them).
  uint8_t event_mask_ = 0;
  bool more_follows_ = false;  // the owner promised more bytes after what is queued
  bool corked_ = false;        // the last send was marked MSG_MORE
  bool tcp_cork_ = false;      // TCP_CORK is on (file pieces with more promised)
  // Bytes read while closing, until taken (made by the first such read).
  std::unique_ptr<std::string> rcvd_after_close_;
  UniqueFd accepted_handle_;
  TZorSockAddrIn6 remote_{};

  bool closing_ = false;       // reading while closing: no OnDataIn
  bool accept_tried_ = false;  // GetNewSocket ran during the accept report
  // One accept report takes a burst of connections (HandleAccept): inside
  // it GetNewSocket leaves re-enabling the report to the burst's end
  // (accept_owed_, with accept_again_ for AcceptDone), and says whether it
  // took a connection (accept_took_).
  bool accept_burst_ = false;
  bool accept_owed_ = false;
  bool accept_again_ = false;
  bool accept_took_ = false;
  // A TCP peer's address / port was answered: remote_ holds it, as the log
  // prefix shows it.
  bool peer_addr_known_ = false;
  bool peer_port_known_ = false;
  std::unique_ptr<FilePart> file_part_;  // made by the first file piece, kept
  SocketReadiness readiness_;
};

// Every accepted connection holds one: its memory is part of the idle
// connection's figure (bench/http/run).
static_assert(sizeof(TZorWinSocket) <= 304, "TZorWinSocket grew past its budget");

}  // namespace zor
