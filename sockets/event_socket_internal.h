// Internal to sockets/: what the units of the event-driven socket
// (sockets/event_socket*.cpp) share: the protocol of a socket, the failure
// log of clean-up steps, and the two scopes, calls on the socket's release
// gate, that defer the end of a socket until the outermost of its handlers
// or sends has returned.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <exception>
#include <string>

#include "zor/log/log_files.h"
#include "zor/platform/sys_calls.h"
#include "zor/sockets/event_socket.h"

namespace zor {
namespace event_socket {

// The socket's protocol and type follow UseUDP.
inline int Protocol(bool udp) { return udp ? IPPROTO_UDP : IPPROTO_TCP; }
inline int SocketType(bool udp) { return udp ? SOCK_DGRAM : SOCK_STREAM; }

// A clean-up step failed: logged (when LogExceptions is on), not raised.
inline void LogFailure(const std::string& text) {
  if (LogExceptions) LogException(text, std::current_exception(), "ERROR");
}

// Registers SocketWndProc for the socket message numbers, once (any thread).
void RegisterWindowProcedure();

}  // namespace event_socket

// A message handler's frame: one call on the socket's release gate. When the
// outermost of its handlers and sends ends, the frame carries out a Release
// asked for meanwhile (this object is gone afterwards) or posts the pending
// write-again.
class WinSocketFrame {
 public:
  WinSocketFrame(TZorWinSocket* s, SocketEvent event) : s_(s), event_(event) { s_->gate_.Enter(); }
  ~WinSocketFrame() {
    try {
      s_->EndFrame(event_, s_->gate_.Leave());
    } catch (...) {
      event_socket::LogFailure("TZorWinSocket.DoMessage");
    }
  }
  WinSocketFrame(const WinSocketFrame&) = delete;
  WinSocketFrame& operator=(const WinSocketFrame&) = delete;

 private:
  TZorWinSocket* s_;
  SocketEvent event_;
};

// The accepts of one accept report (HandleAccept): GetNewSocket leaves
// re-enabling the report to the end of the burst, when it is done once as
// the last accept left it (also when a handler raised), unless an accept
// paused for want of descriptors (that pause re-enables it).
class AcceptBurst {
 public:
  explicit AcceptBurst(TZorWinSocket* s) : s_(s) {
    s_->accept_burst_ = true;
    s_->accept_owed_ = false;
  }
  ~AcceptBurst() {
    s_->accept_burst_ = false;
    if (!s_->accept_owed_) return;
    s_->accept_owed_ = false;
    if (s_->handle_.Valid()) s_->readiness_.AcceptDone(s_->accept_again_);
  }
  AcceptBurst(const AcceptBurst&) = delete;
  AcceptBurst& operator=(const AcceptBurst&) = delete;

 private:
  TZorWinSocket* s_;
};

// A send in progress, one call on the socket's release gate: while it runs,
// bytes handed over from an event it raises (OnDataOut) are only queued. A
// send that is the outermost call (made outside any handler) posts the
// write-again report on leaving, and a Release asked for meanwhile is
// carried out then (this object is gone afterwards).
class WinSocketSendScope {
 public:
  explicit WinSocketSendScope(TZorWinSocket* s) : s_(s), was_sending_(s->sending_) {
    s_->sending_ = true;
    s_->gate_.Enter();
  }
  ~WinSocketSendScope() {
    TZorWinSocket* s = s_;
    s->sending_ = was_sending_;
    switch (s->gate_.Leave()) {
      case ReleaseGate::Exit::kInner:
        return;
      case ReleaseGate::Exit::kOutermost:
        if (!s->data_sent_) return;
        s->data_sent_ = false;
        try {
          s->PostToSelf(SelfPost::kWriteAgain);
        } catch (...) {
          event_socket::LogFailure("TZorWinSocket.TryToSend");
        }
        return;
      case ReleaseGate::Exit::kFree:
        s->FreeNow();
        return;
    }
  }
  WinSocketSendScope(const WinSocketSendScope&) = delete;
  WinSocketSendScope& operator=(const WinSocketSendScope&) = delete;

 private:
  TZorWinSocket* s_;
  bool was_sending_;  // an outer send runs (one started from OnDataOut)
};

}  // namespace zor
