// The abstract socket a socket server provider drives, the messages through
// which a socket hands its events to a virtual thread, and the socket
// exception classes (EZorSocketError, EZorFatalSockException, declared in
// sockets/socket_api.h and shared by every socket class).
//
// A socket is created through a TZorSocketClass, configured with the setters
// while closed, then either listens (Listen) or is produced by a listener's
// GetNewSocket and started with StartNewSocket. Its owner subscribes to the
// On... events. A socket object ends only through Release: never delete one.
//
// Threads. A socket's operations are called from its own thread: its virtual
// thread (Thread()) when it has one, otherwise the thread that handles its
// events (the main thread for the asynchronous socket). Exceptions:
//   SetSilent, Silent      any thread (once set, later events are dropped)
//   SocketById             any thread
//   PostSockMessage        the thread that noticed the event
// The nine Do... operations raise the events on the calling thread.
//
// Errors: the socket classes raise EZorSocketError (silent) for failed socket
// operations; the setters of a socket that is not closed raise it too.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zor/conn/connection.h"
#include "zor/conn/shared_text.h"
#include "zor/platform/fd.h"
#include "zor/sockets/socket_api.h"
#include "zor/threads/thread_pool.h"

namespace zor {

// Appends length bytes of the open file from offset to out; false (out as it
// was) when the file holds fewer, or cannot be read.
bool ReadFileBytes(const std::shared_ptr<const UniqueFd>& file, int64_t offset, size_t length,
                   std::string& out);

struct TZorTimeoutsOfAPI;
class TZorSocketBase;

// Events: an empty handler is an unassigned event. A socket holds them in
// one table (zor/conn/event_table.h), made when the first handler is set:
// the sockets of a provider have their events routed (RouteEvents) and hold
// none.
using TZorSocketCodeEvent = std::function<void(TZorSocketBase* sender, int code)>;
using TZorSocketCountEvent = std::function<void(TZorSocketBase* sender, int64_t count)>;
// `handled` comes in true; left true, the socket is aborted afterwards.
using TZorSocketBgExceptionEvent =
    std::function<void(TZorSocketBase* sender, const std::exception& e, bool& handled)>;

struct TZorSocketEvents : TZorEventLevel<TZorSocketEvents, TZorEventTableHead> {
  TZorSocketCodeEvent OnChangeState;
  TZorSocketCodeEvent OnSessionAvailable;
  TZorSocketCodeEvent OnDataReceived;
  TZorSocketCodeEvent OnDataSent;
  TZorSocketCodeEvent OnLookupDone;
  TZorSocketCountEvent OnDataOut;
  TZorSocketCountEvent OnDataIn;
  TZorSocketBgExceptionEvent OnBgException;
};

// The events an owner can route to plain functions instead of handlers: one
// static table per owner class and one owner object per socket, so that a
// socket does not carry a handler object for each event its owner wires. A
// null entry is a code the table does not offer.
struct TZorSocketEventCodes {
  void (*ChangeState)(void* owner, TZorSocketBase* sender, int code) = nullptr;
  void (*SessionAvailable)(void* owner, TZorSocketBase* sender, int code) = nullptr;
  void (*DataReceived)(void* owner, TZorSocketBase* sender, int code) = nullptr;
  void (*DataSent)(void* owner, TZorSocketBase* sender, int code) = nullptr;
  void (*LookupDone)(void* owner, TZorSocketBase* sender, int code) = nullptr;
  void (*DataOut)(void* owner, TZorSocketBase* sender, int64_t count) = nullptr;
  void (*DataIn)(void* owner, TZorSocketBase* sender, int64_t count) = nullptr;
  void (*BgException)(void* owner, TZorSocketBase* sender, const std::exception& e,
                      bool& handled) = nullptr;
};

// The events as bits, for TZorSocketBase::RouteEvents.
enum TZorSocketEventBit : uint16_t {
  kSockEvChangeState = 1 << 0,
  kSockEvSessionAvailable = 1 << 1,
  kSockEvDataReceived = 1 << 2,
  kSockEvDataSent = 1 << 3,
  kSockEvLookupDone = 1 << 4,
  kSockEvDataOut = 1 << 6,
  kSockEvDataIn = 1 << 7,
  kSockEvBgException = 1 << 8,
};

// Creates a socket of one class (the provider's class reference).
using TZorSocketClass = TZorSocketBase* (*)();
template <class T>
TZorSocketBase* NewSocketOf() {
  return new T;
}

// The states of a socket. OnChangeState receives the state's code (the
// number); the event-driven socket (sockets/event_socket.h) reports opened to
// closed, the blocking socket also the four failure states, which leave it
// closed.
enum class SocketState : uint8_t {
  kOpened = 1,
  kBound = 2,
  kConnecting = 3,
  kConnected = 5,  // also: an accepted connection has started
  kListening = 7,
  kClosed = 8,
  kListenFailed = 9,     // closed because listening failed (GetLastErrorText tells why)
  kListenerLost = 10,    // closed because waiting for connections failed
  kStartFailed = 11,     // closed because starting an accepted connection, or connecting, failed
  kConnectionLost = 12,  // closed because reading or writing failed
};
// The code OnChangeState receives for a state, and the state of a code.
constexpr int StateCode(SocketState state) { return static_cast<int>(state); }
constexpr SocketState StateOfCode(int code) { return static_cast<SocketState>(code); }

// Highest event code that travels as a shared message.
inline constexpr uint16_t kLastSharedSockMessage = 20;

class TZorSocketBase {
 public:
  TZorSocketBase();
  TZorSocketBase(const TZorSocketBase&) = delete;
  TZorSocketBase& operator=(const TZorSocketBase&) = delete;

  // ---- Events (set by the owner while the socket is closed) ----
  auto OnChangeState() { return EventOf(&TZorSocketEvents::OnChangeState); }  // state code
  // A connection waits (listener).
  auto OnSessionAvailable() { return EventOf(&TZorSocketEvents::OnSessionAvailable); }
  auto OnDataReceived() { return EventOf(&TZorSocketEvents::OnDataReceived); }  // bytes can be read
  auto OnDataSent() { return EventOf(&TZorSocketEvents::OnDataSent); }  // more bytes can be sent
  // Error code (10004: cancelled).
  auto OnLookupDone() { return EventOf(&TZorSocketEvents::OnLookupDone); }
  auto OnDataOut() { return EventOf(&TZorSocketEvents::OnDataOut); }  // bytes went to the network
  auto OnDataIn() { return EventOf(&TZorSocketEvents::OnDataIn); }    // bytes came from the network
  auto OnBgException() { return EventOf(&TZorSocketEvents::OnBgException); }

  // Routes the events named in `events` (TZorSocketEventBit) to the codes
  // of `codes` called with `owner`, as if a handler calling each were
  // assigned to each: a handler assigned to the event field before is
  // dropped, one assigned after wins over the code. The other events keep
  // what they had, unless the table or owner differs from the one before:
  // then only `events` are routed. Set while closed, as the fields.
  void RouteEvents(const TZorSocketEventCodes* codes, void* owner, uint16_t events);
  // The events now routed to codes (tests, diagnostics).
  uint16_t RoutedEvents() const { return routed_; }

  // ---- Fields ----
  bool Silent() const { return silent_.load(std::memory_order_acquire); }
  // When set, no event is raised and no message is posted any more. Any thread.
  void SetSilent(bool value) { silent_.store(value, std::memory_order_release); }
  bool Restarting() const { return restarting_; }
  void SetRestarting(bool value) { restarting_ = value; }
  // The close of the connection lingers (sockets/lingering_close.h): set when
  // the connection is refused while its peer may still be sending, so that
  // the peer reads the answer rather than a reset. Any thread; taken by the
  // next close.
  bool LingerOnClose() const { return linger_on_close_.load(std::memory_order_acquire); }
  void SetLingerOnClose(bool value) { linger_on_close_.store(value, std::memory_order_release); }
  // The virtual thread that handles this socket's events; null: they are
  // handled where they arise.
  TZorThread* Thread() const { return thread_.load(std::memory_order_acquire); }
  void SetThread(TZorThread* thread) { thread_.store(thread, std::memory_order_release); }
  TZorTimeoutsOfAPI* TimeoutsOfAPI() const { return timeouts_; }
  void SetTimeoutsOfAPI(TZorTimeoutsOfAPI* timeouts) { timeouts_ = timeouts; }  // not owned

  const std::string& MultiCastGroup() const { return multicast_group_; }
  const std::string& Addr() const { return addr_; }
  const std::string& Port() const { return port_; }
  bool MultiThreaded() const { return multi_threaded_; }
  bool MultiCastEnabled() const { return multicast_enabled_; }
  bool ReuseAddress() const { return reuse_address_; }
  int MultiCastTTL() const { return multicast_ttl_; }
  bool UseUDP() const { return use_udp_; }
  // The identity under which queued messages name this socket: once the
  // socket is gone, SocketById no longer finds it.
  uint64_t SocketId() const { return id_; }

  // ---- Setters (store; a socket class may refuse while not closed) ----
  // The texts are shared (TZorSharedText): a socket given its listener's
  // settings holds the listener's block instead of copies.
  virtual void SetAddr(const std::string& value) { addr_ = value; }
  virtual void SetMultiCastEnabled(bool value) { multicast_enabled_ = value; }
  virtual void SetMultiCastGroup(const std::string& value) { multicast_group_ = value; }
  virtual void SetMultiCastTTL(int value) { multicast_ttl_ = value; }
  virtual void SetMultiThreaded(bool value) { multi_threaded_ = value; }
  virtual void SetPort(const std::string& value) { port_ = value; }
  virtual void SetUseUDP(bool value) { use_udp_ = value; }
  virtual void SetReuseAddress(bool value) { reuse_address_ = value; }

  // ---- Raising the events: silent → nothing, answer true; otherwise the
  // event is called when assigned, and the answer says whether it was ----
  virtual bool DoChangeState(SocketState state);
  virtual bool DoSessionAvailable(int code);
  virtual bool DoDataReceived(int code);
  virtual bool DoDataSent(int code);
  virtual bool DoLookupDone(int code);
  virtual bool DoDataOut(int64_t count);
  virtual bool DoDataIn(int64_t count);
  virtual bool DoBgException(const std::exception& e, bool& handled);

  // ---- Socket operations ----
  // A new, closed socket of the same class (the virtual constructor).
  virtual TZorSocketBase* NewInstance() const = 0;
  // Ask the socket to look for readable bytes again.
  virtual void NeedMoreData() = 0;
  // Open, bind and listen (TCP) or bind (UDP) on Addr:Port.
  virtual void Listen() = 0;
  // Accept a waiting connection into a new, not yet started socket; null
  // when none waits.
  virtual TZorSocketBase* GetNewSocket() = 0;
  // Start working with the accepted connection.
  virtual void StartNewSocket() = 0;
  virtual void Connect() = 0;
  // Close the connection; the socket reports the closed state.
  virtual void Close() = 0;
  // Free the socket: at once, or when its own event handling has ended.
  virtual void Release() = 0;
  // Handle one event code on the calling thread.
  virtual void DoMessage(uint16_t code, int data) = 0;
  // Take what was received (all that waits); negative on failure.
  virtual int ReceiveEx(std::string& bytes) = 0;
  // Queue bytes and start sending. Hand the bytes over (std::move) and they
  // are sent from where they lie when nothing else waits.
  virtual int SendEx(std::string bytes) = 0;
  // Queue bytes without starting to send.
  virtual int BuffEx(const std::string& bytes) = 0;
  virtual int ReceiveStr(std::string& text) = 0;
  virtual int SendStr(const std::string& text) = 0;
  virtual int BuffStr(const std::string& text) = 0;
  virtual std::string GetPeerAddr() = 0;
  virtual std::string GetPeerPort() = 0;
  virtual std::string GetLocalAddr() = 0;
  virtual std::string GetLocalPort() = 0;
  // "#" + code + ": " + text of the last error; empty when none.
  virtual std::string GetLastErrorText() = 0;

  // ---- Forms of SendEx and ReceiveEx for the hot paths ----
  // Queues head followed by body and starts sending, as SendEx of the two
  // joined. The bytes are read only during the call: what the network does
  // not take at once is kept by the socket. owned_body, when given, holds
  // body's bytes and may be taken over (moved from) instead of copied.
  // more_follows: the owner will hand over more bytes of the same stream
  // without waiting for the peer (at the latest from the data-sent report
  // that follows), so the socket may hold a partial segment back for them.
  // A socket that has reported data sent and got nothing more never keeps
  // bytes held back. This base form joins the parts and calls SendEx.
  virtual int SendParts(std::string_view head, std::string_view body, std::string* owned_body,
                        bool more_follows);
  // ---- Pieces of an open file ----
  // A socket that answers true takes pieces of an open file (SendFileParts)
  // and sends them without their bytes passing through the program.
  virtual bool CanSendFiles() const { return false; }
  // Nothing waits to be sent and the network takes data: what is handed
  // over now starts going out in the call that hands it over. The socket's
  // own thread (that of its sends); false where the socket cannot tell.
  virtual bool SendsAtOnce() const { return false; }
  // As SendParts with body the length bytes of file from offset, read when
  // they go out. The socket keeps a reference to the file while the piece
  // waits, so the descriptor is never closed (or its number reused) under
  // it. A file that ends before the piece does ends the connection. This
  // base form reads the bytes and calls SendParts; it answers -1 and sends
  // nothing when the file holds fewer than length bytes from offset.
  virtual int SendFileParts(std::string_view head, const std::shared_ptr<const UniqueFd>& file,
                            int64_t offset, size_t length, bool more_follows);
  // As ReceiveEx, but appends to out instead of replacing it, so a caller
  // that keeps out between reads reuses its storage.
  virtual int ReceiveAppend(std::string& out);

  // ---- Handing events to the virtual thread ----
  // Answering form: silent → true, nothing done; no thread → false (the
  // caller handles the event itself); otherwise posted, true.
  bool PostSockMessageAnswer(uint16_t code, int data);
  // Plain form: silent → nothing; no thread → DoMessage at once; otherwise
  // posted.
  void PostSockMessage(uint16_t code, int data);

  // The live socket with this id, or null. Any thread; the answer stays
  // valid only where the socket cannot be released meanwhile (its own
  // thread).
  static TZorSocketBase* SocketById(uint64_t id);

 protected:
  // Only Release ends a socket.
  virtual ~TZorSocketBase();

 private:
  void Post(uint16_t code, int data);
  template <class Event, class Code, class... Args>
  bool Raise(const Event& event, uint16_t bit, Code code, Args&&... args);
  template <class Fn>
  TZorEventRef<TZorSocketEvents, Fn> EventOf(Fn TZorSocketEvents::*field) {
    return TZorEventRef<TZorSocketEvents, Fn>(events_, field);
  }

  // The handlers set (On...), and the events routed to an owner's codes.
  TZorEventTablePtr events_;
  const TZorSocketEventCodes* codes_ = nullptr;
  void* owner_ = nullptr;
  uint16_t routed_ = 0;
  std::atomic<bool> silent_{false};
  bool restarting_ = false;
  std::atomic<bool> linger_on_close_{false};
  std::atomic<TZorThread*> thread_{nullptr};
  TZorSharedText multicast_group_;
  TZorSharedText addr_;
  TZorSharedText port_;
  bool multi_threaded_ = false;
  bool multicast_enabled_ = false;
  bool reuse_address_ = false;
  bool use_udp_ = false;
  int multicast_ttl_ = 0;
  TZorTimeoutsOfAPI* timeouts_ = nullptr;
  uint64_t id_ = 0;
};

// A plain socket event: one of 21 shared instances (codes 0 to 20), read-only,
// never freed while sockets exist; posting one allocates nothing. The virtual
// thread that receives it knows its socket and calls DoMessage (code, 0).
class TZorSockMessage : public TZorBaseMessage {
 public:
  explicit TZorSockMessage(uint16_t code) : Code(code) {}
  const uint16_t Code;
};
// The shared message of a code (0 to 20), or null for another code.
TZorSockMessage* SockMessage(uint16_t code);

// A socket event as a job: Run makes the socket (found by its id; a socket
// released meanwhile is skipped) handle the code with data 0 and answers
// false; Kill only forgets the socket.
class TZorSocketMessageJob : public TZorJob {
 public:
  TZorSocketMessageJob(TZorSocketBase* socket, uint16_t code);
  bool Run(TZorThread* thread) override;
  void Kill() override;
  uint16_t Code() const { return code_; }
  // The socket this job still names, or null (forgotten or gone).
  TZorSocketBase* Socket() const;

 protected:
  uint64_t socket_id_;
  uint16_t code_;
};

// An event that carries data (or a code above 20): a one-shot job. Run calls
// DoMessage (code, data), forgets the socket and answers true; Kill forgets
// the socket and frees the job.
class TZorSocketMesDataJob : public TZorSocketMessageJob {
 public:
  TZorSocketMesDataJob(TZorSocketBase* socket, uint16_t code, int data);
  bool Run(TZorThread* thread) override;
  void Kill() override;
  int Data() const { return data_; }

 private:
  int data_;
};

}  // namespace zor
