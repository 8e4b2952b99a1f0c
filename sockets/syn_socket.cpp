#include "zor/sockets/syn_socket.h"

#include <errno.h>

#include <array>
#include <mutex>
#include <thread>
#include <utility>

#include "zor/log/log_files.h"
#include "zor/platform/clock.h"
#include "zor/sockets/descriptor_limit.h"
#include "zor/sockets/lingering_close.h"
#include "zor/sockets/syn_watcher.h"

namespace zor {
namespace {

// The shared command markers, one per command in the order of their codes;
// built with the module, read-only after.
using CommandMarkers = std::array<TBaseSockMessage, kSynCommandCount>;

template <size_t... I>
CommandMarkers MakeMarkers(std::index_sequence<I...>) {
  return {TBaseSockMessage(static_cast<SynCommand>(I))...};
}

const CommandMarkers& CommandMessages() {
  static const CommandMarkers messages = MakeMarkers(std::make_index_sequence<kSynCommandCount>());
  return messages;
}
// Built before any socket can post one, so the polling loops never race on
// the first use.
[[maybe_unused]] const auto& kBuiltAtStart = CommandMessages();

// The command of a queued marker; false when it is none of ours.
bool CommandOf(const TZorPostable* job, SynCommand& command) {
  for (const TBaseSockMessage& m : CommandMessages())
    if (&m == job) {
      command = m.Code;
      return true;
    }
  return false;
}

// The most room a thread keeps for the read step's bytes between reads.
constexpr size_t kKeptReadRoom = 4096;

std::string CommandText(SynCommand command) { return std::to_string(static_cast<int>(command)); }

void LogCommandFailure(SynCommand command, const std::exception& e) {
  if (LogExceptions)
    LogException("TZorSockSynThread.RunJob Sock.Exec_Message(" + CommandText(command) + ")", e,
                 "ERROR");
}

}  // namespace

TBaseSockMessage* SynCommandMessage(SynCommand command) {
  const auto index = static_cast<size_t>(command);
  if (index >= static_cast<size_t>(kSynCommandCount)) return nullptr;
  return const_cast<TBaseSockMessage*>(&CommandMessages()[index]);
}

void SynSocketModuleStop() { SynStopWatcher(); }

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

void TZorSocketBaseSyn::Use() {
  while (!TryUse()) std::this_thread::yield();
}

bool TZorSocketBaseSyn::MayRunHere() const {
  // Only where the command's events go to the provider's thread as jobs
  // (never into the provider code that asked for the command), and only
  // while the own thread is not using the socket object (TryUse, after
  // this): its queue may hold steps of a read or a write in progress, which
  // the command's flags leave to it, and a close, which closing_ keeps in
  // front.
  return OwnThread() != nullptr && Thread() != nullptr &&
         !closing_.load(std::memory_order_relaxed) && connected_;
}

void TZorSocketBaseSyn::ExecHere(SynCommand command) {
  try {
    ExecCommand(command);
  } catch (const std::exception& e) {
    LogCommandFailure(command, e);
    if (CloseConnection()) Report(SynEvent::kConnectionLost);
  }
}

bool TZorSocketBaseSyn::RunHere(SynCommand command) {
  if (!MayRunHere() || !TryUse()) return false;
  // The waits of a socket the watcher refuses are spent on the own thread's
  // worker, not on the provider's.
  const bool run = connected_ && CanWatch();
  if (run) ExecHere(command);
  EndUse();
  return run;
}

bool TZorSocketBaseSyn::SendHere(std::string& bytes) {
  if (bytes.empty() || !MayRunHere() || !TryUse()) return false;
  // Nothing queued and no write in progress (a write in progress keeps
  // send_requested_ until its chunk and the buffer are empty).
  bool here = false;
  if (connected_ && CanWatch() && chunk_.empty()) {
    std::lock_guard<TZorCritSec> guard(Lock());
    if (!send_requested_ && send_buffer_.Size() == 0) {
      send_requested_ = here = true;
      bytes_queued_ += static_cast<uint32_t>(bytes.size());
    }
  }
  if (here) {
    chunk_ = std::move(bytes);
    position_ = 1;
    ExecHere(SynCommand::kWrite);
  }
  EndUse();
  return here;
}

void TZorSocketBaseSyn::EnsureOwnThread() {
  if (OwnThread() != nullptr) return;
  // The watcher (a thread with its own descriptors) comes up with the first
  // blocking socket, so its descriptors belong to the module's fixed cost
  // from the start rather than appearing with the first idle connection.
  SynStartWatcher();
  own_thread_.store(new TZorSockSynThread(this), std::memory_order_release);
}

void TZorSocketBaseSyn::EnterBusy() { gate_.Enter(); }

bool TZorSocketBaseSyn::LeaveBusy() {
  // The release is one of the queued commands, so that it keeps its place
  // among them: the gate is asked only whether the outermost call ended.
  if (gate_.Leave() != ReleaseGate::Exit::kOutermost || !pending_ || pending_->Empty()) return true;
  // Commands queued while the socket had no own thread run here, in order,
  // until none is left or the release ran.
  while (!pending_->Empty()) {
    const SynCommand command = pending_->RemoveFirst();
    bool released = false;
    try {
      released = ExecCommand(command);
    } catch (const std::exception& e) {
      if (LogExceptions)
        LogException("TZorSocketBaseSyn.ExecCommand(" + CommandText(command) + ")", e, "ERROR");
    }
    if (released) {
      FreeSelf();
      return false;
    }
  }
  return true;
}

void TZorSocketBaseSyn::QueueCommand(SynCommand command) {
  if (TZorSockSynThread* thread = OwnThread()) {
    TZorThread::PostJob(thread, SynCommandMessage(command));
    return;
  }
  if (!pending_) pending_ = std::make_unique<BasicXList<SynCommand>>(32);
  pending_->AddLast(command);
  if (!gate_.InCall()) {
    EnterBusy();
    LeaveBusy();
  }
}

void TZorSocketBaseSyn::Listen() {
  EnsureOwnThread();
  QueueCommand(SynCommand::kListen);
}

void TZorSocketBaseSyn::StartNewSocket() {
  EnsureOwnThread();
  QueueCommand(SynCommand::kStartAccepted);
}

void TZorSocketBaseSyn::Connect() {
  EnsureOwnThread();
  QueueCommand(SynCommand::kConnect);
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
  if (queue && !RunHere(SynCommand::kRead)) QueueCommand(SynCommand::kRead);
  LeaveBusy();
}

void TZorSocketBaseSyn::ForgetProviderWatch() {
  // The use flag orders this against a command making the watch: one that
  // ran before left its ticket here, one after sees closing_ and watches for
  // the own thread. A report the watcher made already is a message in the
  // connection's queue, which reaches this socket only while the connection
  // still holds it (and finds no watch then).
  if (!provider_reads_.load(std::memory_order_acquire)) return;
  Use();
  if (ReadWatched() && ticket_to_provider_) ForgetIdleRead();
  EndUse();
}

void TZorSocketBaseSyn::ReadReady() {
  if (OwnThread() == nullptr) return;
  if (!TryUse()) {
    // A command of the own thread holds the socket object: the step goes
    // there and ends the watch, if it is still the socket's.
    QueueCommand(SynCommand::kReadStep);
    return;
  }
  // A report of a watch that a close (or a write taking the descriptor
  // over) ended finds none and is dropped.
  if (ReadWatched() && ticket_to_provider_) {
    try {
      CmdReadStep();
    } catch (const std::exception& e) {
      LogCommandFailure(SynCommand::kReadStep, e);
      if (CloseConnection()) Report(SynEvent::kConnectionLost);
    }
  }
  EndUse();
}

void TZorSocketBaseSyn::Close() {
  closing_.store(true, std::memory_order_release);
  ForgetProviderWatch();
  EnterBusy();
  QueueCommand(SynCommand::kClose);
  LeaveBusy();
}

void TZorSocketBaseSyn::Release() {
  // With an own thread the release command ends that thread, which frees the
  // socket: nothing here may touch the socket once the command is posted.
  closing_.store(true, std::memory_order_release);
  ForgetProviderWatch();
  if (TZorSockSynThread* thread = OwnThread()) {
    TZorThread::PostJob(thread, SynCommandMessage(SynCommand::kRelease));
    return;
  }
  EnterBusy();
  QueueCommand(SynCommand::kRelease);
  LeaveBusy();
}

int TZorSocketBaseSyn::SendEx(std::string bytes) {
  EnterBusy();
  int count = static_cast<int>(bytes.size());
  // The usual response finds nothing waiting to be sent: its bytes are the
  // chunk as they come, without their way into the send buffer and out.
  if (SendHere(bytes)) {
    LeaveBusy();
    return count;
  }
  bool queue = false;
  {
    std::lock_guard<TZorCritSec> guard(Lock());
    send_buffer_.Add(bytes);
    bytes_queued_ += static_cast<uint32_t>(count);
    if (send_buffer_.Size() > 0 && !send_requested_) send_requested_ = queue = true;
  }
  if (queue && !RunHere(SynCommand::kWrite)) QueueCommand(SynCommand::kWrite);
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

int TZorSocketBaseSyn::ReceiveAppend(std::string& out) {
  std::lock_guard<TZorCritSec> guard(Lock());
  const auto count = static_cast<int>(receive_buffer_.Size());
  receive_buffer_.AppendTo(out);
  receive_buffer_.Clear();
  return count;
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

bool TZorSocketBaseSyn::CanWatch() {
  return !watch_refused_ && OwnThread() != nullptr && PrimHandle() >= 0;
}

bool TZorSocketBaseSyn::WatchIdleRead() {
  if (!CanWatch() || ticket_ != 0) return false;
  // One receive wait at a time until SynWatchAfterEmptyReads of them found
  // nothing in a row; then without limit. The last limited wait would only
  // end in the wait without limit (the step finding nothing), so it is that
  // wait: a step less per slow byte.
  const int after = SynWatchAfterEmptyReads.load(std::memory_order_relaxed);
  const int wait =
      after <= 0 || ++empty_reads_ < after ? SynReceiveWait.load(std::memory_order_relaxed) : -1;
  // A connection's read is woken on the connection's thread, which runs the
  // step itself: one post to the thread that takes the data instead of two
  // (the own thread's turn, and data in from there). Not after a close was
  // asked for: the close forgets only what it finds.
  const bool to_provider =
      provider_reads_.load(std::memory_order_relaxed) && !closing_.load(std::memory_order_acquire);
  ticket_ = SynWatch(PrimHandle(), to_provider ? Thread() : OwnThread(), SynCommand::kReadStep,
                     false, wait, in_watch_set_, to_provider);
  ticket_is_write_ = false;
  ticket_to_provider_ = to_provider;
  watch_refused_ = ticket_ == 0;
  in_watch_set_ = in_watch_set_ || ticket_ != 0;
  return ticket_ != 0;
}

bool TZorSocketBaseSyn::WatchStalledWrite() {
  if (!CanWatch()) return false;
  // One watch per descriptor: the write takes it over from a waiting read,
  // which the write's wake-up brings back.
  if (ReadWatched()) {
    ForgetIdleRead();
    read_deferred_ = true;
  }
  // With SynWatchStalledWrites the one limited send wait would only end in
  // the wait without limit, so it is that wait (as for reads).
  const int wait = SynWatchStalledWrites.load(std::memory_order_relaxed)
                       ? -1
                       : SynSendWait.load(std::memory_order_relaxed);
  ticket_ = SynWatch(PrimHandle(), OwnThread(), SynCommand::kWriteStep, true, wait, in_watch_set_);
  ticket_is_write_ = true;
  watch_refused_ = ticket_ == 0;
  in_watch_set_ = in_watch_set_ || ticket_ != 0;
  return ticket_ != 0;
}

void TZorSocketBaseSyn::ForgetIdleRead() {
  if (!ReadWatched()) return;
  SynForget(ticket_, true);
  ticket_ = 0;
}

void TZorSocketBaseSyn::ForgetStalledWrite() {
  if (!WriteWatched()) return;
  SynForget(ticket_, true);
  ticket_ = 0;
}

void TZorSocketBaseSyn::ResumeAcceptLoop(void* socket) {
  // The listener forgets its pause before its thread can end.
  if (TZorSockSynThread* thread = static_cast<TZorSocketBaseSyn*>(socket)->OwnThread())
    TZorThread::PostJob(thread, SynCommandMessage(SynCommand::kAcceptLoop));
}

bool TZorSocketBaseSyn::CloseConnection() {
  // The watcher must be done with the socket before its descriptor closes
  // (the number may be reused at once) or its thread ends; so must a pause
  // at the descriptor limit.
  ForgetIdleRead();
  ForgetStalledWrite();
  if (in_watch_set_) {
    SynUnwatch(PrimHandle());
    in_watch_set_ = false;
  }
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

void TZorSocketBaseSyn::Report(SynEvent event, int times) {
  const auto code = static_cast<uint16_t>(event);
  if (PostSockMessageAnswer(code, 0)) {
    for (int i = 1; i < times; ++i) PostSockMessageAnswer(code, 0);
    return;
  }
  // Several reports of one event go to the main thread in one call: each
  // call is a round trip the reporting thread waits for.
  auto run = [this, code, times] {
    for (int i = 0; i < times; ++i) DoMessage(code, 0);
  };
  TZorSockSynThread* thread = OwnThread();
  if (thread == nullptr || InsideMainThread()) {
    run();
  } else {
    Sync(thread, run);
  }
}

bool TZorSocketBaseSyn::ExecCommand(SynCommand command) {
  switch (command) {
    case SynCommand::kListen:
      CmdListen();
      return false;
    case SynCommand::kAcceptLoop:
      CmdAcceptLoop();
      return false;
    case SynCommand::kStartAccepted:
    case SynCommand::kConnect:
      CmdStart(command);
      return false;
    case SynCommand::kRead:
      CmdRead();
      return false;
    case SynCommand::kReadStep:
      CmdReadStep();
      return false;
    case SynCommand::kWrite:
      CmdWrite();
      return false;
    case SynCommand::kWriteStep:
      CmdWriteStep();
      return false;
    case SynCommand::kClose:
    case SynCommand::kRelease:
      if (CloseConnection()) Report(SynEvent::kClosed);
      return command == SynCommand::kRelease;
  }
  throw Exception("Unknown ID " + CommandText(command));
}

void TZorSocketBaseSyn::CmdListen() {
  if (listening_) return;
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
    Report(SynEvent::kListening);
    QueueCommand(SynCommand::kAcceptLoop);
  } else {
    RecordError();
    Report(SynEvent::kListenFailed);
  }
}

void TZorSocketBaseSyn::CmdAcceptLoop() {
  if (!listening_) return;
  const uint64_t generation = DescriptorGeneration();
  int waiting = PrimCountWaiting(SynAcceptWait.load());
  if (waiting < 0 && PrimOutOfResources()) {
    PauseAccept(this, &TZorSocketBaseSyn::ResumeAcceptLoop, generation);
    return;
  }
  if (waiting < 0) {
    listening_ = false;
    RecordError();
    Report(SynEvent::kListenerLost);
    return;
  }
  if (AcceptWaiting(waiting, generation)) QueueCommand(SynCommand::kAcceptLoop);
}

bool TZorSocketBaseSyn::AcceptWaiting(int waiting, uint64_t generation) {
  // The count only tells that connections wait, not how many: after taking
  // them, look again without waiting, so that a burst is taken in one pass
  // instead of one connection per turn of the listener (a turn can be long
  // when many sockets share the workers). Bounded, so the listener still
  // gives the worker back. The pass's sessions are reported together at its
  // end: without a provider thread every report is a round trip to the main
  // thread, which would make the accept rate that of the round trips.
  int taken = 0;
  bool paused = false;
  while (waiting > 0 && taken < kSynAcceptBatch && !paused) {
    bool more = true;
    for (int i = 0; i < waiting && taken < kSynAcceptBatch; ++i) {
      TZorSocketBaseSyn* accepted = PrimAccept();
      if (accepted == nullptr) {
        // Out of descriptors the connection stays queued and the listener
        // readable: the next pass would find it at once, and fail again,
        // without end. The loop rests instead, off the workers, until a
        // descriptor is free or the retry wait passed.
        paused = PrimOutOfResources();
        more = false;
        break;
      }
      ++taken;
      std::lock_guard<TZorCritSec> guard(Lock());
      if (!accepted_) accepted_ = std::make_unique<tXObjListOf<TZorSocketBaseSyn>>(32);
      accepted_->AddLast(accepted);
    }
    // A failing look is left to the next pass's wait, which reports it.
    waiting = more && taken < kSynAcceptBatch ? PrimCountWaiting(0) : 0;
  }
  if (paused) PauseAccept(this, &TZorSocketBaseSyn::ResumeAcceptLoop, generation);
  if (taken > 0) Report(SynEvent::kSession, taken);
  return !paused;
}

void TZorSocketBaseSyn::CmdStart(SynCommand command) {
  if (connected_) return;
  ForgetAddresses();
  bool ok;
  if (command == SynCommand::kConnect) {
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
    // The close asked for before this connect has run.
    closing_.store(false, std::memory_order_relaxed);
    // The provider's thread hands the socket's messages to DoMessage (the
    // reports come that way), the watcher's word included.
    provider_reads_.store(Thread() != nullptr, std::memory_order_release);
    chunk_.clear();
    position_ = 1;
    RecordAddresses(true);
    Report(SynEvent::kConnected);
  } else {
    RecordError();
    Report(SynEvent::kStartFailed);
  }
}

void TZorSocketBaseSyn::CmdRead() {
  if (reading_) return;
  reading_ = true;
  empty_reads_ = 0;
  CmdReadStep();
}

void TZorSocketBaseSyn::CmdReadStep() {
  // While the read waits in the watcher only the watcher posts this step:
  // the socket is readable (or closed), or the receive wait passed, so the
  // watch is done.
  const bool woken = ReadWatched();
  ForgetIdleRead();
  if (!reading_) return;
  if (writing_) {
    // While the write waits in the watcher, the step would only post itself
    // again and again; the write's wake-up brings it back.
    if (WriteWatched())
      read_deferred_ = true;
    else
      QueueCommand(SynCommand::kReadStep);
    return;
  }
  // The receive wait is spent in the watcher when it can take the socket.
  // Its looks then take only what waits: whether nothing waiting means that
  // the peer closed is asked only when the watcher woke the step and still
  // nothing waits, so a read costs one call when bytes are there.
  const bool watch = CanWatch();
  // The thread's own: its storage stays for the next read (it is not used
  // after the report, which may run provider code that reads on this thread).
  thread_local std::string bytes;
  const bool ok =
      watch ? PrimReceiveWaiting(bytes) && (!bytes.empty() || !woken || PrimReceive(bytes, 0))
            : PrimReceive(bytes, SynReceiveWait.load());
  if (!ok) {
    reading_ = false;
    connected_ = false;
    RecordError();
    Report(SynEvent::kConnectionLost);
  } else if (bytes.empty()) {
    if (!WatchIdleRead()) QueueCommand(SynCommand::kReadStep);
  } else {
    reading_ = false;
    empty_reads_ = 0;
    {
      std::lock_guard<TZorCritSec> guard(Lock());
      read_requested_ = false;
      receive_buffer_.Add(bytes);
      received_unreported_ += static_cast<uint32_t>(bytes.size());
    }
    // A large read's storage is not kept for the small ones that follow.
    if (bytes.capacity() > kKeptReadRoom) std::string().swap(bytes);
    Report(SynEvent::kDataIn);
  }
}

void TZorSocketBaseSyn::CmdWrite() {
  if (writing_) return;
  writing_ = true;
  CmdWriteStep();
}

void TZorSocketBaseSyn::TakeChunk() {
  std::lock_guard<TZorCritSec> guard(Lock());
  chunk_ = send_buffer_.Get();
  send_buffer_.Clear();
  position_ = 1;
  if (chunk_.empty()) send_requested_ = false;
}

void TZorSocketBaseSyn::CmdWriteStep() {
  // While the write waits in the watcher only the watcher posts this step:
  // the network has room again (or the connection failed), or the send wait
  // passed.
  if (WriteWatched()) {
    ForgetStalledWrite();
    if (read_deferred_) {
      read_deferred_ = false;
      QueueCommand(SynCommand::kReadStep);
    }
  }
  if (!writing_) return;
  if (chunk_.empty()) TakeChunk();
  if (chunk_.empty()) {
    writing_ = false;
    return;
  }
  // The send wait is spent in the watcher when it can take the socket.
  const bool watch = CanWatch();
  int sent = PrimSend(chunk_, position_, watch ? 0 : SynSendWait.load());
  if (sent < 0) {
    writing_ = false;
    connected_ = false;
    RecordError();
    Report(SynEvent::kConnectionLost);
    return;
  }
  position_ += sent;
  if (position_ > static_cast<int64_t>(chunk_.size())) {
    // Each chunk comes in its own storage, so keeping this one's would only
    // leave a piece's worth of memory on every idle connection.
    std::string().swap(chunk_);
    TakeChunk();
  }
  if (!chunk_.empty()) {
    // Room was found: try again at once; none: wait for it.
    if (sent > 0 || !WatchStalledWrite()) QueueCommand(SynCommand::kWriteStep);
  } else {
    writing_ = false;
  }
  if (sent > 0) {
    {
      std::lock_guard<TZorCritSec> guard(Lock());
      sent_unreported_ += static_cast<uint32_t>(sent);
    }
    Report(SynEvent::kDataOut);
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
  switch (static_cast<SynEvent>(code)) {
    case SynEvent::kListening:
      ReportState(SocketState::kListening);
      break;
    case SynEvent::kConnected:
      ReportState(SocketState::kConnected);
      DoDataSent(0);
      break;
    case SynEvent::kClosed:
      ReportState(SocketState::kClosed);
      break;
    case SynEvent::kDataOut:
      ReportDataOut();
      break;
    case SynEvent::kDataIn:
      ReportDataIn();
      break;
    case SynEvent::kSession:
      DoSessionAvailable(0);
      break;
    case SynEvent::kListenFailed:
      ReportState(SocketState::kListenFailed);
      break;
    case SynEvent::kStartFailed:
      ReportState(SocketState::kStartFailed);
      break;
    case SynEvent::kListenerLost:
      ReportState(SocketState::kListenerLost);
      break;
    case SynEvent::kConnectionLost:
      ReportState(SocketState::kConnectionLost);
      break;
    case SynEvent::kReadReady:
      ReadReady();
      break;
  }
}

void TZorSocketBaseSyn::ReportDataOut() {
  if (!connected_) return;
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
}

void TZorSocketBaseSyn::ReportDataIn() {
  if (!connected_) return;
  uint32_t count;
  {
    std::lock_guard<TZorCritSec> guard(Lock());
    count = received_unreported_;
    received_unreported_ = 0;
  }
  if (count == 0) return;
  DoDataIn(count);
  DoDataReceived(0);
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
bool TZorSynSocket::PrimReceive(std::string& bytes, int ms) {
  return sock_.ReceiveBytes(bytes, ms);
}
bool TZorSynSocket::PrimReceiveWaiting(std::string& bytes) { return sock_.ReceiveWaiting(bytes); }
int TZorSynSocket::PrimSend(const std::string& chunk, int64_t position, int ms) {
  return sock_.SendBytes(chunk, position, ms);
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
      socket->Use();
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
    SynCommand command;
    if (CommandOf(job, command)) {
      if (socket_ == nullptr) return true;
      socket_->Use();
      struct Using {
        TZorSocketBaseSyn* socket;
        ~Using() { socket->EndUse(); }
      } using_socket{socket_};
      try {
        return socket_->ExecCommand(command);
      } catch (const std::exception& e) {
        LogCommandFailure(command, e);
        // Ending the thread here would free the socket under its provider.
        // The connection is closed and reported lost instead; the provider's
        // Release then ends the thread as usual.
        if (socket_->CloseConnection()) socket_->Report(SynEvent::kConnectionLost);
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
