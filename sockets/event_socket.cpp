// The event-driven socket's life: construction, the state, the reporting
// steps, closing and Release.
#include "zor/sockets/event_socket.h"

#include <sys/socket.h>

#include <string>
#include <utility>

#include "zor/log/log_files.h"
#include "zor/platform/ascii_text.h"
#include "zor/sockets/descriptor_limit.h"
#include "zor/sockets/event_socket_internal.h"
#include "zor/sockets/lingering_close.h"
#include "zor/sockets/message_windows.h"

namespace zor {

using event_socket::LogFailure;

// ---- Construction ------------------------------------------------------------------

TZorWinSocket::TZorWinSocket() {
  event_socket::RegisterWindowProcedure();
  SetMultiCastTTL(1);
}

TZorWinSocket::~TZorWinSocket() {
  try {
    Abort();
  } catch (...) {
    LogFailure("TZorWinSocket.Destroy");
  }
  if (accepted_handle_.Valid()) {
    sys::Shutdown(accepted_handle_.Get(), SHUT_RDWR);
    accepted_handle_.Reset();
    DescriptorFreed();
  }
  CancelAcceptPause(this);
  readiness_.Stop();
}

// ---- Setters -------------------------------------------------------------------------

void TZorWinSocket::SetAddr(const std::string& value) {
  if (state_ != SocketState::kClosed) Report("Cannot change Addr if not closed", false);
  TZorSocketBase::SetAddr(std::string(TrimControls(value)));
}

void TZorWinSocket::SetPort(const std::string& value) {
  if (state_ != SocketState::kClosed) Report("Cannot change Port if not closed", false);
  TZorSocketBase::SetPort(std::string(TrimControls(value)));
}

// ---- Reporting and state -----------------------------------------------------------

void TZorWinSocket::Report(const std::string& text, bool quiet) {
  if (LogSocketErrors) Log(PeerPrefix() + text, "SOCK");
  if (!quiet) throw EZorSocketError(text);
}

void TZorWinSocket::ReportError(const std::string& where, bool quiet) {
  Report("Error #" + std::to_string(last_error_) + " in \"" + where +
             "\": " + WinSockErrorText(last_error_),
         quiet);
}

void TZorWinSocket::ReportSocketError(const std::string& where, bool quiet) {
  last_error_ = WSAGetLastError();
  ReportError(where, quiet);
}

void TZorWinSocket::SetState(SocketState state) {
  if (state_ == state) return;
  state_ = state;
  DoChangeState(state);
}

// ---- Closing ---------------------------------------------------------------------------

void TZorWinSocket::ForgetUnsent() {
  ClearSendBuffers();
  buffer_empty_ = true;
  data_waiting_ = false;
  rcvd_after_close_.reset();
}

void TZorWinSocket::CloseLingering() {
  // The answer still queued here goes with the descriptor.
  std::string unsent;
  if (chunk_pos_ < chunk_.size()) unsent.assign(chunk_.data() + chunk_pos_, chunk_.end());
  if (Queued() > 0 && unsent.size() + static_cast<size_t>(Queued()) <= kLingerMaxBytes)
    unsent += queue_->Get();
  SetLingerOnClose(false);
  ForgetUnsent();
  LingeringClose(std::move(handle_), std::move(unsent));
  SetState(SocketState::kClosed);  // the owner may release this socket here
}

void TZorWinSocket::InternalClose(bool abort) {
  if (!UnregisterSocket(this, handle_.Get())) return;
  CancelAcceptPause(this);
  AskEvents(0);
  if (!abort && LingerOnClose() && handle_.Valid() && !UseUDP()) {
    CloseLingering();
    return;
  }
  ForgetUnsent();
  closing_ = true;
  Drain();
  if (abort) {
    linger lg{1, 0};  // the connection is reset on close
    ::setsockopt(handle_.Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  }
  sys::Shutdown(handle_.Get(), SHUT_WR);
  Drain();
  sys::Shutdown(handle_.Get(), SHUT_RD);
  Drain();
  closing_ = false;
  handle_.Reset();
  DescriptorFreed();
  SetState(SocketState::kClosed);  // the owner may release this socket here
}

void TZorWinSocket::Close() { InternalClose(false); }

void TZorWinSocket::Abort() { InternalClose(true); }

void TZorWinSocket::Release() {
  if (gate_.Release()) FreeNow();
}

void TZorWinSocket::FreeNow() {
  // Held until the delete: a Release from the close's events is not the
  // first any more, and a handler run meanwhile is not the outermost, so
  // neither frees this socket a second time.
  gate_.Enter();
  if (handle_.Valid()) {
    try {
      Abort();
    } catch (...) {
      LogFailure("Release: Abort");
    }
  }
  data_sent_ = false;
  can_write_ = false;
  data_waiting_ = false;
  delete this;
}

void TZorWinSocket::HandleBgException(const std::exception& e) {
  bool handled = true;
  try {
    DoBgException(e, handled);
  } catch (...) {
    LogFailure("TZorWinSocket.OnBgException");
  }
  if (!handled) return;
  try {
    Abort();
  } catch (...) {
    LogFailure("TZorWinSocket.Abort");
  }
}

}  // namespace zor
