// Internal to sockets/: what the units of the event-driven socket
// (sockets/event_socket*.cpp) share: the protocol of a socket, the failure
// log of clean-up steps, and the two scopes that defer the end of a socket
// until the outermost of its handlers or sends has returned.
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

// A message handler's frame: counts the handlers running and, when the last
// one ends, carries out a deferred Release or posts the pending write-again.
class WinSocketFrame {
 public:
  WinSocketFrame(TZorWinSocket* s, SocketEvent event) : s_(s), event_(event) { ++s_->depth_; }
  ~WinSocketFrame() {
    try {
      s_->EndFrame(event_);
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

// A send in progress: while it runs, bytes handed over from an event it
// raises (OnDataOut) are only queued. On leaving, a send made outside any
// handler posts the write-again report, and a Release asked for meanwhile is
// carried out (this object is gone afterwards).
class WinSocketSendScope {
 public:
  explicit WinSocketSendScope(TZorWinSocket* s) : s_(s) { s_->sending_ = true; }
  ~WinSocketSendScope() {
    TZorWinSocket* s = s_;
    if (s->data_sent_ && s->depth_ == 0) {
      s->data_sent_ = false;
      try {
        s->PostToSelf(SelfPost::kWriteAgain);
      } catch (...) {
        event_socket::LogFailure("TZorWinSocket.TryToSend");
      }
    }
    s->sending_ = false;
    if (s->release_pending_ && s->depth_ == 0) s->Release();
  }
  WinSocketSendScope(const WinSocketSendScope&) = delete;
  WinSocketSendScope& operator=(const WinSocketSendScope&) = delete;

 private:
  TZorWinSocket* s_;
};

}  // namespace zor
