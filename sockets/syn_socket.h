// The blocking socket transport: the socket interface implemented over the
// blocking socket object, for servers set to blocking mode. It needs no
// message windows: each socket owns a virtual thread (TZorSockSynThread) on
// which all its blocking calls run as short commands that post themselves
// again while they wait, so a worker is never held longer than one short
// wait (SynAcceptWait for accepting, SynReceiveWait / SynSendWait for data).
// The waits for data are spent in the module's readiness watcher
// (sockets/syn_watcher.h), not on a worker: a read that finds nothing waits
// there up to SynReceiveWait and runs its step again, and after
// SynWatchAfterEmptyReads such waits in a row it waits there without limit
// until data or the peer's close arrives, so slow and idle connections cost
// no worker time. A write the network takes nothing from (a peer that does
// not read) waits there for room the same way (SynSendWait, then without
// limit with SynWatchStalledWrites). Only a socket the watcher cannot take
// waits on its worker. A pass of the accept loop takes every connection that
// waits, up to kSynAcceptBatch, before it gives the worker back.
//
// Commands (SynCommand) travel as shared markers (TBaseSockMessage), so the
// polling loops allocate nothing per pass. Results reach the provider as the
// socket events of the interface (SynEvent, the DoMessage codes): posted to the
// provider's thread when the socket has one, otherwise run directly (no own
// thread, or on the main thread) or through Sync on the main thread.
//
// Threads. The provider calls the operations from its own thread (or the main
// thread); the commands run on the socket's own virtual thread, except that
// the read and the write a provider with its own thread asks for run at once
// on that thread while the own thread is not using the socket object (their
// events are still posted to the provider's thread), so that a keep-alive
// request needs no turn of the own thread when the network need not be
// waited for; a response that finds nothing queued is written from the
// caller's own storage. A read of such a provider that has to wait is woken
// by the watcher on the provider's thread too (SynEvent::kReadReady), which
// runs the step there: the provider's Close and Release forget that watch
// before they return, so the watcher never posts to a provider thread that
// may have ended. Buffers,
// counters and the published addresses are shared between the two under the
// socket's lock. A socket ends only through Release: with an own thread the release
// command ends that thread, whose destructor frees the socket; without one
// (an accepted socket never started) the release runs at once and the
// socket frees itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "zor/containers/huge_buffers.h"
#include "zor/containers/ordered_maps.h"
#include "zor/platform/release_gate.h"
#include "zor/platform/sync.h"
#include "zor/sockets/blocking_socket.h"
#include "zor/sockets/socket_base.h"
#include "zor/threads/thread_pool.h"

namespace zor {

// How long one pass of the accept loop waits for a connection.
inline std::atomic<int> SynAcceptWait{100};
// How long one read or write step waits for the network.
inline std::atomic<int> SynReceiveWait{20};
inline std::atomic<int> SynSendWait{20};
// Empty receive waits in a row after which a read waits for data without
// limit; 0 keeps waiting one receive wait at a time.
inline std::atomic<int> SynWatchAfterEmptyReads{1};
// A write that found no room in one send wait waits for room without limit;
// off keeps waiting one send wait at a time.
inline std::atomic<bool> SynWatchStalledWrites{true};
// Most connections one pass of the accept loop takes.
inline constexpr int kSynAcceptBatch = 32;
// Pauses before a restarting listen or connect.
inline std::atomic<int> ListenRestartDelay{100};
inline std::atomic<int> ConnectRestartDelay{20};

// The commands of the blocking socket, run on its own thread.
enum class SynCommand : uint8_t {
  kListen = 0,
  kAcceptLoop = 1,
  kStartAccepted = 2,
  kConnect = 3,
  kRead = 4,
  kReadStep = 5,
  kWrite = 6,
  kWriteStep = 7,
  kClose = 8,
  kRelease = 9,
};
inline constexpr int kSynCommandCount = 10;

// The events the blocking socket reports to its provider (its DoMessage
// codes).
enum class SynEvent : uint16_t {
  kListening = 0,
  kConnected = 1,
  kClosed = 2,
  kDataOut = 3,
  kDataIn = 4,
  kSession = 5,
  kListenFailed = 6,
  kStartFailed = 7,
  kListenerLost = 8,
  kConnectionLost = 9,
  // Not one of the interface's reports: the readiness watcher's word to the
  // connection's thread that a read waiting for data can go on (see
  // ReadReady).
  kReadReady = 10,
};

// One command of the blocking socket; one shared instance per command.
class TBaseSockMessage : public TZorBaseMessage {
 public:
  explicit TBaseSockMessage(SynCommand code) : Code(code) {}
  const SynCommand Code;
};

// The shared command marker of a command, or null for a value that is none.
TBaseSockMessage* SynCommandMessage(SynCommand command);

// The blocking module's stop, after the thread pool closed: the readiness
// watcher's thread is joined. Main thread.
void SynSocketModuleStop();

class TZorSockSynThread;

class TZorSocketBaseSyn : public TZorSocketBase {
 public:
  TZorSocketBaseSyn();

  // ---- The socket interface ----
  void NeedMoreData() override;
  void Listen() override;
  TZorSocketBase* GetNewSocket() override;
  void StartNewSocket() override;
  void Connect() override;
  void Close() override;
  void Release() override;
  void DoMessage(uint16_t code, int data) override;
  int ReceiveEx(std::string& bytes) override;
  int ReceiveAppend(std::string& out) override;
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

  // Runs one command; answers true when it was the release (the own thread
  // ends). Raises "Unknown ID <code>" for a value that is no command. Own
  // thread only (or the calling thread for pending commands of a socket
  // without one).
  bool ExecCommand(SynCommand command);

  // The last reported state code (8 until something else is reported).
  SocketState State() const { return state_.load(std::memory_order_acquire); }
  TZorSockSynThread* OwnThread() const { return own_thread_.load(std::memory_order_acquire); }

 protected:
  ~TZorSocketBaseSyn() override;

  // ---- Primitive operations of a concrete blocking socket ----
  virtual bool PrimListen() = 0;
  // 1 when connections wait, 0 when none came within ms, -1 on error.
  virtual int PrimCountWaiting(int ms) = 0;
  // A new socket of the same class around a waiting connection, or null.
  virtual TZorSocketBaseSyn* PrimAccept() = 0;
  // The last count or accept failed for want of descriptors or buffers (the
  // connection stays queued).
  virtual bool PrimOutOfResources() { return false; }
  virtual bool PrimStartAccepted() = 0;
  virtual bool PrimConnect() = 0;
  virtual void PrimClose() = 0;
  // Waits up to ms for bytes: false on failure; true with the bytes,
  // possibly none.
  virtual bool PrimReceive(std::string& bytes, int ms) = 0;
  // Takes only what waits: true with no bytes when nothing does, the peer's
  // close included (the read then waits in the watcher, whose report brings
  // it back to PrimReceive, which tells the close apart).
  virtual bool PrimReceiveWaiting(std::string& bytes) { return PrimReceive(bytes, 0); }
  // Sends `chunk` from the 1-based position, waiting up to ms for room;
  // bytes sent, negative on failure.
  virtual int PrimSend(const std::string& chunk, int64_t position, int ms) = 0;
  // The local (peer's) address the last listen, connect or start found;
  // false when there is none. Called under the socket's lock from any
  // thread, only while the own thread leaves the names as they are (see
  // RecordAddresses).
  virtual bool PrimName(bool peer, TZorSockAddrIn6& name) = 0;
  virtual std::string PrimLastErrorText() = 0;
  // The descriptor the readiness watcher can wait on while a read idles, or
  // -1 (the read then keeps polling).
  virtual int PrimHandle() { return -1; }

 private:
  friend class TZorSockSynThread;

  // Calls on the release gate around the operations that may queue
  // commands: without an own thread the commands queued meanwhile run when
  // the outermost one ends. Answers false when the socket freed itself
  // (release ran).
  void EnterBusy();
  bool LeaveBusy();
  void QueueCommand(SynCommand command);
  void EnsureOwnThread();
  // Reports the event `times` times over.
  void Report(SynEvent event, int times = 1);
  void ReportState(SocketState state);
  // The data-out and data-in events on the provider's side.
  void ReportDataOut();
  void ReportDataIn();
  void RecordError();
  // The address texts are made on demand from the names the concrete
  // socket keeps: RecordAddresses publishes them (the local one, and the
  // peer's with with_peer) once a listen, connect or start succeeded, and
  // ForgetAddresses withdraws them before one of those rewrites them. Own
  // thread only.
  void RecordAddresses(bool with_peer);
  void ForgetAddresses();
  std::string AddressText(bool peer, bool port);
  // Closes the blocking socket if open, clears reading and writing; answers
  // whether it was connected or listening (both then cleared).
  bool CloseConnection();
  // A listener paused at the descriptor limit runs its accept loop again
  // (any thread; see sockets/descriptor_limit.h).
  static void ResumeAcceptLoop(void* socket);
  // One function per command; own thread only.
  void CmdListen();
  void CmdAcceptLoop();
  void CmdStart(SynCommand command);  // start accepted, or connect
  void CmdRead();
  void CmdReadStep();
  void CmdWrite();
  void CmdWriteStep();
  // The accept loop's pass over `waiting` connections; false when it paused
  // at the descriptor limit.
  bool AcceptWaiting(int waiting, uint64_t generation);
  // Takes the whole send buffer as the next chunk; an empty buffer ends the
  // send request, so the next SendEx queues a write again.
  void TakeChunk();
  // Whether the readiness watcher can take this socket's waits (else they
  // run on the worker).
  bool CanWatch();
  // Hands a read that found nothing (a write that found no room) to the
  // readiness watcher, for one receive (send) wait or without limit; false
  // when it cannot take it. Own thread only.
  bool WatchIdleRead();
  bool WatchStalledWrite();
  // End a watch of the read (the write), if any. Own thread only.
  void ForgetIdleRead();
  void ForgetStalledWrite();
  // Freed through the own thread or by the inline release only.
  void FreeSelf();
  // The read step the readiness watcher brought back, on the connection's
  // thread: run there when nothing else uses the socket object, else handed
  // to the own thread.
  void ReadReady();
  // Close and Release on the connection's thread: the watcher must be done
  // with that thread before it can end, so a read waiting there is
  // forgotten before they return.
  void ForgetProviderWatch();
  // The read or write command the provider's thread asks for runs at once
  // on that thread when nothing else uses the socket object, instead of a
  // turn of the own thread and its event's way back (see RunHere). Answers
  // false when it did not run (the caller queues it).
  bool RunHere(SynCommand command);
  bool MayRunHere() const;
  // Runs the command under the use flag; a failure closes the connection.
  void ExecHere(SynCommand command);
  // SendEx's bytes become the chunk and are written at once when nothing
  // else waits to be sent and the write may run here; false: not taken.
  bool SendHere(std::string& bytes);
  // Who uses the socket object: a command on the own thread, or one that
  // RunHere runs. The own thread waits for its turn, briefly (RunHere holds
  // it for calls that do not wait); RunHere never waits for it.
  bool TryUse() { return !in_use_.exchange(true, std::memory_order_acquire); }
  void Use();
  void EndUse() { in_use_.store(false, std::memory_order_release); }

  std::atomic<TZorSockSynThread*> own_thread_{nullptr};

  // One of a few shared locks, chosen by the object's address: every
  // section under it is short and takes no other lock, so sockets sharing
  // one only ever wait for each other briefly, and a blocking server saves
  // a mutex per connection.
  TZorCritSec& Lock() const;
  // Guarded by Lock().
  uint32_t received_unreported_ = 0;
  uint32_t sent_unreported_ = 0;
  uint32_t bytes_queued_ = 0;
  bool read_requested_ = false;
  bool send_requested_ = false;
  // The names of RecordAddresses are published (written by the own thread).
  bool local_known_ = false;
  bool peer_known_ = false;
  TZorHugeByteArray receive_buffer_;
  TZorHugeByteArray send_buffer_;
  // Made by the first error: most connections never have one.
  std::unique_ptr<std::string> last_error_text_;
  // Connections taken and not yet handed out (a listener's; made by the
  // first).
  std::unique_ptr<tXObjListOf<TZorSocketBaseSyn>> accepted_;

  // Pending commands of a socket without an own thread, and the operations
  // in flight, whose outermost end runs them. Used by the thread calling the
  // operations.
  // Made by the first such command: a socket with an own thread has none.
  std::unique_ptr<BasicXList<SynCommand>> pending_;
  ReleaseGate gate_;

  std::atomic<SocketState> state_{SocketState::kClosed};

  // Command flags: written by the commands on the own thread, read by the
  // event handling on the provider's side.
  std::atomic<bool> reading_{false}, writing_{false}, listening_{false}, connected_{false},
      open_{false};
  // See TryUse.
  std::atomic<bool> in_use_{false};
  // Close or Release was asked for: RunHere leaves the commands to the own
  // thread from then on, after the close in its queue.
  std::atomic<bool> closing_{false};
  // A read that waits in the watcher is woken on the provider's thread (set
  // by the start of a connection that has one). That thread calls Close or
  // Release before it ends, which forget such a watch.
  std::atomic<bool> provider_reads_{false};
  // Own thread only, from here on (the small ones first, in the room the
  // flags leave): a read step put off while the write waits in the readiness
  // watcher, the watcher refusing this socket (its waits then run on the
  // worker), and the empty receive waits in a row.
  bool read_deferred_ = false;
  bool ticket_is_write_ = false;     // which of the two ticket_ is for
  bool ticket_to_provider_ = false;  // its post goes to the connection's thread
  bool watch_refused_ = false;
  // The descriptor stays in the watcher's set between watches (see
  // sockets/syn_watcher.h) and leaves it when the connection closes.
  bool in_watch_set_ = false;
  int empty_reads_ = 0;
  // The chunk being written and the 1-based position of its next byte.
  std::string chunk_;
  int64_t position_ = 1;
  // The ticket of the read or the write waiting in the readiness watcher (0:
  // none; never both at once, see WatchIdleRead).
  uint64_t ticket_ = 0;
  bool ReadWatched() const { return ticket_ != 0 && !ticket_is_write_; }
  bool WriteWatched() const { return ticket_ != 0 && ticket_is_write_; }
};

// The blocking socket over the blocking socket object.
class TZorSynSocket : public TZorSocketBaseSyn {
 public:
  TZorSynSocket() = default;
  TZorSocketBase* NewInstance() const override { return new TZorSynSocket; }

 protected:
  ~TZorSynSocket() override;
  bool PrimListen() override;
  int PrimCountWaiting(int ms) override;
  TZorSocketBaseSyn* PrimAccept() override;
  bool PrimStartAccepted() override;
  bool PrimOutOfResources() override;
  bool PrimConnect() override;
  void PrimClose() override;
  bool PrimReceive(std::string& bytes, int ms) override;
  bool PrimReceiveWaiting(std::string& bytes) override;
  int PrimSend(const std::string& chunk, int64_t position, int ms) override;
  bool PrimName(bool peer, TZorSockAddrIn6& name) override;
  std::string PrimLastErrorText() override;
  int PrimHandle() override;

 private:
  // Inside the socket rather than beside it: one heap block less per
  // connection.
  TZorSocket sock_;
};

// The virtual thread that runs one blocking socket's commands.
class TZorSockSynThread : public TZorThread {
 public:
  explicit TZorSockSynThread(TZorSocketBaseSyn* socket) : socket_(socket) {}
  TZorSocketBaseSyn* Socket() const { return socket_; }

 protected:
  ~TZorSockSynThread() override;
  bool RunJob() override;

 private:
  TZorSocketBaseSyn* socket_;
};

}  // namespace zor
