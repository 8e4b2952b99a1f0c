#include "zor/sockets/socket_server_provider.h"

#include <utility>

#include "zor/log/log_files.h"
#include "zor/platform/clock.h"
#include "zor/platform/message_loop.h"
#include "zor/sockets/socket_threads.h"
#include "zor/threads/thread_pool.h"

namespace zor {

namespace {

constexpr const char* kNoAddr = "0.0.0.0";

std::string TrimText(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32) --e;
  return s.substr(b, e - b);
}

void LogError(const char* where, const std::exception& e) {
  if (LogExceptions) LogException(where, e, "ERROR");
}
void LogErrorUnknown(const char* where) {
  if (LogExceptions) LogException(where, std::current_exception(), "ERROR");
}
void LogPlugin(const char* where, const std::exception& e) {
  if (LogPluginExceptions) LogException(where, e, "PLUGIN");
}
void LogEvent(const char* where, const std::exception& e) {
  if (LogEventExceptions) LogException(where, e, "EVENT");
}

// Runs step; an exception is logged under where (kind "ERROR") and dropped.
template <class Step>
void Guarded(const char* where, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    LogError(where, e);
  } catch (...) {
    LogErrorUnknown(where);
  }
}

// Calls a plug-in operation; an exception counts as "give up" and is logged.
template <class Call>
int PluginCall(const char* where, Call&& call) {
  try {
    return call();
  } catch (const std::exception& e) {
    LogPlugin(where, e);
  } catch (...) {
    if (LogPluginExceptions) LogException(where, std::current_exception(), "PLUGIN");
  }
  return kCryptGiveUp;
}

// The silent close and release of a socket taken away from its provider.
void CloseAndRelease(TZorSocketBase* socket, const char* close_label, const char* release_label) {
  if (socket == nullptr) return;
  Guarded(close_label, [&] { socket->Close(); });
  Guarded(release_label, [&] { socket->Release(); });
}

// Waits up to 10 s for done while dispatching the calling thread's messages:
// a connection thread that is ending may be waiting in Sync for this thread.
void WaitDispatching(TZorEvent& done) {
  MessageLoop* loop = MessageLoop::Current();
  bool pumping = loop != nullptr && loop->IsOwnerThread();
  const uint64_t give_up = GetTickCount64() + 10000;
  while (!done.WaitFor(pumping ? 1 : 10)) {
    if (GetTickCount64() >= give_up) {
      if (LogExceptions)
        LogException("TZorSocketServerProvider.Release",
                     Exception("Listener threads did not end within 10 s."), "ERROR");
      return;
    }
    if (!pumping) continue;
    try {
      // A quit request ends the dispatching, not the wait.
      pumping = loop->ProcessPending();
    } catch (const std::exception& e) {
      LogError("TZorSocketServerProvider.Release", e);
    } catch (...) {
      LogErrorUnknown("TZorSocketServerProvider.Release");
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TZorThrServerProvider

TZorThread* TZorThrServerProvider::VirtualThread() {
  if (TZorThread* t = ClientThread()) return t;
  return ServerThread();
}

bool TZorThrServerProvider::PostJob(TZorJob* job, bool high_priority) {
  if (job == nullptr) return true;
  if (TZorThread* t = VirtualThread()) return TZorThread::PostJob(t, job, high_priority);
  if (!MultiThreaded) {
    if (job->Run(nullptr)) job->Kill();
    return true;
  }
  return false;
}

bool TZorThrServerProvider::InsideMainThread() { return zor::InsideMainThread(); }

bool TZorThrServerProvider::InsideThread() {
  if (TZorThread* t = ClientThread()) return zor::InsideThread(t);
  if (TZorThread* t = ServerThread()) return zor::InsideThread(t);
  return MultiThreaded ? InsideMainThread() : true;
}

bool TZorThrServerProvider::SyncEvent(TZorSyncRoutine routine, void* object) {
  if (reinterpret_cast<uintptr_t>(routine) <= 65535) return false;
  if (MultiThreaded && !InsideMainThread()) {
    TZorThread* t = VirtualThread();
    if (t == nullptr) return false;
    zor::Sync(t, [routine, object] { routine(object); });
    return true;
  }
  routine(object);
  return true;
}

// ---------------------------------------------------------------------------
// TZorBaseSockServerProvider

// The address texts start as "0.0.0.0" and "" (TZorAddressTexts).
TZorBaseSockServerProvider::TZorBaseSockServerProvider() = default;

// ---------------------------------------------------------------------------
// TZorSocketServerProvider

TZorSocketServerProvider::Busy::~Busy() {
  if (--p_->busy_ == 0 && p_->free_pending_ && !p_->destroying_) {
    if (p_->DeferFreeForClients()) return;
    p_->destroying_ = true;
    delete p_;
  }
}

TZorSocketServerProvider::TZorSocketServerProvider() = default;

TZorSocketServerProvider::~TZorSocketServerProvider() {
  destroying_ = true;
  std::shared_ptr<TZorEvent> freed;
  try {
    SetClosed(true);
    SetSilent(true);
    if (socket_ != nullptr) InternalDisconnect();
    if (is_client_ && parent_ != nullptr && !parent_->Silent()) TriggerConnectionLost();
    datagram_.reset();
    if (is_client_ && parent_ != nullptr) parent_->RemoveClient(this);
    parent_ = nullptr;
    FreeClientSets();
    TZorSocketClientThread* ct;
    TZorSocketServerThread* lt;
    Enter();
    ct = std::exchange(client_thread_, nullptr);
    lt = std::exchange(listener_thread_, nullptr);
    Leave();
    if (ct != nullptr) PostMarker(ct, WSStop, true);
    if (lt != nullptr) PostMarker(lt, WSStop, true);
    Enter();
    freed = std::move(freed_signal_);
    Leave();
  } catch (const std::exception& e) {
    LogError("TZorSocketServerProvider.Destroy", e);
  } catch (...) {
    LogErrorUnknown("TZorSocketServerProvider.Destroy");
  }
  if (freed) freed->SetEvent();
}

void TZorSocketServerProvider::FreeSelf() {
  if (destroying_) return;
  if (busy_ > 0) {
    free_pending_ = true;
    return;
  }
  if (DeferFreeForClients()) return;
  delete this;
}

bool TZorSocketServerProvider::DeferFreeForClients() {
  Enter();
  const bool defer = live_client_threads_ > 0;
  if (defer) free_when_clients_end_ = true;
  Leave();
  return defer;
}

void TZorSocketServerProvider::ClientThreadBegins() {
  Enter();
  ++live_client_threads_;
  Leave();
}

void TZorSocketServerProvider::ClientThreadEnded() {
  Enter();
  const bool free_now = --live_client_threads_ == 0 && free_when_clients_end_;
  Leave();
  // Nothing else reaches a listener whose free was put off: its component
  // and its thread have let go, and this was its last client thread.
  if (free_now) delete this;
}

TZorThread* TZorSocketServerProvider::ServerThread() {
  Enter();
  TZorThread* t = listener_thread_;
  Leave();
  return t;
}

TZorThread* TZorSocketServerProvider::ClientThread() {
  Enter();
  TZorThread* t = client_thread_;
  Leave();
  return t;
}

size_t TZorSocketServerProvider::ClientCount() {
  Enter();
  const size_t n = client_providers_ ? client_providers_->Count() : 0;
  Leave();
  return n;
}

size_t TZorSocketServerProvider::ClientThreadCount() {
  Enter();
  const size_t n = client_threads_ ? client_threads_->Count() : 0;
  Leave();
  return n;
}

bool TZorSocketServerProvider::Usable() {
  if (Closed() || socket_ == nullptr) return false;
  if (state_ < kStateListening || state_ > kStateConnected) return false;
  if (is_listener_) return true;
  return is_client_ && parent_ != nullptr && !parent_->Silent();
}

void TZorSocketServerProvider::NeedMoreData() {
  need_read_ = true;
  if (socket_ != nullptr) socket_->NeedMoreData();
}

void TZorSocketServerProvider::Listen(bool restarting) {
  if (MultiThreaded) {
    // A listener thread that has just stopped listening is ending: its
    // destructor still stops the provider and then lets go of it, so a new
    // thread is made only once it has.
    const uint64_t give_up = GetTickCount64() + 10000;
    for (;;) {
      Enter();
      TZorSocketServerThread* t = listener_thread_;
      if (t == nullptr) {
        try {
          t = new TZorSocketServerThread(this);
        } catch (...) {
          Leave();
          throw;
        }
        listener_thread_ = t;
        release_requested_ = false;
      }
      Leave();
      if (PostMarker(t, restarting ? WSReInit : WSInit, false)) return;
      if (GetTickCount64() >= give_up)
        throw Exception("TZorSocketServerProvider: listener thread did not end.");
      Sleep(1);
    }
  }
  StartListen(restarting);
}

void TZorSocketServerProvider::StartListen(bool restarting) {
  Busy busy(this);
  if (state_ == kStateListening || state_ == kStateConnecting) return;
  if (state_ != kStateClosed) throw Exception("Can not start listener again. Connection in use.");
  if (socket_ != nullptr) Error("Can not start listener. Connection in use.");
  if (!SocketClass) throw Exception("TZorSocketServerProvider -> SocketClass not assigned!");
  try {
    if (UDP) datagram_.reset();
    is_listener_ = true;
    listen_started_ = false;
    SetClosed(false);
    SetSilent(false);
    SetLost(true);
    Enter();
    client_providers_ = std::make_unique<tPtrSet>();
    client_threads_ = std::make_unique<tPtrSet>();
    Leave();
    const std::string port = TrimText(Port);
    if (port.empty()) Error("Port undefined.");
    state_ = kStateConnecting;
    try {
      socket_ = SocketClass();
      socket_->SetRestarting(restarting);
      socket_->SetThread(ServerThread());
      socket_->SetTimeoutsOfAPI(TimeoutsOfAPI);
      socket_->SetUseUDP(UDP);
      if (UDP) {
        socket_->SetMultiCastEnabled(MultiCast);
        socket_->SetMultiCastGroup(MultiCastAddr);
        socket_->SetReuseAddress(ReuseAddress);
        RouteSocketEvents(kSockEvDataReceived | kSockEvDataSent | kSockEvDataOut | kSockEvDataIn);
      }
      socket_->SetAddr(Addr.empty() ? std::string(kNoAddr) : Addr.str());
      socket_->SetMultiThreaded(ServerThread() != nullptr);
      socket_->SetPort(port);
      RouteSocketEvents(kSockEvBgException | kSockEvChangeState | kSockEvSessionAvailable);
      state_ = kStateListening;
      socket_->Listen();
    } catch (...) {
      state_ = kStateClosed;
      if (TZorSocketBase* s = std::exchange(socket_, nullptr)) {
        Guarded("TZorSocketServerProvider Listen.except For", [&] {
          s->SetSilent(true);
          s->Release();
        });
      }
      throw;
    }
  } catch (const EClientLimitReached& e) {
    FreeClientSets();
    TriggerListenError(e);
    TriggerReadyToRelease();
  } catch (const EThreadLimitReached& e) {
    FreeClientSets();
    TriggerListenError(e);
    TriggerReadyToRelease();
  } catch (const EZorSocketError& e) {
    FreeClientSets();
    TriggerListenError(e);
    TriggerReadyToRelease();
  } catch (const EZorFatalSockException& e) {
    FreeClientSets();
    TriggerListenError(e);
    TriggerReadyToRelease();
  } catch (...) {
    FreeClientSets();
    TriggerReadyToRelease();
    throw;
  }
}

void TZorSocketServerProvider::StopListen() {
  SetLost(false);
  InternalDisconnect();
}

void TZorSocketServerProvider::FreeClientSets() {
  Enter();
  std::unique_ptr<tPtrSet> providers = std::move(client_providers_);
  std::unique_ptr<tPtrSet> threads = std::move(client_threads_);
  Leave();
}

void TZorSocketServerProvider::ChangeState(TZorSocketBase* sender, int code) {
  (void)sender;
  Busy busy(this);
  if (Closed() || socket_ == nullptr) return;
  if (is_listener_) {
    switch (code) {
      case 7:
        listen_started_ = true;
        try {
          const std::string local_addr = socket_->GetLocalAddr();
          try {
            const std::string local_port = socket_->GetLocalPort();
            addresses_.SetAll("", "", local_addr, local_port);
          } catch (...) {
            addresses_.Set(TZorAddressTexts::kLocalAddr, local_addr);
            throw;
          }
        } catch (const std::exception& e) {
          LogError("TZorSocketServerProvider ChangeState.GetXAddr", e);
        }
        TriggerListenStart();
        TriggerReadyToRelease();
        break;
      case 8:
        InternalDisconnect();
        break;
      case 9: {
        const Exception failure(socket_->GetLastErrorText());
        state_ = kStateClosed;
        TZorSocketBase* s = std::exchange(socket_, nullptr);
        Guarded("TZorSocketServerProvider Listen.except For", [&] {
          s->SetSilent(true);
          s->Release();
        });
        TriggerListenError(failure);
        break;
      }
      case 10:
        SetLost(true);
        InternalDisconnect();
        break;
      default:
        break;
    }
    return;
  }
  if (parent_ == nullptr) return;
  switch (code) {
    case 5: {
      crypt_pending_ = 0;
      plain_pending_ = 0;
      need_read_ = false;
      const std::string local_addr = socket_->GetLocalAddr();
      if (local_addr == kNoAddr) {
        if (addresses_.View(TZorAddressTexts::kLocalAddr) != local_addr)
          addresses_.Set(TZorAddressTexts::kLocalAddr, local_addr);
        break;
      }
      try {
        const std::string local_port = socket_->GetLocalPort();
        const std::string peer_addr = socket_->GetPeerAddr();
        const std::string peer_port = socket_->GetPeerPort();
        addresses_.SetAll(peer_addr, peer_port, local_addr, local_port);
      } catch (...) {
        // The local address is noted even when a later text fails.
        addresses_.Set(TZorAddressTexts::kLocalAddr, local_addr);
        throw;
      }
      TriggerConnecting();
      break;
    }
    case 8:
      SesClosed();
      break;
    case 11:
    case 12:
      SetLost(true);
      InternalDisconnect();
      break;
    default:
      break;
  }
}

void TZorSocketServerProvider::SesAvail(TZorSocketBase* sender, int code) {
  (void)sender;
  (void)code;
  Busy busy(this);
  if (Closed() || socket_ == nullptr) return;
  TZorSocketBase* accepted = socket_->GetNewSocket();
  if (accepted == nullptr) return;
  try {
    TriggerConnectionAccepting();
  } catch (const std::exception& e) {
    if (LogRefused) Log(std::string("Connection refused with Message: ") + e.what(), "REFUSED");
    Guarded("TZorSocketServerProvider SesAvail WSock_Close", [&] { accepted->Release(); });
    return;
  }
  if (Closed()) {
    Guarded("TZorSocketServerProvider SesAvail WSock_Close", [&] { accepted->Release(); });
    if (LogRefused) Log("Connection refused: Server closing.", "REFUSED");
    return;
  }

  TZorSocketServerProvider* client = nullptr;
  auto new_provider = [&] {
    TZorConnectionProvider* p = TriggerNewProvider();
    if (p == nullptr) throw Exception("Connection provider not created.");
    client = dynamic_cast<TZorSocketServerProvider*>(p);
    if (client == nullptr) {
      // Its component copy goes with it.
      p->Release();
      throw Exception("Wrong connection provider class created.");
    }
    client->is_client_ = true;
    client->parent_ = this;
  };

  if (MultiThreaded) {
    TZorSocketClientThread* thread = nullptr;
    try {
      new_provider();
      thread = new TZorSocketClientThread(this, accepted, client);
      client->Enter();
      client->client_thread_ = thread;
      client->Leave();
    } catch (const std::exception& e) {
      LogError("TZorSocketServerProvider SesAvail(MultiThreaded)", e);
      if (client != nullptr) {
        Busy hold(client);
        Guarded("TZorSocketServerProvider SesAvail cl.Disconnect",
                [&] { client->InternalDisconnect(); });
        client->free_pending_ = true;
      }
      if (thread == nullptr)
        Guarded("TZorSocketServerProvider SesAvail WSocket_close", [&] { accepted->Release(); });
      return;
    }
    if (AddThread(thread) && PostMarker(thread, WSInit, false)) return;
    // The listener stopped meanwhile: the thread ends at once, freeing the
    // provider without events and releasing the socket it still holds.
    RemoveThread(thread);
    PostMarker(thread, WSRelease_Silent, true);
    return;
  }

  bool socket_given = false;
  try {
    new_provider();
    // Known to the listener from the start, so that a stop closes it even
    // before its first event has made it active.
    AddClient(client);
    client->socket_ = accepted;
    socket_given = true;
    client->CopyFrom(this);
    client->state_ = kStateConnecting;
    client->TriggerConnectionAccepted();
    accepted->StartNewSocket();
  } catch (const std::exception& e) {
    LogError("TZorSocketServerProvider SesAvail(not MultiThreaded)", e);
    bool released = false;
    if (client != nullptr) {
      // Held busy so that its disconnect cannot free it: it is freed here,
      // once, when `hold` ends.
      Busy hold(client);
      Guarded("TZorSocketServerProvider SesAvail cl.Disconnect",
              [&] { client->InternalDisconnect(); });
      released = socket_given && client->socket_ == nullptr;
      client->socket_ = nullptr;
      client->free_pending_ = true;
    }
    if (!released)
      Guarded("TZorSocketServerProvider SesAvail WSock_Close", [&] { accepted->Release(); });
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

void TZorSocketServerProvider::SocketDataReceived(TZorSocketBase* sender, int code) {
  (void)sender;
  (void)code;
  Busy busy(this);
  if (!Usable()) return;
  if (UDP && is_listener_ && state_ == kStateListening) {
    addresses_.Set(TZorAddressTexts::kPeerAddr, "");
    addresses_.Set(TZorAddressTexts::kPeerPort, "");
    std::string datagram;
    if (socket_->ReceiveEx(datagram) < 0) {
      datagram_.reset();
      TriggerDataLost();
    } else {
      if (!datagram_) datagram_ = std::make_unique<std::string>();
      *datagram_ = std::move(datagram);
      const std::string peer_port = socket_->GetPeerPort();
      const std::string peer_addr = socket_->GetPeerAddr();
      addresses_.Set(TZorAddressTexts::kPeerPort, peer_port);
      addresses_.Set(TZorAddressTexts::kPeerAddr, peer_addr);
      TriggerDataReceived();
    }
    TriggerReadyToRelease();
    return;
  }
  if (state_ == kStateConnecting) {
    if (socket_->GetLocalAddr() == kNoAddr) return;
    state_ = kStateConnected;
    if (parent_ != nullptr && !parent_->AddClient(this)) {
      InternalDisconnect();
      return;
    }
    if (TZorCryptPlugin* plugin = CryptPlugin) {
      std::string to_send;
      const std::string peer = GetPeerAddr();
      const bool http = IsHttp();
      const int r = PluginCall("TZorSocketServerProvider CryptPlugin.AfterConnect", [&] {
        return plugin->AfterConnect(plugin_connection_id_, to_send, peer, false, http);
      });
      if (r == kCryptGiveUp) {
        if (DisconnectLost()) TriggerReadyToRelease();
        return;
      }
      if (!to_send.empty()) SendRaw(to_send);
      if (r == kCryptMoreInput) socket_->NeedMoreData();
    }
    TriggerConnect();
  }
  if (state_ == kStateConnected) {
    TriggerDataReceived();
    TriggerReadyToRelease();
  }
}

void TZorSocketServerProvider::SocketDataSent(TZorSocketBase* sender, int code) {
  (void)sender;
  (void)code;
  Busy busy(this);
  if (!Usable()) return;
  if (UDP && is_listener_ && state_ == kStateListening) {
    TriggerDataSent();
    TriggerReadyToRelease();
    return;
  }
  if (state_ == kStateConnecting) {
    if (socket_->GetLocalAddr() == kNoAddr) return;
    state_ = kStateConnected;
    if (parent_ != nullptr && !parent_->AddClient(this)) {
      InternalDisconnect();
      return;
    }
    if (TZorCryptPlugin* plugin = CryptPlugin) {
      std::string to_send;
      const std::string peer = GetPeerAddr();
      const bool http = IsHttp();
      const int r = PluginCall("TZorSocketServerProviderCryptPlugin.AfterConnect", [&] {
        return plugin->AfterConnect(plugin_connection_id_, to_send, peer, false, http);
      });
      if (r == kCryptGiveUp) {
        if (DisconnectLost()) TriggerReadyToRelease();
        return;
      }
      if (!to_send.empty()) SendRaw(to_send);
      if (r == kCryptMoreInput) socket_->NeedMoreData();
    }
    TriggerConnect();
  }
  if (state_ == kStateConnected) {
    TriggerDataSent();
    TriggerReadyToRelease();
  }
}

void TZorSocketServerProvider::SocketDataOut(TZorSocketBase* sender, int64_t count) {
  (void)sender;
  Busy busy(this);
  if (!Usable()) return;
  if (UDP && is_listener_ && state_ == kStateListening) {
    DataOutCount = count;
    TriggerDataOut();
    DataOutCount = 0;
    TriggerReadyToRelease();
    return;
  }
  if (!is_client_ || state_ != kStateConnected) return;
  if (CryptPlugin == nullptr) {
    DataOutCount = count;
    TriggerDataOut();
    DataOutCount = 0;
  } else {
    const uint64_t n = count > 0 ? static_cast<uint64_t>(count) : 0;
    crypt_pending_ = n >= crypt_pending_ ? 0 : crypt_pending_ - n;
    if (crypt_pending_ == 0) {
      DataOutCount = static_cast<int64_t>(std::exchange(plain_pending_, 0));
      TriggerDataOut();
      DataOutCount = 0;
    }
  }
  TriggerReadyToRelease();
}

void TZorSocketServerProvider::SocketDataIn(TZorSocketBase* sender, int64_t count) {
  (void)sender;
  Busy busy(this);
  if (!Usable()) return;
  const bool udp_listener = UDP && is_listener_ && state_ == kStateListening;
  const bool plain_client = is_client_ && state_ == kStateConnected && CryptPlugin == nullptr;
  if (!udp_listener && !plain_client) return;
  DataInCount = count;
  TriggerDataIn();
  TriggerReadyToRelease();
}

void TZorSocketServerProvider::SendRaw(const std::string& bytes) {
  // Counted before the hand-over: the socket may report the bytes as gone
  // out before SendEx returns.
  if (CryptPlugin != nullptr) crypt_pending_ += bytes.size();
  socket_->SendEx(bytes);
}

void TZorSocketServerProvider::WriteEx(const std::string& bytes, bool SendNow) {
  Busy busy(this);
  if (!Usable()) return;
  if (TZorCryptPlugin* plugin = CryptPlugin) {
    std::string to_send;
    const int r = PluginCall("TZorSocketServerProvider CryptPlugin.DataToSend", [&] {
      return plugin->DataToSend(plugin_connection_id_, bytes, to_send);
    });
    if (r == kCryptGiveUp) {
      DisconnectLost();
      return;
    }
    plain_pending_ += bytes.size();
    if (!to_send.empty()) SendRaw(to_send);
    if (r == kCryptMoreInput && socket_ != nullptr) socket_->NeedMoreData();
    return;
  }
  if (SendNow) {
    if (is_listener_) {
      if (UDP) socket_->SendEx(bytes);
    } else {
      socket_->SendEx(bytes);
    }
  } else {
    socket_->BuffEx(bytes);
  }
}

void TZorSocketServerProvider::WriteEx(std::string&& bytes, bool SendNow) {
  WriteParts({}, bytes, &bytes, SendNow, false);
}

void TZorSocketServerProvider::WriteParts(std::string_view head, std::string_view body,
                                          std::string* owned_body, bool SendNow, bool MoreFollows) {
  Busy busy(this);
  if (!Usable()) return;
  if (CryptPlugin != nullptr || UDP) {
    std::string joined;
    joined.reserve(head.size() + body.size());
    joined.append(head).append(body);
    TZorSocketServerProvider::WriteEx(joined, SendNow);
    return;
  }
  if (SendNow) {
    if (!is_listener_) socket_->SendParts(head, body, owned_body, MoreFollows);
    return;
  }
  if (!head.empty()) socket_->BuffEx(std::string(head));
  if (!body.empty()) socket_->BuffEx(owned_body != nullptr ? *owned_body : std::string(body));
}

bool TZorSocketServerProvider::CanWriteFiles() {
  return CryptPlugin == nullptr && !UDP && !is_listener_ && socket_ != nullptr &&
         socket_->CanSendFiles();
}

void TZorSocketServerProvider::WriteFileParts(std::string_view head,
                                              const std::shared_ptr<const UniqueFd>& file,
                                              int64_t offset, size_t length, bool MoreFollows) {
  Busy busy(this);
  if (!Usable()) return;
  if (CanWriteFiles()) {
    socket_->SendFileParts(head, file, offset, length, MoreFollows);
    return;
  }
  std::string body;
  if (!ReadFileBytes(file, offset, length, body)) {
    // The peer was promised these bytes and cannot get them.
    DisconnectLost();
    return;
  }
  WriteParts(head, body, &body, true, MoreFollows);
}

void TZorSocketServerProvider::Write(const std::string& text, bool SendNow) {
  Busy busy(this);
  if (!Usable()) return;
  if (CryptPlugin != nullptr) {
    // Not the virtual WriteEx: a derived provider's body writer must not
    // count the bytes a second time.
    TZorSocketServerProvider::WriteEx(text, SendNow);
    return;
  }
  if (SendNow) {
    if (is_listener_) {
      if (UDP) socket_->SendStr(text);
    } else {
      socket_->SendStr(text);
    }
  } else {
    socket_->BuffStr(text);
  }
}

std::string TZorSocketServerProvider::ReadEx() {
  Busy busy(this);
  if (!Usable()) {
    datagram_.reset();
    return {};
  }
  if (UDP) return datagram_ ? std::exchange(*datagram_, std::string()) : std::string();
  if (TZorCryptPlugin* plugin = CryptPlugin) {
    std::string raw;
    socket_->ReceiveEx(raw);
    std::string plain;
    int r = kCryptCarryOn;
    if (!raw.empty()) {
      std::string to_send;
      r = PluginCall("TZorSocketServerProvider CryptPlugin.DataReceived", [&] {
        return plugin->DataReceived(plugin_connection_id_, raw, plain, to_send);
      });
      if (r == kCryptGiveUp) {
        DisconnectLost();
        return {};
      }
      if (!plain.empty()) {
        need_read_ = false;
        DataInCount = static_cast<int64_t>(plain.size());
        TriggerDataIn();
      }
      if (!to_send.empty() && socket_ != nullptr) SendRaw(to_send);
    }
    if ((r == kCryptMoreInput || need_read_) && socket_ != nullptr) socket_->NeedMoreData();
    return plain;
  }
  std::string bytes;
  if (socket_->ReceiveEx(bytes) > 0) need_read_ = false;
  return bytes;
}

void TZorSocketServerProvider::ReadAppend(std::string& out) {
  Busy busy(this);
  if (!Usable() || UDP || CryptPlugin != nullptr) {
    out += TZorSocketServerProvider::ReadEx();
    return;
  }
  if (socket_->ReceiveAppend(out) > 0) need_read_ = false;
}

std::string TZorSocketServerProvider::Read() {
  Busy busy(this);
  if (!Usable() || UDP || CryptPlugin != nullptr) return TZorSocketServerProvider::ReadEx();
  std::string text;
  if (socket_->ReceiveStr(text) > 0) need_read_ = false;
  return text;
}

bool TZorSocketServerProvider::DisconnectLost() {
  SetLost(true);
  InternalDisconnect();
  return true;
}

void TZorSocketServerProvider::InternalDisconnect() {
  Busy busy(this);
  if (socket_ == nullptr) {
    SetClosed(true);
    return;
  }
  if (is_listener_) {
    socket_->SetSilent(true);
    SetClosed(true);
    state_ = kStateClosed;
    if (listen_started_) {
      listen_started_ = false;
      if (!Silent()) TriggerListenStop();
    }
    KillClients();
    TZorSocketBase* s = std::exchange(socket_, nullptr);
    CloseAndRelease(s, "TZorSocketServerProvider.InternalDisconnect: MyCon2.Close",
                    "TZorSocketServerProvider.InternalDisconnect: MyCon2.Release");
    if (Lost()) TriggerListenLost();
    TriggerReadyToRelease();
    return;
  }
  if (!is_client_ || (state_ != kStateConnecting && state_ != kStateConnected)) return;
  state_ = state_ == kStateConnected ? kStateClosing : kStateClosed;
  socket_->SetSilent(true);
  if (Closed()) {
    TZorSocketBase* s = std::exchange(socket_, nullptr);
    CloseAndRelease(s, "TZorSocketServerProvider.InternalDisconnect: MyCon.Close",
                    "TZorSocketServerProvider.InternalDisconnect: MyCon.Release");
    return;
  }
  if (TZorCryptPlugin* plugin = CryptPlugin) {
    std::string to_send;
    const int r = PluginCall("TZorSocketServerProvider CryptPlugin.BeforeDisconnect", [&] {
      return plugin->BeforeDisconnect(plugin_connection_id_, to_send);
    });
    if (!Lost()) {
      if (!to_send.empty()) SendRaw(to_send);
      if (r == kCryptMoreInput) socket_->NeedMoreData();
    }
  }
  SesClosed();
}

void TZorSocketServerProvider::SesClosed() {
  Busy busy(this);
  const bool parent_live = parent_ != nullptr && !parent_->Silent();
  if (!Silent() && (is_listener_ || parent_live)) TriggerDisconnecting();
  if (socket_ == nullptr || Closed()) return;
  SetClosed(true);
  if (parent_ != nullptr) parent_->RemoveClient(this);
  if ((state_ == kStateConnected || state_ == kStateClosing) && parent_ != nullptr) {
    if (!parent_->Silent()) {
      if (TZorCryptPlugin* plugin = CryptPlugin) {
        PluginCall("TZorSocketServerProvider CryptPlugin.AfterDisconnect", [&] {
          plugin->AfterDisconnect(plugin_connection_id_);
          return kCryptCarryOn;
        });
      }
      TriggerDisconnect();
    }
  }
  if (parent_ != nullptr && !parent_->Silent()) {
    try {
      TriggerConnectionLost();
    } catch (const std::exception& e) {
      LogEvent("TZorSocketServerProvider OnSocketClosed.TriggerConnectionLost", e);
    }
  }
  state_ = kStateClosed;
  if (TZorSocketBase* s = std::exchange(socket_, nullptr)) {
    s->SetSilent(true);
    CloseAndRelease(s, "TZorSocketServerProvider SesClosed MyCon.Close",
                    "TZorSocketServerProvider SesClosed MyCon.Release");
  }
  // A provider with a client thread is freed by that thread; one without
  // frees itself, also after a silent close (the listener going away), so
  // that its connection component goes with it.
  TZorSocketClientThread* thread = static_cast<TZorSocketClientThread*>(ClientThread());
  if (thread != nullptr) {
    if (!Silent()) PostMarker(thread, WSFree, false);
  } else {
    FreeSelf();
  }
}

void TZorSocketServerProvider::KillClients() {
  Enter();
  try {
    if (MultiThreaded) {
      for (const uintptr_t key :
           client_threads_ ? client_threads_->Keys() : std::vector<uintptr_t>()) {
        client_threads_->Remove(key);
        PostMarker(reinterpret_cast<TZorSocketClientThread*>(key),
                   Silent() ? WSRelease_Silent : WSRelease_Normal, true);
      }
    } else {
      // A client's disconnect may take others out of the set (and free
      // them): a key is used only when it is still in the set, which the
      // set answers without touching the object.
      while (client_providers_ && !client_providers_->Empty()) {
        for (const uintptr_t key : client_providers_->Keys()) {
          if (!client_providers_ || !client_providers_->Remove(key)) continue;
          auto* client = reinterpret_cast<TZorSocketServerProvider*>(key);
          if (TZorThread* t = client->ClientThread()) {
            PostMarker(static_cast<TZorSocketClientThread*>(t),
                       Silent() ? WSRelease_Silent : WSRelease_Normal, true);
          } else {
            client->SetSilent(Silent());
            Guarded("TZorSocketServerProvider KillClients cl.Stop/Disconnect",
                    [&] { client->InternalDisconnect(); });
          }
        }
      }
    }
  } catch (...) {
    Leave();
    FreeClientSets();
    throw;
  }
  Leave();
  FreeClientSets();
}

bool TZorSocketServerProvider::AddClient(TZorSocketServerProvider* client) {
  Enter();
  const bool ok = client_providers_ != nullptr;
  try {
    if (ok) client_providers_->Insert(client);
  } catch (...) {
    Leave();
    throw;
  }
  Leave();
  return ok;
}

void TZorSocketServerProvider::RemoveClient(TZorSocketServerProvider* client) {
  Enter();
  if (client_providers_) client_providers_->Remove(client);
  Leave();
}

bool TZorSocketServerProvider::AddThread(TZorSocketClientThread* thread) {
  Enter();
  const bool ok = client_threads_ != nullptr;
  try {
    if (ok) client_threads_->Insert(thread);
  } catch (...) {
    Leave();
    throw;
  }
  Leave();
  return ok;
}

void TZorSocketServerProvider::RemoveThread(TZorSocketClientThread* thread) {
  Enter();
  if (client_threads_) client_threads_->Remove(thread);
  Leave();
}

void TZorSocketServerProvider::Disconnect() {
  Enter();
  TZorSocketClientThread* ct = client_thread_;
  TZorSocketServerThread* lt = listener_thread_;
  Leave();
  if (ct != nullptr) {
    PostMarker(ct, WSFree, false);
  } else if (lt != nullptr) {
    PostMarker(lt, WSCloseConn, false);
  } else {
    Busy busy(this);
    SetLost(false);
    InternalDisconnect();
  }
}

void TZorSocketServerProvider::Release() {
  Enter();
  TZorSocketClientThread* ct = client_thread_;
  TZorSocketServerThread* lt = listener_thread_;
  if (ct == nullptr && lt != nullptr) release_requested_ = true;
  // The component lets go of its listener, usually to be destroyed: its
  // threads still fire the triggers they took before they were cleared, so
  // the main thread waits for them to end.
  std::shared_ptr<TZorEvent> freed;
  if (ct == nullptr && MultiThreaded && (lt != nullptr || live_client_threads_ > 0) &&
      zor::InsideMainThread()) {
    freed = std::make_shared<TZorEvent>(true);
    freed_signal_ = freed;
  }
  Leave();
  if (ct != nullptr) {
    PostMarker(ct, WSFree, false);
  } else if (lt != nullptr) {
    PostMarker(lt, WSFree, false);
  } else {
    FreeSelf();
  }
  if (freed) WaitDispatching(*freed);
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
  Busy busy(this);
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
