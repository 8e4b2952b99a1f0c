#include "zor/sockets/syn_socket.h"

#include <errno.h>

#include <array>
#include <mutex>

#include "zor/log/log_files.h"
#include "zor/platform/clock.h"
#include "zor/sockets/descriptor_limit.h"
#include "zor/sockets/lingering_close.h"
#include "zor/sockets/syn_watcher.h"

namespace zor {
namespace {

// The ten shared command markers; built with the module, read-only after.
const std::array<TBaseSockMessage, 10>& CommandMessages() {
  static const std::array<TBaseSockMessage, 10> messages{
      TBaseSockMessage(0), TBaseSockMessage(1), TBaseSockMessage(2), TBaseSockMessage(3),
      TBaseSockMessage(4), TBaseSockMessage(5), TBaseSockMessage(6), TBaseSockMessage(7),
      TBaseSockMessage(8), TBaseSockMessage(9)};
  return messages;
}
// Built before any socket can post one, so the polling loops never race on
// the first use.
[[maybe_unused]] const auto& kBuiltAtStart = CommandMessages();

// The command code of a queued marker, or -1 when it is none of ours.
int CommandCodeOf(const TZorPostable* job) {
  const auto& all = CommandMessages();
  for (const TBaseSockMessage& m : all)
    if (&m == job) return m.Code;
  return -1;
}

// Event codes reported to the provider.
enum : uint16_t {
  kEvListening = 0,
  kEvConnected = 1,
  kEvClosed = 2,
  kEvDataOut = 3,
  kEvDataIn = 4,
  kEvSession = 5,
  kEvListenFailed = 6,
  kEvStartFailed = 7,
  kEvListenerLost = 8,
  kEvConnectionLost = 9,
};

}  // namespace

TBaseSockMessage* SynCommandMessage(int code) {
  if (code < 0 || code > 9) return nullptr;
  return const_cast<TBaseSockMessage*>(&CommandMessages()[static_cast<size_t>(code)]);
}

// ---- TZorSocketBaseSyn -------------------------------------------------------

TZorSocketBaseSyn::TZorSocketBaseSyn() = default;

TZorSocketBaseSyn::~TZorSocketBaseSyn() {
  try {
    if (OwnThread() != nullptr) {
      // Only the own thread's end or the inline release may free a socket;
      // a socket freed under its running thread would be used after free.
      throw Exception("Destroy directly!?");
    }
    ForgetIdleRead();
    ForgetStalledWrite();
    CancelAcceptPause(this);
    reading_ = writing_ = listening_ = connected_ = false;
    open_ = false;
    while (accepted_ && !accepted_->Empty()) accepted_->RemoveFirst()->Release();
  } catch (...) {
    if (LogExceptions) LogException("TZorSocketBaseSyn.Destroy", std::current_exception(), "ERROR");
  }
}

void TZorSocketBaseSyn::FreeSelf() { delete this; }

void TZorSocketBaseSyn::EnsureOwnThread() {
  if (OwnThread() != nullptr) return;
  // The watcher (a thread with its own descriptors) comes up with the first
  // blocking socket, so its descriptors belong to the module's fixed cost
  // from the start rather than appearing with the first idle connection.
  SynStartWatcher();
  own_thread_.store(new TZorSockSynThread(this), std::memory_order_release);
}

void TZorSocketBaseSyn::EnterBusy() { ++busy_; }

bool TZorSocketBaseSyn::LeaveBusy() {
  if (--busy_ > 0 || !pending_ || pending_->Empty()) return true;
  // Commands queued while the socket had no own thread run here, in order,
  // until none is left or the release ran.
  while (!pending_->Empty()) {
    int code = pending_->RemoveFirst();
    bool released = false;
    try {
      released = ExecCommand(code);
    } catch (const std::exception& e) {
      if (LogExceptions)
        LogException("TZorSocketBaseSyn.ExecCommand(" + std::to_string(code) + ")", e, "ERROR");
    }
    if (released) {
      FreeSelf();
      return false;
    }
  }
  return true;
}

void TZorSocketBaseSyn::QueueCommand(int code) {
  if (TZorSockSynThread* thread = OwnThread()) {
    TZorThread::PostJob(thread, SynCommandMessage(code));
    return;
  }
  if (!pending_) pending_ = std::make_unique<BasicXList<int>>(32);
  pending_->AddLast(code);
  if (busy_ == 0) {
    EnterBusy();
    LeaveBusy();
  }
}

void TZorSocketBaseSyn::Listen() {
  EnsureOwnThread();
  QueueCommand(kSynListen);
}

void TZorSocketBaseSyn::StartNewSocket() {
  EnsureOwnThread();
  QueueCommand(kSynStartAccepted);
}

void TZorSocketBaseSyn::Connect() {
  EnsureOwnThread();
  QueueCommand(kSynConnect);
}

TZorCritSec& TZorSocketBaseSyn::Lock() const {
  // On cache lines of their own, so that sockets on different locks do not
  // share a line either.
  struct alignas(64) Shared {
    TZorCritSec lock;
  };
  // Never freed: sockets may still be released while statics go away.
  static auto* locks = new std::array<Shared, 64>;
  return (*locks)[(reinterpret_cast<uintptr_t>(this) >> 6) % locks->size()].lock;
}

TZorSocketBase* TZorSocketBaseSyn::GetNewSocket() {
  std::lock_guard<TZorCritSec> guard(Lock());
  if (!accepted_ || accepted_->Empty()) return nullptr;
  return accepted_->RemoveFirst();
}

void TZorSocketBaseSyn::NeedMoreData() {
  EnterBusy();
  bool queue = false;
  {
    std::lock_guard<TZorCritSec> guard(Lock());
    if (!read_requested_) read_requested_ = queue = true;
  }
  if (queue) QueueCommand(kSynRead);
  LeaveBusy();
}

void TZorSocketBaseSyn::Close() {
  EnterBusy();
  QueueCommand(kSynClose);
  LeaveBusy();
}

void TZorSocketBaseSyn::Release() {
  // With an own thread the release command ends that thread, which frees the
  // socket: nothing here may touch the socket once the command is posted.
  if (TZorSockSynThread* thread = OwnThread()) {
    TZorThread::PostJob(thread, SynCommandMessage(kSynRelease));
    return;
  }
  EnterBusy();
  QueueCommand(kSynRelease);
  LeaveBusy();
}

int TZorSocketBaseSyn::SendEx(std::string bytes) {
  EnterBusy();
  int count = static_cast<int>(bytes.size());
  bool queue = false;
  {
    std::lock_guard<TZorCritSec> guard(Lock());
    send_buffer_.Add(bytes);
    bytes_queued_ += static_cast<uint32_t>(count);
    if (send_buffer_.Size() > 0 && !send_requested_) send_requested_ = queue = true;
  }
  if (queue) QueueCommand(kSynWrite);
  LeaveBusy();
  return count;
}

int TZorSocketBaseSyn::SendStr(const std::string& text) { return SendEx(text); }

int TZorSocketBaseSyn::BuffEx(const std::string& bytes) {
  std::lock_guard<TZorCritSec> guard(Lock());
  send_buffer_.Add(bytes);
  bytes_queued_ += static_cast<uint32_t>(bytes.size());
  return static_cast<int>(bytes.size());
}

int TZorSocketBaseSyn::BuffStr(const std::string& text) { return BuffEx(text); }

int TZorSocketBaseSyn::ReceiveEx(std::string& bytes) {
  std::lock_guard<TZorCritSec> guard(Lock());
  bytes = receive_buffer_.Get();
  receive_buffer_.Clear();
  return static_cast<int>(bytes.size());
}

int TZorSocketBaseSyn::ReceiveStr(std::string& text) { return ReceiveEx(text); }

std::string TZorSocketBaseSyn::AddressText(bool peer, bool port) {
  TZorSockAddrIn6 name{};
  {
    std::lock_guard<TZorCritSec> guard(Lock());
    if (!(peer ? peer_known_ : local_known_) || !PrimName(peer, name)) return std::string();
  }
  return port ? std::to_string(SockAddrPort(name)) : SockAddrToText(name);
}

std::string TZorSocketBaseSyn::GetPeerAddr() { return AddressText(true, false); }
std::string TZorSocketBaseSyn::GetPeerPort() { return AddressText(true, true); }
std::string TZorSocketBaseSyn::GetLocalAddr() { return AddressText(false, false); }
std::string TZorSocketBaseSyn::GetLocalPort() { return AddressText(false, true); }
std::string TZorSocketBaseSyn::GetLastErrorText() {
  std::lock_guard<TZorCritSec> guard(Lock());
  return last_error_text_ ? *last_error_text_ : std::string();
}

void TZorSocketBaseSyn::RecordError() {
  std::string text = PrimLastErrorText();
  std::lock_guard<TZorCritSec> guard(Lock());
  if (last_error_text_)
    *last_error_text_ = std::move(text);
  else if (!text.empty())
    last_error_text_ = std::make_unique<std::string>(std::move(text));
}

void TZorSocketBaseSyn::RecordAddresses(bool with_peer) {
  std::lock_guard<TZorCritSec> guard(Lock());
  local_known_ = true;
  peer_known_ = with_peer;
}

void TZorSocketBaseSyn::ForgetAddresses() {
  // The flags change only here and in RecordAddresses, on this thread.
  if (!local_known_ && !peer_known_) return;
  std::lock_guard<TZorCritSec> guard(Lock());
  local_known_ = peer_known_ = false;
}

bool TZorSocketBaseSyn::WatchIdleRead() {
  int after = SynWatchAfterEmptyReads.load(std::memory_order_relaxed);
  if (after <= 0 || ++empty_reads_ < after) return false;
  TZorSockSynThread* thread = OwnThread();
  int fd = PrimHandle();
  // One watch per descriptor: a read never waits there beside a write.
  if (thread == nullptr || fd < 0 || ticket_ != 0) return false;
  ticket_ = SynWatch(fd, thread, kSynReadStep, false);
  ticket_is_write_ = false;
  return ticket_ != 0;
}

bool TZorSocketBaseSyn::WatchStalledWrite() {
  if (!SynWatchStalledWrites.load(std::memory_order_relaxed)) return false;
  TZorSockSynThread* thread = OwnThread();
  int fd = PrimHandle();
  if (thread == nullptr || fd < 0 || ticket_ != 0) return false;
  ticket_ = SynWatch(fd, thread, kSynWriteStep, true);
  ticket_is_write_ = true;
  return ticket_ != 0;
}

void TZorSocketBaseSyn::ForgetIdleRead() {
  if (!ReadWatched()) return;
  SynForget(ticket_);
  ticket_ = 0;
}

void TZorSocketBaseSyn::ForgetStalledWrite() {
  if (!WriteWatched()) return;
  SynForget(ticket_);
  ticket_ = 0;
}

void TZorSocketBaseSyn::ResumeAcceptLoop(void* socket) {
  // The listener forgets its pause before its thread can end.
  if (TZorSockSynThread* thread = static_cast<TZorSocketBaseSyn*>(socket)->OwnThread())
    TZorThread::PostJob(thread, SynCommandMessage(kSynAcceptLoop));
}

bool TZorSocketBaseSyn::CloseConnection() {
  // The watcher must be done with the socket before its descriptor closes
  // (the number may be reused at once) or its thread ends; so must a pause
  // at the descriptor limit.
  ForgetIdleRead();
  ForgetStalledWrite();
  if (listening_) CancelAcceptPause(this);
  empty_reads_ = 0;
  read_deferred_ = false;
  if (open_) {
    PrimClose();
    open_ = false;
  }
  reading_ = false;
  writing_ = false;
  bool was = connected_ || listening_;
  connected_ = false;
  listening_ = false;
  return was;
}

void TZorSocketBaseSyn::Report(uint16_t event) {
  if (PostSockMessageAnswer(event, 0)) return;
  TZorSockSynThread* thread = OwnThread();
  if (thread == nullptr || InsideMainThread()) {
    DoMessage(event, 0);
  } else {
    Sync(thread, [this, event] { DoMessage(event, 0); });
  }
}

bool TZorSocketBaseSyn::ExecCommand(int code) {
  switch (code) {
    case kSynListen: {
      if (listening_) return false;
      if (Restarting()) {
        SetRestarting(false);
        Sleep(static_cast<uint32_t>(ListenRestartDelay.load()));
      }
      ForgetAddresses();
      StartAcceptRetry();
      if (PrimListen()) {
        listening_ = true;
        open_ = true;
        RecordAddresses(false);
        Report(kEvListening);
        QueueCommand(kSynAcceptLoop);
      } else {
        RecordError();
        Report(kEvListenFailed);
      }
      return false;
    }
    case kSynAcceptLoop: {
      if (!listening_) return false;
      const uint64_t generation = DescriptorGeneration();
      int waiting = PrimCountWaiting(SynAcceptWait.load());
      if (waiting < 0 && PrimOutOfResources()) {
        PauseAccept(this, &TZorSocketBaseSyn::ResumeAcceptLoop, generation);
        return false;
      }
      if (waiting < 0) {
        listening_ = false;
        RecordError();
        Report(kEvListenerLost);
        return false;
      }
      // The count only tells that connections wait, not how many: after
      // taking them, look again without waiting, so that a burst is taken in
      // one pass instead of one connection per turn of the listener (a turn
      // can be long when many sockets share the workers). Bounded, so the
      // listener still gives the worker back.
      int taken = 0;
      while (waiting > 0 && taken < kSynAcceptBatch) {
        bool more = true;
        for (int i = 0; i < waiting && taken < kSynAcceptBatch; ++i) {
          TZorSocketBaseSyn* accepted = PrimAccept();
          if (accepted == nullptr) {
            // Out of descriptors the connection stays queued and the
            // listener readable: the next pass would find it at once, and
            // fail again, without end. The loop rests instead, off the
            // workers, until a descriptor is free or the retry wait passed.
            if (PrimOutOfResources()) {
              PauseAccept(this, &TZorSocketBaseSyn::ResumeAcceptLoop, generation);
              return false;
            }
            more = false;
            break;
          }
          ++taken;
          {
            std::lock_guard<TZorCritSec> guard(Lock());
            if (!accepted_) accepted_ = std::make_unique<tXObjListOf<TZorSocketBaseSyn>>(32);
            accepted_->AddLast(accepted);
          }
          Report(kEvSession);
        }
        // A failing look is left to the next pass's wait, which reports it.
        waiting = more && taken < kSynAcceptBatch ? PrimCountWaiting(0) : 0;
      }
      QueueCommand(kSynAcceptLoop);
      return false;
    }
    case kSynStartAccepted:
    case kSynConnect: {
      if (connected_) return false;
      bool ok;
      ForgetAddresses();
      if (code == kSynConnect) {
        if (Restarting()) {
          SetRestarting(false);
          Sleep(static_cast<uint32_t>(ConnectRestartDelay.load()));
        }
        ok = PrimConnect();
      } else {
        ok = PrimStartAccepted();
      }
      if (ok) {
        open_ = true;
        connected_ = true;
        chunk_.clear();
        position_ = 1;
        RecordAddresses(true);
        Report(kEvConnected);
      } else {
        RecordError();
        Report(kEvStartFailed);
      }
      return false;
    }
    case kSynRead:
      if (reading_) return false;
      reading_ = true;
      empty_reads_ = 0;
      [[fallthrough]];
    case kSynReadStep: {
      // While the read waits in the watcher only the watcher posts this
      // step: the socket is readable (or closed), so the watch is done.
      ForgetIdleRead();
      if (!reading_) return false;
      if (writing_) {
        // While the write waits in the watcher, the step would only post
        // itself again and again; the write's wake-up brings it back.
        if (WriteWatched())
          read_deferred_ = true;
        else
          QueueCommand(kSynReadStep);
        return false;
      }
      std::string bytes;
      if (!PrimReceive(bytes)) {
        reading_ = false;
        connected_ = false;
        RecordError();
        Report(kEvConnectionLost);
      } else if (bytes.empty()) {
        if (!WatchIdleRead()) QueueCommand(kSynReadStep);
      } else {
        reading_ = false;
        empty_reads_ = 0;
        {
          std::lock_guard<TZorCritSec> guard(Lock());
          read_requested_ = false;
          receive_buffer_.Add(bytes);
          received_unreported_ += static_cast<uint32_t>(bytes.size());
        }
        Report(kEvDataIn);
      }
      return false;
    }
    case kSynWrite:
      if (writing_) return false;
      writing_ = true;
      [[fallthrough]];
    case kSynWriteStep: {
      // While the write waits in the watcher only the watcher posts this
      // step: the network has room again (or the connection failed).
      if (WriteWatched()) {
        ForgetStalledWrite();
        if (read_deferred_) {
          read_deferred_ = false;
          QueueCommand(kSynReadStep);
        }
      }
      if (!writing_) return false;
      // Takes the whole send buffer as the next chunk; an empty buffer ends
      // the send request, so the next SendEx queues a write again.
      auto take_chunk = [this] {
        std::lock_guard<TZorCritSec> guard(Lock());
        chunk_ = send_buffer_.Get();
        send_buffer_.Clear();
        position_ = 1;
        if (chunk_.empty()) send_requested_ = false;
      };
      if (chunk_.empty()) take_chunk();
      if (chunk_.empty()) {
        writing_ = false;
        return false;
      }
      int sent = PrimSend(chunk_, position_);
      if (sent < 0) {
        writing_ = false;
        connected_ = false;
        RecordError();
        Report(kEvConnectionLost);
        return false;
      }
      position_ += sent;
      if (position_ > static_cast<int64_t>(chunk_.size())) {
        // Each chunk comes in its own storage, so keeping this one's would
        // only leave a piece's worth of memory on every idle connection.
        std::string().swap(chunk_);
        take_chunk();
      }
      if (!chunk_.empty()) {
        if (sent > 0 || !WatchStalledWrite()) QueueCommand(kSynWriteStep);
      } else {
        writing_ = false;
      }
      if (sent > 0) {
        {
          std::lock_guard<TZorCritSec> guard(Lock());
          sent_unreported_ += static_cast<uint32_t>(sent);
        }
        Report(kEvDataOut);
      }
      return false;
    }
    case kSynClose:
    case kSynRelease: {
      if (CloseConnection()) Report(kEvClosed);
      return code == kSynRelease;
    }
    default:
      throw Exception("Unknown ID " + std::to_string(code));
  }
}

void TZorSocketBaseSyn::ReportState(SocketState state) {
  // The failure states are reported each time; the socket then stands
  // closed, so a later "closed" report is not raised again.
  if (state >= SocketState::kListenFailed) {
    state_.store(SocketState::kClosed, std::memory_order_release);
    DoChangeState(state);
    return;
  }
  if (state_.exchange(state, std::memory_order_acq_rel) != state) DoChangeState(state);
}

void TZorSocketBaseSyn::DoMessage(uint16_t code, int /*data*/) {
  switch (code) {
    case kEvListening:
      ReportState(SocketState::kListening);
      break;
    case kEvConnected:
      ReportState(SocketState::kConnected);
      DoDataSent(0);
      break;
    case kEvClosed:
      ReportState(SocketState::kClosed);
      break;
    case kEvDataOut: {
      if (!connected_) break;
      uint32_t count, queued;
      {
        std::lock_guard<TZorCritSec> guard(Lock());
        count = sent_unreported_;
        sent_unreported_ = 0;
        bytes_queued_ -= std::min(count, bytes_queued_);
        queued = bytes_queued_;
      }
      if (count != 0) DoDataOut(count);
      if (queued == 0) DoDataSent(0);
      break;
    }
    case kEvDataIn: {
      if (!connected_) break;
      uint32_t count;
      {
        std::lock_guard<TZorCritSec> guard(Lock());
        count = received_unreported_;
        received_unreported_ = 0;
      }
      if (count != 0) {
        DoDataIn(count);
        DoDataReceived(0);
      }
      break;
    }
    case kEvSession:
      DoSessionAvailable(0);
      break;
    case kEvListenFailed:
      ReportState(SocketState::kListenFailed);
      break;
    case kEvStartFailed:
      ReportState(SocketState::kStartFailed);
      break;
    case kEvListenerLost:
      ReportState(SocketState::kListenerLost);
      break;
    case kEvConnectionLost:
      ReportState(SocketState::kConnectionLost);
      break;
    default:
      break;
  }
}

// ---- TZorSynSocket -------------------------------------------------------------

// The socket object closes its descriptors as it goes.
TZorSynSocket::~TZorSynSocket() = default;

bool TZorSynSocket::PrimListen() { return sock_.Listen(Addr(), Port(), TimeoutsOfAPI()); }
int TZorSynSocket::PrimCountWaiting(int ms) { return sock_.CanRead(ms); }

TZorSocketBaseSyn* TZorSynSocket::PrimAccept() {
  // Taken before the new socket is made, so that nothing is made when no
  // connection waits; should making it fail, the connection closes.
  UniqueFd accepted = sock_.AcceptHandle();
  if (!accepted.Valid()) return nullptr;
  auto* socket = new TZorSynSocket;
  socket->sock_.AdoptAccepted(std::move(accepted));
  socket->SetTimeoutsOfAPI(TimeoutsOfAPI());
  return socket;
}

bool TZorSynSocket::PrimStartAccepted() { return sock_.StartAccepted(); }
bool TZorSynSocket::PrimOutOfResources() {
  const int code = sock_.LastErrorCode();
  return code == WinSockErrorFromErrno(EMFILE) || code == WinSockErrorFromErrno(ENOBUFS);
}
bool TZorSynSocket::PrimConnect() { return sock_.Connect(Addr(), Port(), TimeoutsOfAPI()); }
void TZorSynSocket::PrimClose() {
  if (LingerOnClose() && sock_.IsOpen()) {
    // The close lingers on the lingerer's thread, not on this one. Writes run
    // before the close command, so nothing of the answer is left to send.
    SetLingerOnClose(false);
    LingeringClose(sock_.TakeHandle(), std::string());
    return;
  }
  sock_.Close();
}
bool TZorSynSocket::PrimReceive(std::string& bytes) {
  return sock_.ReceiveBytes(bytes, SynReceiveWait.load());
}
int TZorSynSocket::PrimSend(const std::string& chunk, int64_t position) {
  return sock_.SendBytes(chunk, position, SynSendWait.load());
}
bool TZorSynSocket::PrimName(bool peer, TZorSockAddrIn6& name) {
  // Never made here: another thread may be asking.
  return peer ? sock_.PeerName(name) : sock_.LocalName(name);
}
std::string TZorSynSocket::PrimLastErrorText() { return sock_.GetLastErrorText(); }
int TZorSynSocket::PrimHandle() { return sock_.Handle(); }

// ---- TZorSockSynThread ------------------------------------------------------------

TZorSockSynThread::~TZorSockSynThread() {
  try {
    if (TZorSocketBaseSyn* socket = socket_) {
      socket_ = nullptr;
      socket->CloseConnection();
      socket->own_thread_.store(nullptr, std::memory_order_release);
      socket->FreeSelf();
    }
  } catch (...) {
    if (LogExceptions) LogException("TZorSockSynThread.Destroy", std::current_exception(), "ERROR");
  }
}

bool TZorSockSynThread::RunJob() {
  try {
    TZorPostable* job = CurrentJob();
    int code = CommandCodeOf(job);
    if (code >= 0) {
      if (socket_ == nullptr) return true;
      try {
        return socket_->ExecCommand(code);
      } catch (const std::exception& e) {
        if (LogExceptions)
          LogException("TZorSockSynThread.RunJob Sock.Exec_Message(" + std::to_string(code) + ")",
                       e, "ERROR");
        // Ending the thread here would free the socket under its provider.
        // The connection is closed and reported lost instead; the provider's
        // Release then ends the thread as usual.
        if (socket_->CloseConnection()) socket_->Report(kEvConnectionLost);
        return false;
      }
    }
    try {
      return TZorThread::RunJob();
    } catch (const std::exception& e) {
      if (LogExceptions)
        LogException("TZorSockSynThread.RunJob(" + (job ? job->ClassName() : std::string()) + ")",
                     e, "ERROR");
      return true;
    }
  } catch (...) {
    if (LogExceptions) LogException("TZorSockSynThread.RunJob", std::current_exception(), "ERROR");
    return true;
  }
}

}  // namespace zor
