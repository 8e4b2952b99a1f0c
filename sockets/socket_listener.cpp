// The listener half of the socket server provider: listening, the listening
// socket's states, accepting a waiting connection and handing it to its own
// provider (and thread), closing the listener and the client sets.
#include <mutex>
#include <utility>

#include "zor/platform/ascii_text.h"
#include "zor/platform/clock.h"
#include "zor/sockets/server_provider_steps.h"
#include "zor/sockets/socket_server_provider.h"
#include "zor/sockets/socket_threads.h"
#include "zor/threads/thread_pool.h"

namespace zor {

using namespace server_provider;

// Without threads the start runs here and its exceptions reach the caller. With threads the loop
// ends once a marker has been posted, so later failures on the listener thread do not come back
// through this call.
void TZorSocketServerProvider::Listen(bool restarting) {
  if (!MultiThreaded) {
    StartListen(restarting);
    return;
  }
  // A listener thread that has just stopped listening is ending: its
  // destructor still stops the provider and then lets go of it, so a new
  // thread is made only once it has (its end is signalled).
  const uint64_t give_up = GetTickCount64() + 10000;
  // The thread link is read anew on each pass, because the thread just waited for may be gone. The
  // time limit is set once, so 10 s covers all passes together.
  for (;;) {
    TZorSocketServerThread* t;
    bool stopping;
    {
      std::lock_guard<TZorCritSec> guard(lock_);
      t = ListenerThread();
      if (t == nullptr) {
        t = new TZorSocketServerThread(this);
        Listener().thread = t;
        // A release asked of an earlier listener thread must not carry over to the new one, whose
        // end would otherwise free the provider.
        release_requested_ = false;
      }
      stopping = listener_stopping_;
    }
    // A thread told to stop ends after the stop: a start posted behind it
    // would be lost.
    if (!stopping && PostMarker(t, restarting ? WSReInit : WSInit, false)) return;
    if (!WaitListenerThreadEnd(this, t, give_up))
      throw Exception("TZorSocketServerProvider: listener thread did not end.");
  }
}

// Checks made before the try leave flags and client sets untouched. After that, four exception
// kinds become a listen error trigger and a normal return, while others clean up and go on to the
// caller.
void TZorSocketServerProvider::StartListen(bool restarting) {
  auto busy = Busy();
  if (state_ == TZorProviderState::Listening || state_ == TZorProviderState::Connecting) return;
  if (state_ != TZorProviderState::Closed)
    throw Exception("Can not start listener again. Connection in use.");
  if (socket_ != nullptr) Error("Can not start listener. Connection in use.");
  if (!SocketClass) throw Exception("TZorSocketServerProvider -> SocketClass not assigned!");
  try {
    if (UDP) {
      std::lock_guard<TZorCritSec> guard(lock_);
      Listener().datagram.reset();
    }
    is_listener_ = true;
    listen_started_ = false;
    SetClosed(false);
    SetSilent(false);
    // Lost is assumed from the start, so a close nobody asked for is reported through
    // TriggerListenLost. StopListen and Disconnect clear it first for a wanted close.
    SetLost(true);
    {
      std::lock_guard<TZorCritSec> guard(lock_);
      ListenerPart& part = Listener();
      // Each start needs new sets, since closing the listener drops the old ones and AddClient and
      // AddThread answer false without them.
      part.client_providers = std::make_unique<tPtrSet>();
      part.client_threads = std::make_unique<tPtrSet>();
    }
    const std::string port(TrimControls(Port));
    // Raised inside the try, so whichever catch takes it frees the sets just made.
    if (port.empty()) Error("Port undefined.");
    OpenListeningSocket(restarting, port);
  } catch (const EClientLimitReached& e) {
    EndListenWith(e);
  } catch (const EThreadLimitReached& e) {
    EndListenWith(e);
  } catch (const EZorSocketError& e) {
    EndListenWith(e);
  } catch (const EZorFatalSockException& e) {
    EndListenWith(e);
  } catch (...) {
    FreeClientSets();
    TriggerReadyToRelease();
    throw;
  }
}

// The sets go before the trigger runs: a handler that starts listening again from inside it makes
// new sets, which a later free here would take away.
void TZorSocketServerProvider::EndListenWith(const std::exception& E) {
  FreeClientSets();
  TriggerListenError(E);
  TriggerReadyToRelease();
}

void TZorSocketServerProvider::OpenListeningSocket(bool restarting, const std::string& port) {
  state_ = TZorProviderState::Connecting;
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
      // A datagram listener accepts no connections: its data arrives on the listening socket
      // itself, so the data events are routed here as well.
      RouteSocketEvents(kSockEvDataReceived | kSockEvDataSent | kSockEvDataOut | kSockEvDataIn);
    }
    socket_->SetAddr(Addr.empty() ? std::string(kNoAddr) : Addr.str());
    socket_->SetMultiThreaded(ServerThread() != nullptr);
    socket_->SetPort(port);
    RouteSocketEvents(kSockEvBgException | kSockEvChangeState | kSockEvSessionAvailable);
    // Set before the call: if Listen() reports a failure from inside itself, ListenFailed puts the
    // state to Closed, and an assignment afterwards would overwrite that with Listening.
    state_ = TZorProviderState::Listening;
    socket_->Listen();
  } catch (...) {
    state_ = TZorProviderState::Closed;
    // The member is cleared before the socket is released, so an event fired during the release
    // finds no socket and ChangeState or SesAvail returns at once.
    ReleaseSilently(std::exchange(socket_, nullptr));
    throw;
  }
}

void TZorSocketServerProvider::StopListen() {
  SetLost(false);
  InternalDisconnect();
}

void TZorSocketServerProvider::ListenerStateChanged(int code) {
  switch (StateOfCode(code)) {
    case SocketState::kListening:
      // Remembers that a start was announced, so that CloseListener announces a stop only for a
      // listener that really started. It is set before the trigger, so a close from inside the
      // start handler is paired too.
      listen_started_ = true;
      NoteListenAddresses();
      TriggerListenStart();
      TriggerReadyToRelease();
      break;
    case SocketState::kClosed:
      // Lost is left as it stands here: still true from StartListen unless this side asked for the
      // close.
      InternalDisconnect();
      break;
    case SocketState::kListenFailed:
      ListenFailed();
      break;
    case SocketState::kListenerLost:
      SetLost(true);
      InternalDisconnect();
      break;
    default:
      break;
  }
}

// Address and port are read separately so that one can survive the other. If the address is read
// but the port raises, only the address is stored; if the address raises, nothing is. Either
// failure is logged and the listen start goes on.
void TZorSocketServerProvider::NoteListenAddresses() {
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
}

void TZorSocketServerProvider::ListenFailed() {
  // The text is copied out first, because the socket that supplies it is released before the
  // trigger runs.
  const Exception failure(socket_->GetLastErrorText());
  state_ = TZorProviderState::Closed;
  ReleaseSilently(std::exchange(socket_, nullptr));
  TriggerListenError(failure);
}

// Closed is set before any trigger or client close runs, so a connection or state event arriving
// meanwhile is ignored by SesAvail and ChangeState. InternalDisconnect has checked that there is a
// socket and holds the provider busy throughout.
void TZorSocketServerProvider::CloseListener() {
  socket_->SetSilent(true);
  SetClosed(true);
  state_ = TZorProviderState::Closed;
  if (listen_started_) {
    // Cleared before the trigger, so one announced start gives at most one stop, even when the
    // handler closes again.
    listen_started_ = false;
    if (!Silent()) TriggerListenStop();
  }
  KillClients();
  // From here a nested InternalDisconnect finds no socket and only sets Closed, so the socket is
  // not closed twice.
  TZorSocketBase* s = std::exchange(socket_, nullptr);
  CloseAndRelease(s, "TZorSocketServerProvider.InternalDisconnect: MyCon2.Close",
                  "TZorSocketServerProvider.InternalDisconnect: MyCon2.Release");
  if (Lost()) TriggerListenLost();
  TriggerReadyToRelease();
}

// ---- Accepting ----

void TZorSocketServerProvider::SesAvail(TZorSocketBase* sender, int code) {
  (void)sender;
  (void)code;
  // The triggers below may release this provider. The hold puts that free off until the outermost
  // operation has returned.
  auto busy = Busy();
  if (Closed() || socket_ == nullptr) return;
  TZorSocketBase* accepted = TakeWaitingConnection();
  if (accepted == nullptr) return;
  if (MultiThreaded) {
    HandOverToThread(accepted);
  } else {
    HandOverHere(accepted);
  }
}

// A handler refuses a connection by raising from TriggerConnectionAccepting; the exception's text
// is the reason logged. A socket that is returned belongs to the caller, who must hand it on or
// release it.
TZorSocketBase* TZorSocketServerProvider::TakeWaitingConnection() {
  TZorSocketBase* accepted = socket_->GetNewSocket();
  if (accepted == nullptr) return nullptr;
  try {
    TriggerConnectionAccepting();
  } catch (const std::exception& e) {
    if (LogRefused) Log(std::string("Connection refused with Message: ") + e.what(), "REFUSED");
    Guarded("TZorSocketServerProvider SesAvail WSock_Close", [&] { accepted->Release(); });
    return nullptr;
  }
  // Checked again because the trigger just run may have closed the listener.
  if (Closed()) {
    Guarded("TZorSocketServerProvider SesAvail WSock_Close", [&] { accepted->Release(); });
    if (LogRefused) Log("Connection refused: Server closing.", "REFUSED");
    return nullptr;
  }
  return accepted;
}

TZorSocketServerProvider* TZorSocketServerProvider::MakeClientProvider() {
  TZorConnectionProvider* p = TriggerNewProvider();
  if (p == nullptr) throw Exception("Connection provider not created.");
  auto* client = dynamic_cast<TZorSocketServerProvider*>(p);
  if (client == nullptr) {
    // Its component copy goes with it.
    p->Release();
    throw Exception("Wrong connection provider class created.");
  }
  // These marks come before any use of the provider: CopyFrom wires the socket as a client's only
  // when both are set, and the destructor uses the parent to leave its client set.
  client->is_client_ = true;
  client->parent_ = this;
  return client;
}

// Ownership of the accepted socket passes to the thread object when it is constructed. Up to then
// a failure releases the socket here; afterwards the thread does it.
void TZorSocketServerProvider::HandOverToThread(TZorSocketBase* accepted) {
  TZorSocketServerProvider* client = nullptr;
  TZorSocketClientThread* thread = nullptr;
  try {
    client = MakeClientProvider();
    thread = new TZorSocketClientThread(this, accepted, client);
    // The client's own lock, not the listener's, guards this link, as ClientThread and ThreadLinks
    // read it under that lock.
    std::lock_guard<TZorCritSec> guard(client->lock_);
    client->client_thread_ = thread;
  } catch (const std::exception& e) {
    LogError("TZorSocketServerProvider SesAvail(MultiThreaded)", e);
    if (client != nullptr) {
      // While this hold lasts, the gate's Release only notes the wanted free; the provider is
      // deleted once, when the hold ends.
      auto hold = client->Busy();
      Guarded("TZorSocketServerProvider SesAvail cl.Disconnect",
              [&] { client->InternalDisconnect(); });
      (void)client->gate_.Release();
    }
    if (thread == nullptr)
      Guarded("TZorSocketServerProvider SesAvail WSocket_close", [&] { accepted->Release(); });
    return;
  }
  // The thread enters the set before it is started, so a stop in between finds it there and can
  // tell it to end.
  if (AddThread(thread) && PostMarker(thread, WSInit, false)) return;
  // The listener stopped meanwhile: the thread ends at once, freeing the
  // provider without events and releasing the socket it still holds.
  RemoveThread(thread);
  PostMarker(thread, WSRelease_Silent, true);
}

void TZorSocketServerProvider::HandOverHere(TZorSocketBase* accepted) {
  TZorSocketServerProvider* client = nullptr;
  bool socket_given = false;
  try {
    client = MakeClientProvider();
    // Known to the listener from the start, so that a stop closes it even
    // before its first event has made it active.
    AddClient(client);
    // The order matters: CopyFrom routes events only when the provider already has its socket, and
    // StartNewSocket comes last so that the handlers are in place before the connection's first
    // event.
    client->socket_ = accepted;
    socket_given = true;
    client->CopyFrom(this);
    client->state_ = TZorProviderState::Connecting;
    client->TriggerConnectionAccepted();
    accepted->StartNewSocket();
  } catch (const std::exception& e) {
    LogError("TZorSocketServerProvider SesAvail(not MultiThreaded)", e);
    bool released = false;
    if (client != nullptr) {
      // Held so that its disconnect cannot free it: it is freed here, once,
      // when `hold` ends.
      auto hold = client->Busy();
      Guarded("TZorSocketServerProvider SesAvail cl.Disconnect",
              [&] { client->InternalDisconnect(); });
      // An empty member after the disconnect means the client has let go of the socket. If no
      // client was made, the socket was never given, or the disconnect raised while still holding
      // it, this stays false and the socket is released below.
      released = socket_given && client->socket_ == nullptr;
      // Without this the destructor, run when the hold ends, would disconnect a socket that is
      // then released a second time below.
      client->socket_ = nullptr;
      (void)client->gate_.Release();
    }
    if (!released)
      Guarded("TZorSocketServerProvider SesAvail WSock_Close", [&] { accepted->Release(); });
  }
}

// ---- The client sets and the put-off free ----

void TZorSocketServerProvider::KillClients() {
  // The sets go when the clients have been told, also when telling raised.
  struct FreeSetsAtEnd {
    TZorSocketServerProvider* listener;
    // Declared before the lock guard, so it runs after the guard has unlocked, and on the early
    // returns too.
    ~FreeSetsAtEnd() { listener->FreeClientSets(); }
  } free_sets{this};
  // Kept during the disconnects below. A client freed there calls RemoveClient from its destructor
  // on this same thread, so the lock must allow re-entry.
  std::lock_guard<TZorCritSec> guard(lock_);
  TZorBaseMessage* const release_marker = Silent() ? WSRelease_Silent : WSRelease_Normal;
  if (!listener_part_) return;
  ListenerPart& part = *listener_part_;
  if (MultiThreaded) {
    for (const uintptr_t key :
         part.client_threads ? part.client_threads->Keys() : std::vector<uintptr_t>()) {
      // Taken out before the marker is posted, so a thread is told once. The loop runs over a copy
      // of the keys, which the removal does not disturb.
      part.client_threads->Remove(key);
      PostMarker(reinterpret_cast<TZorSocketClientThread*>(key), release_marker, true);
    }
    return;
  }
  // A client's disconnect may take others out of the set (and free them): a
  // key is used only when it is still in the set, which the set answers
  // without touching the object.
  while (part.client_providers && !part.client_providers->Empty()) {
    for (const uintptr_t key : part.client_providers->Keys()) {
      // With clients A, B and C, closing A may free B, whose destructor removes its key; Remove(B)
      // then answers false and the loop goes on to C. The set itself is checked too, since a
      // nested close may have freed it.
      if (!part.client_providers || !part.client_providers->Remove(key)) continue;
      auto* client = reinterpret_cast<TZorSocketServerProvider*>(key);
      if (TZorThread* t = client->ClientThread()) {
        // A provider with a thread belongs to that thread, so it is told to close instead of being
        // closed from here.
        PostMarker(static_cast<TZorSocketClientThread*>(t), release_marker, true);
      } else {
        client->SetSilent(Silent());
        Guarded("TZorSocketServerProvider KillClients cl.Stop/Disconnect",
                [&] { client->InternalDisconnect(); });
      }
    }
  }
}

// Drops only the sets of addresses, not the clients or threads they name. The locals are declared
// before the guard, so the sets are destroyed after the lock is released. A repeated call finds
// null pointers and does nothing.
void TZorSocketServerProvider::FreeClientSets() {
  std::unique_ptr<tPtrSet> providers;
  std::unique_ptr<tPtrSet> threads;
  std::lock_guard<TZorCritSec> guard(lock_);
  if (!listener_part_) return;
  providers = std::move(listener_part_->client_providers);
  threads = std::move(listener_part_->client_threads);
}

// False means the listener has no sets, because it has not started or has already closed.
bool TZorSocketServerProvider::AddClient(TZorSocketServerProvider* client) {
  std::lock_guard<TZorCritSec> guard(lock_);
  if (!listener_part_ || listener_part_->client_providers == nullptr) return false;
  listener_part_->client_providers->Insert(client);
  return true;
}

// Uses the pointer only as a key, so a client may call it from its own destructor.
void TZorSocketServerProvider::RemoveClient(TZorSocketServerProvider* client) {
  std::lock_guard<TZorCritSec> guard(lock_);
  if (listener_part_ && listener_part_->client_providers)
    listener_part_->client_providers->Remove(client);
}

bool TZorSocketServerProvider::AddThread(TZorSocketClientThread* thread) {
  std::lock_guard<TZorCritSec> guard(lock_);
  if (!listener_part_ || listener_part_->client_threads == nullptr) return false;
  listener_part_->client_threads->Insert(thread);
  return true;
}

void TZorSocketServerProvider::RemoveThread(TZorSocketClientThread* thread) {
  std::lock_guard<TZorCritSec> guard(lock_);
  if (listener_part_ && listener_part_->client_threads)
    listener_part_->client_threads->Remove(thread);
}

size_t TZorSocketServerProvider::ClientCount() {
  std::lock_guard<TZorCritSec> guard(lock_);
  return listener_part_ && listener_part_->client_providers
             ? listener_part_->client_providers->Count()
             : 0;
}

// Counts threads still in the set, not those still running: after a stop with three connections
// this is 0, while live_client_threads stays 3 until they end.
size_t TZorSocketServerProvider::ClientThreadCount() {
  std::lock_guard<TZorCritSec> guard(lock_);
  return listener_part_ && listener_part_->client_threads ? listener_part_->client_threads->Count()
                                                          : 0;
}

// The count is tested and the flag set under one lock, so the last client thread cannot end
// between the two and leave the free undone.
bool TZorSocketServerProvider::DeferFreeForClients() {
  std::lock_guard<TZorCritSec> guard(lock_);
  const bool defer = listener_part_ && listener_part_->live_client_threads > 0;
  if (defer) listener_part_->free_when_clients_end = true;
  return defer;
}

void TZorSocketServerProvider::ClientThreadBegins() {
  std::lock_guard<TZorCritSec> guard(lock_);
  ++Listener().live_client_threads;
}

void TZorSocketServerProvider::ClientThreadEnded() {
  // Decided under the lock but acted on after it is released, since deleting the listener destroys
  // the lock as well.
  bool free_now;
  {
    std::lock_guard<TZorCritSec> guard(lock_);
    ListenerPart& part = Listener();
    // With two threads left and a free put off, the first end takes the count to 1 and frees
    // nothing; the second takes it to 0 and frees the listener. Without the flag, reaching 0 frees
    // nothing.
    free_now = --part.live_client_threads == 0 && part.free_when_clients_end;
  }
  // Nothing else reaches a listener whose free was put off: its component
  // and its thread have let go, and this was its last client thread.
  if (free_now) delete this;
}

}  // namespace zor
