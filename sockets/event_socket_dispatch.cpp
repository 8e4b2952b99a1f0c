// The readiness dispatch of the event-driven socket: the events it asks for,
// the window procedure that turns a readiness report or an own post into a
// SocketEvent, DoMessage, and one handler per event.
#include <sys/socket.h>

#include <mutex>
#include <string>

#include "zor/log/log_files.h"
#include "zor/platform/stage_latency.h"
#include "zor/sockets/event_socket.h"
#include "zor/sockets/event_socket_internal.h"
#include "zor/sockets/message_windows.h"

namespace zor {
namespace {

// The event of a readiness report or own post; false for anything else.
bool EventOfReport(uint32_t report, SocketEvent* event) {
  switch (report) {
    case FD_CONNECT:
      *event = SocketEvent::kConnectDone;
      return true;
    case FD_CLOSE:
      *event = SocketEvent::kClose;
      return true;
    case FD_READ:
      *event = SocketEvent::kRead;
      return true;
    case FD_WRITE:
      *event = SocketEvent::kWrite;
      return true;
    case FD_ACCEPT:
      *event = SocketEvent::kAccept;
      return true;
    case static_cast<uint32_t>(SelfPost::kConnectStep):
      *event = SocketEvent::kConnectStep;
      return true;
    case static_cast<uint32_t>(SelfPost::kReadAgain):
      *event = SocketEvent::kReadAgain;
      return true;
    case static_cast<uint32_t>(SelfPost::kWriteAgain):
      *event = SocketEvent::kWriteAgain;
      return true;
    case static_cast<uint32_t>(SelfPost::kAbort):
      *event = SocketEvent::kAbort;
      return true;
    default:
      return false;
  }
}

// Readiness reports carry the platform's error word; own posts carry none.
bool CarriesError(SocketEvent event) { return event <= SocketEvent::kAccept; }

// Takes the socket message apart and runs (or posts) its event.
void DispatchReadiness(TZorWinSocket* socket, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  const uint64_t id = socket->SocketId();
  try {
    uint32_t word = static_cast<uint32_t>(lParam);
    SocketEvent event;
    if (!EventOfReport(word & 0xFFFFu, &event)) return;
    if (event == SocketEvent::kRead) stage_latency::MarkDelivered(static_cast<int>(wParam));
    // The socket speaks the WinSock numbering.
    int error = CarriesError(event) ? WinSockErrorFromErrno(static_cast<int>(word >> 16)) : 0;
    socket->PostSockMessage(static_cast<uint16_t>(event), error);
  } catch (const std::exception& e) {
    if (LogExceptions)
      LogException("WM_ASYNCSELECT(msg=" + std::to_string(msg) + ", wparam=" +
                       std::to_string(wParam) + ", lparam=" + std::to_string(lParam) + ")",
                   e, "ERROR");
    // The handler may have released the socket on its way out.
    if (TZorSocketBase::SocketById(id) != socket) return;
    try {
      socket->HandleBgException(e);
    } catch (...) {
      event_socket::LogFailure("HandleBgException");
    }
  }
}

}  // namespace

void event_socket::RegisterWindowProcedure() {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  if (!MessageHandlerRegistered(&TZorWinSocket::SocketWndProc))
    RegisterMessageHandler(&TZorWinSocket::SocketWndProc, kFirstSocketMessage, kLastSocketMessage);
}

// ---- Events asked for ----------------------------------------------------------

void TZorWinSocket::EnsureWindow() {
  if (window_ == nullptr) window_ = AllocateWindow(MultiThreaded());
  if (window_ == nullptr) Report("Cannot create a hidden window for TWSocket", false);
}

bool TZorWinSocket::AskEvents(uint32_t events) {
  if (events == 0) {
    event_mask_ = 0;
    readiness_.Stop();
    return true;
  }
  if (event_mask_ != 0 && (events & ~event_mask_) == 0) return true;
  EnsureWindow();
  event_mask_ = static_cast<uint8_t>(events);
  SocketReadiness::Kind kind = UseUDP()                       ? SocketReadiness::Kind::kDatagram
                               : events == kTcpListenerEvents ? SocketReadiness::Kind::kListener
                                                              : SocketReadiness::Kind::kStream;
  return readiness_.Select(handle_.Get(), window_, msg_code_, events, kind);
}

void TZorWinSocket::PostToSelf(SelfPost post) {
  if (gate_.ReleaseAsked() || !handle_.Valid()) return;
  // On a virtual thread the socket's own reports go straight to its queue,
  // behind the jobs already there: the round trip through the message
  // thread's window would cost that thread a wake-up and a worker another.
  if (TZorThread* thread = MultiThreaded() ? Thread() : nullptr) {
    SocketEvent event;
    if (EventOfReport(static_cast<uint32_t>(post), &event)) {
      if (!Silent()) TZorThread::PostJob(thread, SockMessage(static_cast<uint16_t>(event)));
      return;
    }
  }
  EnsureWindow();
  window_->Loop().Post(*window_, msg_code_, static_cast<uintptr_t>(handle_.Get()),
                       MakeSelectReply(static_cast<uint32_t>(post), 0));
}

// ---- Window procedure --------------------------------------------------------------

intptr_t TZorWinSocket::SocketWndProc(uintptr_t window, uint32_t msg, uintptr_t wParam,
                                      intptr_t lParam) {
  const int handle = static_cast<int>(static_cast<intptr_t>(wParam));
  // Descriptor 0 is a valid socket on this platform; only -1 means none.
  if (handle == -1) return -1;
  if (!LockSocketRegistry(handle)) return 0;
  TZorWinSocket* remembered = nullptr;
  try {
    TZorWinSocket* s = FindSocket(handle);
    // Stale messages: the handle was closed, or now belongs to another socket
    // on another window or with another message number.
    if (s != nullptr && s->handle_.Get() == handle && s->window_ != nullptr &&
        s->window_->Handle() == window && s->msg_code_ == msg) {
      if (s->MultiThreaded())
        DispatchReadiness(s, msg, wParam, lParam);  // under the lock: s cannot go before the post
      else
        remembered = s;
    }
  } catch (...) {
    UnlockSocketRegistry(handle);
    throw;
  }
  UnlockSocketRegistry(handle);
  if (remembered != nullptr) DispatchReadiness(remembered, msg, wParam, lParam);
  return 0;
}

// ---- Message handling ----------------------------------------------------------

void TZorWinSocket::EndFrame(SocketEvent event, ReleaseGate::Exit exit) {
  if (exit == ReleaseGate::Exit::kInner) return;
  if (exit == ReleaseGate::Exit::kFree) {
    FreeNow();  // this object is gone afterwards
    return;
  }
  // The read handler reports what went out itself; after an abort nothing
  // is left to report.
  if (event != SocketEvent::kRead && event != SocketEvent::kAbort && data_sent_) {
    data_sent_ = false;
    PostToSelf(SelfPost::kWriteAgain);
  }
}

void TZorWinSocket::DoMessage(uint16_t code, int data) {
  switch (static_cast<SocketEvent>(code)) {
    case SocketEvent::kConnectDone:
      HandleConnected(data);
      break;
    case SocketEvent::kClose:
      HandleClose(data);
      break;
    case SocketEvent::kRead:
      if constexpr (stage_latency::kCompiledIn) {
        const int fd = handle_.Get();  // the handler may free the socket
        stage_latency::MarkRunStart(fd);
        HandleRead(data);
        stage_latency::MarkRunEnd(fd);
      } else {
        HandleRead(data);
      }
      break;
    case SocketEvent::kWrite:
      HandleWrite(data);
      break;
    case SocketEvent::kAccept:
      HandleAccept(data);
      break;
    case SocketEvent::kConnectStep:
      HandleConnectStep();
      break;
    case SocketEvent::kReadAgain:
      if (data_waiting_) HandleRead(0);
      break;
    case SocketEvent::kWriteAgain:
      if (can_write_) HandleWrite(0);
      break;
    case SocketEvent::kAbort:
      HandleAbort();
      break;
    default:
      Report("TZorWinSocket.DoMessage: Unknown message code #" + std::to_string(code), false);
  }
}

void TZorWinSocket::HandleConnected(int error) {
  WinSocketFrame frame(this, SocketEvent::kConnectDone);
  if (error == 0) return;
  last_error_ = error;
  if (LogExpectedSocketErrors || (error != kWsaECONNREFUSED && error != kWsaETIMEDOUT))
    ReportError("FD_CONNECT", true);
  Abort();
}

void TZorWinSocket::HandleClose(int error) {
  WinSocketFrame frame(this, SocketEvent::kClose);
  if (error == 0) {
    Close();
    return;
  }
  last_error_ = error;
  if (LogExpectedSocketErrors || error != kWsaECONNABORTED) ReportError("FD_CLOSE", true);
  Abort();
}

void TZorWinSocket::HandleRead(int error) {
  WinSocketFrame frame(this, SocketEvent::kRead);
  if (error != 0) {
    last_error_ = error;
    ReportError("FD_READ", true);
    Abort();
    return;
  }
  data_waiting_ = true;
  if (state_ == SocketState::kConnected) {
    DoDataReceived(0);
    if (UseUDP() && sender_) sender_->len = 0;
    if (data_sent_) {
      data_sent_ = false;
      // What the handler wrote went out whole: report it now, as the
      // write-again post would after another pass of the loop.
      if (buffer_empty_ && can_write_ && !gate_.ReleaseAsked() && handle_.Valid() &&
          state_ == SocketState::kConnected && !UseUDP())
        HandleWrite(0);
      else
        PostToSelf(SelfPost::kWriteAgain);
    }
  } else if (state_ == SocketState::kConnecting) {
    SetState(SocketState::kConnected);
    PostToSelf(SelfPost::kReadAgain);
  }
}

void TZorWinSocket::HandleWrite(int error) {
  WinSocketFrame frame(this, SocketEvent::kWrite);
  if (error != 0) {
    last_error_ = error;
    ReportError("FD_WRITE", true);
    Abort();
    return;
  }
  can_write_ = true;
  if (state_ == SocketState::kConnected) {
    if (buffer_empty_)
      ReportDataSent();
    else
      TryToSend();
    if (data_sent_) {
      data_sent_ = false;
      PostToSelf(SelfPost::kWriteAgain);
    } else if (data_waiting_) {
      PostToSelf(SelfPost::kReadAgain);
    }
  } else if (state_ == SocketState::kConnecting) {
    SetState(SocketState::kConnected);
    data_sent_ = false;
    PostToSelf(SelfPost::kWriteAgain);
  }
}

void TZorWinSocket::HandleAccept(int error) {
  WinSocketFrame frame(this, SocketEvent::kAccept);
  if (error != 0) {
    last_error_ = error;
    ReportError("FD_ACCEPT", true);
    // A failed report must not leave the listener deaf: the next arrival
    // is reported again.
    if (handle_.Valid()) readiness_.AcceptDone(false);
    return;
  }
  accept_tried_ = false;
  {
    // A burst of connections is taken in one report, up to
    // kAcceptsPerReport: taken one per report, each accept waited for a
    // round trip through the message thread and, multithreaded, behind
    // every connection with work in the pool's ready queue, so that under
    // load the listener took a few hundred connections a second and the
    // new connections' first requests waited in the kernel's accept queue
    // (lesson4 --multithreaded, 1 000 connections opened at once: seconds
    // until the last was taken, and the p99 of the whole run past 400 ms).
    // The report is re-enabled once, as the last accept left it.
    AcceptBurst burst(this);
    for (int i = 0; i < kAcceptsPerReport; ++i) {
      accept_took_ = false;
      DoSessionAvailable(0);
      if (!accept_took_ || !handle_.Valid() || gate_.ReleaseAsked()) break;
    }
  }
  // An owner that did not accept (silent, or refusing) must not leave the
  // listener deaf: the report comes again with the next connection.
  if (!accept_tried_ && handle_.Valid()) readiness_.AcceptDone(false);
}

void TZorWinSocket::HandleConnectStep() {
  WinSocketFrame frame(this, SocketEvent::kConnectStep);
  if (!AskEvents(kConnectingEvents)) {
    ReportSocketError("StartingConnect", true);
    Abort();
    return;
  }
  if (UseUDP()) {
    SetState(SocketState::kConnecting);
    return;
  }
  if (::connect(handle_.Get(), &remote_.sa, SockAddrLen(remote_)) == 0) {
    SetState(SocketState::kConnecting);
    return;
  }
  last_error_ = WSAGetLastError();
  // This platform answers a connect that goes on in the background with
  // EINPROGRESS, the other with "would block".
  if (last_error_ == kWsaEWOULDBLOCK || last_error_ == kWsaEINPROGRESS) {
    SetState(SocketState::kConnecting);
    return;
  }
  ReportError("Connect", true);
  Abort();
}

void TZorWinSocket::HandleAbort() {
  WinSocketFrame frame(this, SocketEvent::kAbort);
  Abort();
}

}  // namespace zor
