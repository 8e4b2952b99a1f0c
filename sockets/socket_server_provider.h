// The socket server provider: the transport of a server component. One
// instance, the listener, owns the listening socket; every accepted connection
// gets its own instance, a client provider, made by the server's
// TriggerNewProvider and owning the accepted socket. Socket events become the
// connection triggers of the provider contract (conn/connection_provider.h).
//
// Class chain: TZorBasicServerProvider -> TZorThrServerProvider (threads)
// -> TZorBaseSockServerProvider (lock, plug-in, socket time-outs; both in
// sockets/provider_base.h) -> TZorSocketServerProvider
// -> TZorSocketHttpServerProvider (http/).
//
// The class is written in four units: socket_server_provider.cpp (life
// cycle, release, event routing), socket_listener.cpp (listening, accepting,
// the client sets), client_provider.cpp (an accepted connection's data,
// reads, writes and close) and plugin_handover.cpp (the step to the active
// state and the crypt plug-in calls).
//
// Ownership: a provider owns its socket and ends it only through the socket's
// Release. A provider is never deleted directly by another: a component calls
// Release(); a client provider of a multithreaded server is freed by its
// client thread (sockets/socket_threads.h), otherwise it frees itself when its
// connection has closed. A provider never frees itself in the middle of one
// of its own operations: a free asked for there (a close that a handler's
// Release follows, say) is carried out when the outermost operation returns,
// exactly once.
//
// Threads: not multithreaded, everything runs on the thread that handles the
// socket's events (the main thread). Multithreaded, the listener runs on its
// TZorSocketServerThread and each client provider on its
// TZorSocketClientThread, one job at a time. The listener's client sets and
// the thread links are guarded by the provider lock (Enter/Leave); everything
// else belongs to the provider's own thread. Operations marked "any thread"
// may be called from elsewhere.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "zor/containers/ptr_set.h"
#include "zor/platform/release_gate.h"
#include "zor/platform/sync.h"
#include "zor/sockets/crypt_plugin.h"
#include "zor/sockets/provider_base.h"
#include "zor/sockets/socket_base.h"

namespace zor {

class TZorSocketServerThread;
class TZorSocketClientThread;
class TZorSocketServerProvider;
bool WaitListenerThreadEnd(TZorSocketServerProvider* provider, TZorSocketServerThread* thread,
                           uint64_t give_up);

class TZorSocketServerProvider : public TZorBaseSockServerProvider {
  friend class TZorSocketServerThread;
  friend class TZorSocketClientThread;
  friend bool WaitListenerThreadEnd(TZorSocketServerProvider*, TZorSocketServerThread*, uint64_t);

 public:
  TZorSocketServerProvider();
  // Closed and Silent set; a remaining socket is closed; the client sets are
  // freed; the threads are told to forget this provider (WSStop). Never
  // throws: a failure is logged ("TZorSocketServerProvider.Destroy", "ERROR").
  ~TZorSocketServerProvider() override;

  // ---- The contract ----
  // With a thread: WSFree to it (the thread frees this provider); else frees
  // this provider now (or when the operation running returns). A listener is
  // freed only after every client thread it made has ended. A multithreaded
  // listener released on any thread but its own threads returns once it is
  // freed (bounded; a caller that owns a message loop dispatches its
  // messages meanwhile), so that no trigger of its threads can reach the
  // component that let it go. Any thread.
  void Release() override;
  // Client with a thread: WSFree; listener with a thread: WSCloseConn; else
  // clears Lost and closes at once.
  void Disconnect() override;
  void InternalDisconnect() override;
  // Raises EZorSocketError when the socket has no local or no peer address.
  void Check() override;
  TZorConnectionProvider* GetParent() override { return parent_; }
  void WriteEx(const std::string& bytes, bool SendNow) override;
  // As WriteEx; bytes the network does not take at once are taken over
  // instead of copied.
  void WriteEx(std::string&& bytes, bool SendNow);
  // Writes head followed by body as one hand-over to the socket (see
  // TZorSocketBase::SendParts; owned_body may be taken over). MoreFollows:
  // more bytes of the same response will follow without waiting for the
  // peer. With a plug-in, the two are joined and go through WriteEx.
  void WriteParts(std::string_view head, std::string_view body, std::string* owned_body,
                  bool SendNow, bool MoreFollows);
  // The connection's socket takes pieces of open files (no plug-in, not a
  // datagram socket, a socket class that can).
  bool CanWriteFiles();
  // It can, and sends what it is handed at once (TZorSocketBase::SendsAtOnce).
  bool SendsFilesAtOnce();
  // As WriteParts with SendNow and body the length bytes of file from
  // offset, handed to the socket as the file itself (TZorSocketBase::
  // SendFileParts) where it can take them, else read here and written as
  // bytes. A file that holds fewer bytes from offset ends the connection.
  void WriteFileParts(std::string_view head, const std::shared_ptr<const UniqueFd>& file,
                      int64_t offset, size_t length, bool MoreFollows);
  std::string ReadEx() override;
  // As ReadEx, appending what came to out, so that a caller that keeps out
  // reuses its storage.
  void ReadAppend(std::string& out);
  void Write(const std::string& text, bool SendNow) override;
  std::string Read() override;
  // Multithreaded: WSInit / WSReInit to the listener thread (created on first
  // use); else StartListen now. Failures raise (EZorConnection through the
  // error call) or become TriggerListenError.
  void Listen(bool restarting) override;
  TZorThread* ServerThread() override;
  TZorThread* ClientThread() override;
  void CopyFrom(TZorBaseSockServerProvider* listener) override;
  // Sets Lost and closes; answers true.
  virtual bool DisconnectLost();
  virtual bool IsHttp() { return false; }

  // Opens the listening socket (on the listener thread or the caller).
  void StartListen(bool restarting);
  // Clears Lost and closes the listener.
  void StopListen();
  // The layer above wants more bytes.
  void NeedMoreData();

  // ---- Settings, set before listening ----
  TZorSocketClass SocketClass = nullptr;
  TZorSharedText MultiCastAddr;
  bool UDP = false;
  bool MultiCast = false;
  bool ReuseAddress = false;

  // ---- State, for the threads, the HTTP provider and tests ----
  TZorSocketBase* Socket() const { return socket_; }
  bool IsListener() const { return is_listener_; }
  bool IsClient() const { return is_client_; }
  // Accepted connections the listener knows. Any thread.
  size_t ClientCount();
  size_t ClientThreadCount();

 protected:
  // ---- Socket event handlers ----
  void ChangeState(TZorSocketBase* sender, int code);
  void SesAvail(TZorSocketBase* sender, int code);
  void SocketDataReceived(TZorSocketBase* sender, int code);
  void SocketDataSent(TZorSocketBase* sender, int code);
  void SocketDataOut(TZorSocketBase* sender, int64_t count);
  void SocketDataIn(TZorSocketBase* sender, int64_t count);
  void BgExcept(TZorSocketBase* sender, const std::exception& E, bool& handled);

  // Listener or client, not closed, state listening to connected, with a
  // socket; a client also needs a parent that is not silent.
  bool Usable();
  bool IsUdpListening() const {
    return UDP && is_listener_ && state_ == TZorProviderState::Listening;
  }
  // The accepted connection's socket is gone: the close triggers, then the
  // provider ends.
  void SesClosed();
  void KillClients();
  bool AddClient(TZorSocketServerProvider* client);
  void RemoveClient(TZorSocketServerProvider* client);
  bool AddThread(TZorSocketClientThread* thread);
  void RemoveThread(TZorSocketClientThread* thread);
  void FreeClientSets();
  // Hands bytes to the socket now (counting them when a plug-in is set),
  // which may take the string over; more_follows as for SendParts.
  void SendRaw(std::string& bytes, bool more_follows = false);
  // Frees this provider now, or when the outermost operation returns.
  void FreeSelf();
  void WireClientSocket();
  // Routes the socket's events named by `events` (TZorSocketEventBit) to
  // this provider's handlers.
  void RouteSocketEvents(uint16_t events);
  // A derived destructor calls it first: from then on nothing frees the
  // provider a second time.
  void MarkDestroying() { destroying_ = true; }
  // A listener is freed only once no client thread it made is left, since
  // those threads and their providers still read it (parent_, RemoveThread).
  // Answers true when the free is put off; the last client thread to end
  // carries it out. Any thread.
  bool DeferFreeForClients();
  // A client thread of this listener begins / has ended (its provider is
  // freed). The end carries out a put-off free. Any thread.
  void ClientThreadBegins();
  void ClientThreadEnded();

  // ---- Steps of the handlers (one per socket code or case) ----
  void ListenerStateChanged(int code);
  void ClientStateChanged(int code);
  void NoteListenAddresses();
  // The accepted connection has started: notes its addresses; answers false
  // while the socket has no local address yet.
  bool NoteConnectionAddresses();
  // The listening socket failed (socket code ListenFailed).
  void ListenFailed();
  void OpenListeningSocket(bool restarting, const std::string& port);
  void EndListenWith(const std::exception& E);
  // The waiting connection, when the listener takes it; refused or none:
  // nullptr (a refused socket is released).
  TZorSocketBase* TakeWaitingConnection();
  // TriggerNewProvider with its checks; the provider answered is marked as
  // this listener's client. Raises as SesAvail describes.
  TZorSocketServerProvider* MakeClientProvider();
  void HandOverToThread(TZorSocketBase* accepted);
  void HandOverHere(TZorSocketBase* accepted);
  // The first read or write readiness of an accepted connection: state
  // connected, registered with the listener, the plug-in's AfterConnect and
  // TriggerConnect. Answers false when the connection ended instead.
  bool BecomeConnected();
  // Read (received) or write readiness of the socket, for both handlers.
  void SocketReady(bool received);
  void UdpDatagramArrived();
  // The thread links, read under the lock.
  std::pair<TZorSocketClientThread*, TZorSocketServerThread*> ThreadLinks();
  void CloseListener();
  void CloseClient();
  // The crypt plug-in calls; a give-up result closes the connection as lost
  // (DataToSend, DataReceived: the answer is then false).
  bool PlugInDataToSend(const std::string& plain, bool more_follows = false);
  bool PlugInDataReceived(const std::string& raw, std::string& plain, int& result);
  void PlugInBeforeDisconnect();
  void PlugInAfterDisconnect();
  void FireDataOut(int64_t count);

  // One operation of the provider in flight: a free asked for meanwhile
  // (FreeSelf) waits for the outermost one to return.
  static void FreeNow(TZorSocketServerProvider* p);
  using InCall = ReleaseGate::Call<TZorSocketServerProvider, &TZorSocketServerProvider::FreeNow>;
  InCall Busy() { return InCall(gate_, this); }

  bool listen_started_ = false;
  bool need_read_ = false;
  // Release asked for while a listener thread existed; that thread's end
  // frees the provider.
  bool release_requested_ = false;
  // Under lock_: the listener thread was told to stop listening (WSCloseConn)
  // and ends with it; a Listen meanwhile waits for that end.
  bool listener_stopping_ = false;
  TZorSocketBase* socket_ = nullptr;
  uint64_t crypt_pending_ = 0;
  uint64_t plain_pending_ = 0;
  // Thread link, under lock_ (the thread's destructor clears it from its
  // worker).
  TZorSocketClientThread* client_thread_ = nullptr;
  // What only a listener holds, made by the first Listen (or StartListen, or
  // client thread) and kept until the destructor; a connection's provider
  // has none. Its fields are under lock_, the datagram excepted, which
  // belongs to the listener's own thread.
  struct FreedSignal;
  struct ListenerPart {
    // From listen until the listener disconnects: the accepted connections'
    // providers, and the client threads it made (multithreaded); one entry
    // per connection, so compact sets of addresses.
    std::unique_ptr<tPtrSet> client_providers;
    std::unique_ptr<tPtrSet> client_threads;
    // The listener thread (a thread's destructor clears it from its worker).
    TZorSocketServerThread* thread = nullptr;
    // Client threads made and not yet ended.
    size_t live_client_threads = 0;
    // Set when this provider is freed; a Release on the main thread waits
    // for it.
    std::shared_ptr<FreedSignal> freed_signal;
    // The last datagram read (UDP only; made by the first one).
    std::unique_ptr<std::string> datagram;
    // A free put off until the client threads counted in
    // live_client_threads have ended.
    bool free_when_clients_end = false;
  };
  // The listener part, made when missing; under lock_.
  ListenerPart& Listener();
  // The listener thread, or null; under lock_.
  TZorSocketServerThread* ListenerThread() const {
    return listener_part_ ? listener_part_->thread : nullptr;
  }
  std::unique_ptr<ListenerPart> listener_part_;
  TZorSocketServerProvider* parent_ = nullptr;
  bool is_listener_ = false;
  bool is_client_ = false;

 private:
  bool destroying_ = false;
  ReleaseGate gate_;
};
// Memory budget: one per connection.
static_assert(sizeof(TZorSocketServerProvider) <= 224,
              "TZorSocketServerProvider grew: every connection pays for it");

}  // namespace zor
