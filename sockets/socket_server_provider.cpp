// The socket server provider's life cycle: construction and destruction,
// Release and Disconnect, the put-off free, the thread links and the routing
// of the socket's events to the handlers of the other units.
#include "zor/sockets/socket_server_provider.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "zor/log/log_files.h"
#include "zor/platform/clock.h"
#include "zor/platform/message_loop.h"
#include "zor/sockets/server_provider_steps.h"
#include "zor/sockets/socket_threads.h"
#include "zor/threads/thread_pool.h"

namespace zor {

using namespace server_provider;

// The end of a released listener that its threads still hold. The waiter
// dispatches its thread's messages meanwhile (a connection thread that is
// ending may be waiting in Sync for it), so the end also wakes its loop.
struct TZorSocketServerProvider::FreedSignal {
  TZorEvent done{true};
  // The waiter's loop while it waits dispatching; the waiter takes it back
  // when it stops waiting.
  std::atomic<MessageLoop*> wake{nullptr};

  void Set() {
    done.SetEvent();
    if (MessageLoop* loop = wake.exchange(nullptr)) loop->PostTask([] {});
  }

  // Waits for the end, at most 10 s, dispatching the waiter's messages
  // meanwhile when it owns a loop.
  void Wait() {
    MessageLoop* const loop = wake.load();
    Waited(loop);
    wake.store(nullptr);
  }

 private:
  void Waited(MessageLoop* loop) {
    const uint64_t give_up = GetTickCount64() + 10000;
    bool pumping = loop != nullptr;
    for (;;) {
      if (done.WaitFor(0)) return;
      const uint64_t now = GetTickCount64();
      if (now >= give_up) break;
      const auto left = static_cast<uint32_t>(give_up - now);
      if (!pumping) {
        if (done.WaitFor(left)) return;
        break;
      }
      try {
        // A quit request ends the dispatching, not the wait.
        pumping = loop->RunOnce(left);
      } catch (const std::exception& e) {
        LogError("TZorSocketServerProvider.Release", e);
      } catch (...) {
        LogErrorUnknown("TZorSocketServerProvider.Release");
      }
    }
    if (LogExceptions)
      LogException("TZorSocketServerProvider.Release",
                   Exception("Listener threads did not end within 10 s."), "ERROR");
  }
};

TZorSocketServerProvider::TZorSocketServerProvider() = default;

TZorSocketServerProvider::~TZorSocketServerProvider() {
  destroying_ = true;
  std::shared_ptr<FreedSignal> freed;
  try {
    SetClosed(true);
    SetSilent(true);
    if (socket_ != nullptr) InternalDisconnect();
    if (is_client_ && parent_ != nullptr && !parent_->Silent()) TriggerConnectionLost();
    if (is_client_ && parent_ != nullptr) parent_->RemoveClient(this);
    parent_ = nullptr;
    FreeClientSets();
    TZorSocketClientThread* ct;
    TZorSocketServerThread* lt;
    {
      std::lock_guard<TZorCritSec> guard(lock_);
      ct = std::exchange(client_thread_, nullptr);
      lt = listener_part_ ? std::exchange(listener_part_->thread, nullptr) : nullptr;
    }
    if (ct != nullptr) PostMarker(ct, WSStop, true);
    if (lt != nullptr) PostMarker(lt, WSStop, true);
    std::lock_guard<TZorCritSec> guard(lock_);
    if (listener_part_) freed = std::move(listener_part_->freed_signal);
  } catch (const std::exception& e) {
    LogError("TZorSocketServerProvider.Destroy", e);
  } catch (...) {
    LogErrorUnknown("TZorSocketServerProvider.Destroy");
  }
  if (freed) freed->Set();
}

void TZorSocketServerProvider::FreeNow(TZorSocketServerProvider* p) {
  if (p->destroying_ || p->DeferFreeForClients()) return;
  p->destroying_ = true;
  delete p;
}

void TZorSocketServerProvider::FreeSelf() {
  if (destroying_) return;
  if (gate_.Release()) FreeNow(this);
}

TZorThread* TZorSocketServerProvider::ServerThread() {
  std::lock_guard<TZorCritSec> guard(lock_);
  return ListenerThread();
}

TZorSocketServerProvider::ListenerPart& TZorSocketServerProvider::Listener() {
  if (!listener_part_) listener_part_ = std::make_unique<ListenerPart>();
  return *listener_part_;
}

TZorThread* TZorSocketServerProvider::ClientThread() {
  std::lock_guard<TZorCritSec> guard(lock_);
  return client_thread_;
}

bool TZorSocketServerProvider::Usable() {
  if (Closed() || socket_ == nullptr) return false;
  if (state_ < TZorProviderState::Listening || state_ > TZorProviderState::Connected) return false;
  if (is_listener_) return true;
  return is_client_ && parent_ != nullptr && !parent_->Silent();
}

std::pair<TZorSocketClientThread*, TZorSocketServerThread*>
TZorSocketServerProvider::ThreadLinks() {
  std::lock_guard<TZorCritSec> guard(lock_);
  return {client_thread_, ListenerThread()};
}

void TZorSocketServerProvider::Disconnect() {
  TZorSocketClientThread* ct;
  TZorSocketServerThread* lt;
  {
    std::lock_guard<TZorCritSec> guard(lock_);
    ct = client_thread_;
    lt = ListenerThread();
    if (ct == nullptr && lt != nullptr) listener_stopping_ = true;
  }
  if (ct != nullptr) {
    // This side asks for the close, on its thread as without one: the
    // thread's end then closes as asked (an encrypted connection says
    // close_notify), not as a connection that was lost.
    SetLost(false);
    PostMarker(ct, WSFree, false);
  } else if (lt != nullptr) {
    PostMarker(lt, WSCloseConn, false);
  } else {
    auto busy = Busy();
    SetLost(false);
    InternalDisconnect();
  }
}

void TZorSocketServerProvider::Release() {
  TZorSocketClientThread* ct;
  TZorSocketServerThread* lt;
  // The component lets go of its listener, usually to be destroyed: its
  // threads still fire the triggers they took before they were cleared, so
  // the caller waits for them to end, on whatever thread it runs, unless it
  // is one of them.
  std::shared_ptr<FreedSignal> freed;
  {
    std::lock_guard<TZorCritSec> guard(lock_);
    ct = client_thread_;
    lt = ListenerThread();
    if (ct == nullptr && lt != nullptr) release_requested_ = true;
    const size_t live_client_threads = listener_part_ ? listener_part_->live_client_threads : 0;
    if (ct == nullptr && MultiThreaded && (lt != nullptr || live_client_threads > 0) &&
        !RunningForListener(this) && !(lt != nullptr && zor::InsideThread(lt))) {
      freed = std::make_shared<FreedSignal>();
      MessageLoop* loop = MessageLoop::Current();
      if (loop != nullptr && loop->IsOwnerThread()) freed->wake = loop;
      Listener().freed_signal = freed;
    }
  }
  if (ct != nullptr) {
    PostMarker(ct, WSFree, false);
  } else if (lt != nullptr) {
    PostMarker(lt, WSFree, false);
  } else {
    FreeSelf();
  }
  if (freed) freed->Wait();
}

void TZorSocketServerProvider::InternalDisconnect() {
  auto busy = Busy();
  if (socket_ == nullptr) {
    SetClosed(true);
    return;
  }
  if (is_listener_) {
    CloseListener();
    return;
  }
  CloseClient();
}

void TZorSocketServerProvider::ChangeState(TZorSocketBase* sender, int code) {
  (void)sender;
  auto busy = Busy();
  if (Closed() || socket_ == nullptr) return;
  if (is_listener_) {
    ListenerStateChanged(code);
  } else if (parent_ != nullptr) {
    ClientStateChanged(code);
  }
}

void TZorSocketServerProvider::RouteSocketEvents(uint16_t events) {
  // One table for every provider: the socket holds it and this provider,
  // not a handler object per event.
  static const TZorSocketEventCodes kCodes = [] {
    TZorSocketEventCodes c;
    c.ChangeState = [](void* o, TZorSocketBase* s, int code) {
      static_cast<TZorSocketServerProvider*>(o)->ChangeState(s, code);
    };
    c.SessionAvailable = [](void* o, TZorSocketBase* s, int code) {
      static_cast<TZorSocketServerProvider*>(o)->SesAvail(s, code);
    };
    c.DataReceived = [](void* o, TZorSocketBase* s, int code) {
      static_cast<TZorSocketServerProvider*>(o)->SocketDataReceived(s, code);
    };
    c.DataSent = [](void* o, TZorSocketBase* s, int code) {
      static_cast<TZorSocketServerProvider*>(o)->SocketDataSent(s, code);
    };
    c.DataOut = [](void* o, TZorSocketBase* s, int64_t n) {
      static_cast<TZorSocketServerProvider*>(o)->SocketDataOut(s, n);
    };
    c.DataIn = [](void* o, TZorSocketBase* s, int64_t n) {
      static_cast<TZorSocketServerProvider*>(o)->SocketDataIn(s, n);
    };
    c.BgException = [](void* o, TZorSocketBase* s, const std::exception& e, bool& h) {
      static_cast<TZorSocketServerProvider*>(o)->BgExcept(s, e, h);
    };
    return c;
  }();
  socket_->RouteEvents(&kCodes, this, events);
}

void TZorSocketServerProvider::WireClientSocket() {
  RouteSocketEvents(kSockEvDataReceived | kSockEvDataSent | kSockEvDataOut | kSockEvDataIn |
                    kSockEvChangeState);
}

void TZorSocketServerProvider::CopyFrom(TZorBaseSockServerProvider* listener) {
  auto* l = static_cast<TZorSocketServerProvider*>(listener);
  CryptPlugin = l->CryptPlugin;
  UDP = l->UDP;
  TimeoutsOfAPI = l->TimeoutsOfAPI;
  if (socket_ == nullptr) return;
  socket_->SetTimeoutsOfAPI(TimeoutsOfAPI);
  RouteSocketEvents(kSockEvBgException);
  if (is_listener_) {
    socket_->SetUseUDP(UDP);
    RouteSocketEvents(kSockEvSessionAvailable | kSockEvChangeState);
  } else if (is_client_ && parent_ != nullptr) {
    socket_->SetUseUDP(UDP);
    WireClientSocket();
  }
}

void TZorSocketServerProvider::Check() {
  if (socket_ == nullptr) return;
  if (socket_->GetLocalAddr() == kNoAddr) {
    if (LogSocketErrors)
      Log("TZorSocketServerProvider CLOSING from Check. Socket not connected to local address.",
          "SOCK");
    socket_->Close();
    throw EZorSocketError("Socket not connected to local address.");
  }
  if (socket_->GetPeerAddr() == kNoAddr) {
    if (LogSocketErrors)
      Log("TZorSocketServerProvider CLOSING from Check. Socket not connected to peer address.",
          "SOCK");
    socket_->Close();
    throw EZorSocketError("Socket not connected to peer address.");
  }
}

void TZorSocketServerProvider::BgExcept(TZorSocketBase* sender, const std::exception& E,
                                        bool& handled) {
  (void)sender;
  if (dynamic_cast<const EClientLimitReached*>(&E) != nullptr ||
      dynamic_cast<const EThreadLimitReached*>(&E) != nullptr) {
    handled = false;
    return;
  }
  handled = true;
  auto busy = Busy();
  try {
    TriggerException(E);
  } catch (const std::exception& e) {
    LogEvent("TZorSocketServerProvider BgExcept Trigger", e);
  } catch (...) {
    if (LogEventExceptions)
      LogException("TZorSocketServerProvider BgExcept Trigger", std::current_exception(), "EVENT");
  }
}

}  // namespace zor
