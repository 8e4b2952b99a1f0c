// The contract between a connection component and its transport provider.
//
// A component (conn/connection.h) does no networking itself: it owns a
// provider and hands it one target per trigger (TZorConnection::SetTriggers);
// the provider calls the targets when something happens on its transport.
// The socket server provider (sockets/) and the HTTP framing provider (http/)
// derive from TZorBasicServerProvider.
//
// Ownership: a component holds its provider by a plain pointer and never
// deletes it: it calls Release(), and the provider frees itself when no job
// of it can run any more. The provider's destructor fires
// TriggerProviderDestroyed, through which the component forgets it (and a
// per-connection copy frees itself). After the component's ClearTriggers the
// provider no longer reaches the component at all.
//
// Threads: triggers are fired on the thread that runs the connection's
// transport work (its virtual thread when multithreaded, the main thread
// otherwise), never under the provider's lock. Lost, Closed and Silent are
// written only under the provider's lock (Enter/Leave), so a holder of the
// lock sees them stay as they are; they are read without it, each being a
// single word, because every event of a connection looks at them. They may
// be used from any thread. Everything else belongs to the connection's thread.
//
// Errors: provider failures a caller must see go through Error(), which the
// component turns into EZorConnection; exceptions out of transport work are
// handed to TriggerException instead of being raised.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "zor/conn/address_texts.h"
#include "zor/conn/shared_text.h"
#include "zor/platform/exception.h"

namespace zor {

class TZorJob;
class TZorThread;
class TZorConnectionProvider;

// Where a provider's transport stands.
enum class TZorProviderState : uint8_t {
  Closed = 0,
  Listening = 1,
  Connecting = 2,
  Connected = 3,
  Closing = 4,
};

// Refusals of the connection components ("Can not change MultiThreaded after
// Listen.", a provider's listen failures, ...).
class EZorConnection : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EZorConnection"; }
};

// Connection limits and program end ("Total connection limit reached.",
// "Server connection limit reached.", "Closing application.").
class EClientLimitReached : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EClientLimitReached"; }
};

// Trigger targets. An empty target is "none": firing it does nothing.
using TZorProviderEvent = std::function<void()>;
using TZorProviderErrorEvent = std::function<void(const std::exception& E)>;
using TZorProviderMessageEvent = std::function<void(const std::string& message)>;
// Answers the new provider of an accepted connection; a failure raises.
using TZorNewProviderEvent = std::function<TZorConnectionProvider*()>;

// A routine run by SyncEvent: code and object, as the connection stores them.
using TZorSyncRoutine = void (*)(void* object);

// The fifteen connection triggers' targets as callables (tests, custom
// transports). A component gives its provider a TZorTriggerCodes table
// instead.
struct TZorConnectionTriggers {
  TZorProviderMessageEvent OnError;
  TZorProviderEvent OnReadyToRelease;
  TZorProviderEvent OnCreate;
  TZorProviderEvent OnProviderDestroyed;
  TZorProviderEvent OnConnecting;
  TZorProviderEvent OnConnect;
  TZorProviderEvent OnDisconnecting;
  TZorProviderEvent OnDisconnect;
  TZorProviderEvent OnDataSent;
  TZorProviderEvent OnDataOut;
  TZorProviderEvent OnDataIn;
  TZorProviderEvent OnLastWrite;
  TZorProviderEvent OnDataReceived;
  TZorProviderEvent OnDataLost;
  TZorProviderErrorEvent OnException;
  // A transport's own trigger: the HTTP provider's invalid request.
  TZorProviderEvent OnInvalidRequest;
};

// The eight server triggers' targets as callables.
struct TZorServerTriggers {
  TZorNewProviderEvent OnNewProvider;
  TZorProviderEvent OnConnectionAccepting;
  TZorProviderEvent OnConnectionAccepted;
  TZorProviderEvent OnConnectionLost;
  TZorProviderEvent OnListenStart;
  TZorProviderEvent OnListenStop;
  TZorProviderErrorEvent OnListenError;
  TZorProviderEvent OnListenLost;
};

// The targets a component gives its provider (TZorConnection::SetTriggers):
// one code per trigger, called with the one object the provider holds beside
// the table. A class keeps a single static table for all its objects, so
// that a provider pays two pointers for its 23 targets. A null code is "none".
using TZorTriggerCode = void (*)(void* object);
using TZorTriggerMessageCode = void (*)(void* object, const std::string& message);
using TZorTriggerErrorCode = void (*)(void* object, const std::exception& E);
using TZorTriggerNewProviderCode = TZorConnectionProvider* (*)(void* object);

struct TZorTriggerCodes {
  TZorTriggerMessageCode OnError = nullptr;
  TZorTriggerCode OnReadyToRelease = nullptr;
  TZorTriggerCode OnCreate = nullptr;
  TZorTriggerCode OnProviderDestroyed = nullptr;
  TZorTriggerCode OnConnecting = nullptr;
  TZorTriggerCode OnConnect = nullptr;
  TZorTriggerCode OnDisconnecting = nullptr;
  TZorTriggerCode OnDisconnect = nullptr;
  TZorTriggerCode OnDataSent = nullptr;
  TZorTriggerCode OnDataOut = nullptr;
  TZorTriggerCode OnDataIn = nullptr;
  TZorTriggerCode OnLastWrite = nullptr;
  TZorTriggerCode OnDataReceived = nullptr;
  TZorTriggerCode OnDataLost = nullptr;
  TZorTriggerErrorCode OnException = nullptr;
  // A transport's own trigger: the HTTP provider's invalid request.
  TZorTriggerCode OnInvalidRequest = nullptr;
  // The server triggers (TZorServerProvider).
  TZorTriggerNewProviderCode OnNewProvider = nullptr;
  TZorTriggerCode OnConnectionAccepting = nullptr;
  TZorTriggerCode OnConnectionAccepted = nullptr;
  TZorTriggerCode OnConnectionLost = nullptr;
  TZorTriggerCode OnListenStart = nullptr;
  TZorTriggerCode OnListenStop = nullptr;
  TZorTriggerErrorCode OnListenError = nullptr;
  TZorTriggerCode OnListenLost = nullptr;
};

class TZorConnectionProvider {
 public:
  // Lost := true, Closed and Silent := false, both counts 0; then the
  // creation trigger (no target can be set yet, so it does nothing).
  TZorConnectionProvider();
  // Fires TriggerProviderDestroyed first. Never throws: an exception from the
  // target is logged ("TZorConnectionProvider.Destroy", "ERROR") when
  // exception logging is on, and dropped.
  virtual ~TZorConnectionProvider();
  TZorConnectionProvider(const TZorConnectionProvider&) = delete;
  TZorConnectionProvider& operator=(const TZorConnectionProvider&) = delete;

  // The provider's lock; guards Lost, Closed, Silent. Re-entrant in every
  // implementation the framework has.
  virtual void Enter() = 0;
  virtual void Leave() = 0;

  // ---- Triggers (connection thread). Each calls its target when set. ----
  // The error call: the component raises EZorConnection(message). Without a
  // target it raises EZorConnection itself, so a failure is never lost.
  virtual void Error(const std::string& message);
  virtual void TriggerReadyToRelease();
  virtual void TriggerCreate();
  // One shot: the target is taken out before it is called. The destructor
  // fires it; a derived destructor may fire it earlier, while the lock exists.
  virtual void TriggerProviderDestroyed();
  virtual void TriggerConnecting();
  virtual void TriggerConnect();
  virtual void TriggerDisconnecting();
  virtual void TriggerDisconnect();
  virtual void TriggerDataSent();
  virtual void TriggerDataOut();
  virtual void TriggerDataIn();
  virtual void TriggerLastWrite();
  virtual void TriggerDataReceived();
  virtual void TriggerDataLost();
  virtual void TriggerException(const std::exception& E);

  // ---- Operations of the transport (abstract). ----
  // The virtual thread serving the connection (or the listener's for a
  // listening provider); nullptr without one. Any thread.
  virtual TZorThread* VirtualThread() = 0;
  // Frees the provider once no job of it can run any more. Connection thread.
  virtual void Release() = 0;
  // Closes from the connection's own thread, after the current job.
  virtual void Disconnect() = 0;
  // Closes the transport now; the close triggers follow. Connection thread.
  virtual void InternalDisconnect() = 0;
  // Verifies the transport is connected; raises when it is not.
  virtual void Check() = 0;
  // The listener's provider of an accepted connection, nullptr otherwise.
  virtual TZorConnectionProvider* GetParent() = 0;
  virtual TZorProviderState GetState() = 0;
  // Puts job on the connection's virtual thread (front when high_priority).
  // Without one: not multithreaded runs it at once (Run, then Kill when Run
  // answers true) and answers true; multithreaded answers false. On false
  // the caller keeps the job. Any thread.
  virtual bool PostJob(TZorJob* job, bool high_priority) = 0;
  virtual bool InsideMainThread() = 0;
  // True when the caller runs the connection's work now.
  virtual bool InsideThread() = 0;
  // Runs routine(object) on the main thread for the connection's virtual
  // thread, or directly when that is where the caller is; answers whether it
  // ran. A routine address at or below 65535 answers false.
  virtual bool SyncEvent(TZorSyncRoutine routine, void* object) = 0;
  // send_now false only adds to the send buffer.
  virtual void WriteEx(const std::string& bytes, bool SendNow) = 0;
  // The bytes received since the last read.
  virtual std::string ReadEx() = 0;
  virtual void Write(const std::string& text, bool SendNow) = 0;
  virtual std::string Read() = 0;
  virtual std::string GetPeerAddr() = 0;
  virtual std::string GetPeerPort() = 0;
  virtual std::string GetLocalAddr() = 0;
  virtual std::string GetLocalPort() = 0;

  // ---- Flags written under the lock, read without it. Any thread. ----
  bool Lost() const { return lost_.load(std::memory_order_acquire); }
  void SetLost(bool value);
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  void SetClosed(bool value);
  bool Silent() const { return silent_.load(std::memory_order_acquire); }
  void SetSilent(bool value);

  // ---- Settings copied by the component's SetParams. Connection thread. ----
  // The address texts are shared with the component they come from (every
  // accepted connection's copy holds its listener's). MultiThreaded, the
  // third setting, is declared with the other flags below.
  TZorSharedText Addr;
  TZorSharedText Port;

  // Size of the last block handed to / read from the transport; read by the
  // component in TriggerDataOut / TriggerDataIn.
  int64_t DataOutCount = 0;
  int64_t DataInCount = 0;

  // ---- Targets ----
  // The component's targets: the table (not owned; it must outlive the
  // provider) and the object its codes are called with, replaced in one piece
  // under the lock, so that the component may do so while the provider's
  // thread fires. Also drops every callable target. nullptr, nullptr: none.
  void SetTargets(const TZorTriggerCodes* codes, void* object);
  // Callable targets, made on first use. A trigger with a callable set calls
  // it instead of its code. Set them before the provider's thread runs, or
  // through SetTargets / SetServerTargets, which replace them under the lock.
  TZorConnectionTriggers& Triggers();
  TZorServerTriggers& ServerTriggers();
  void SetTargets(TZorConnectionTriggers triggers);

 protected:
  struct Callables {
    TZorConnectionTriggers connection;
    TZorServerTriggers server;
  };
  Callables& MakeCallables();
  // The OnInvalidRequest target, for a transport that reads requests.
  void FireInvalidRequestTarget();

  // Fires the trigger whose callable is Callables::*group.*callable and whose
  // code is TZorTriggerCodes::*code, outside the lock. Answers the target's
  // result, or R{} without a target.
  template <class R, class Group, class F, class Code, class... A>
  R FireTarget(Group Callables::*group, F Group::*callable, Code TZorTriggerCodes::*code,
               A&&... args);

 private:
  // The code targets as they stand, read without the lock: false when
  // callables are set or a change was under way (the caller takes the lock).
  bool ReadCodeTargets(const TZorTriggerCodes*& codes, void*& object) const;
  // Brackets a change of the code targets or of whether callables exist.
  void BeginTargetsChange();
  void EndTargetsChange(bool callables);

  // Written under the lock between BeginTargetsChange and EndTargetsChange
  // (targets_seq_ odd meanwhile); every trigger reads them without the lock.
  std::atomic<const TZorTriggerCodes*> codes_{nullptr};
  std::atomic<void*> object_{nullptr};
  std::unique_ptr<Callables> callables_;
  // The state of the targets: kTargetsChanging while a change is under way,
  // kCallablesSet while callables_ is set (triggers then read their targets
  // under the lock), and in the bits between a count of the changes, so
  // that a reader sees whether one came between its looks.
  static constexpr uint16_t kTargetsChanging = 1;
  static constexpr uint16_t kCallablesSet = 0x8000;
  static constexpr uint16_t kChangeCount = 0x7FFE;
  std::atomic<uint16_t> targets_seq_{0};
  // ---- The flags ----
  std::atomic<bool> lost_{true};
  std::atomic<bool> closed_{false};
  std::atomic<bool> silent_{false};
  // The provider-destroyed trigger is one shot.
  bool destroyed_fired_ = false;

 public:
  // A setting copied by SetParams, as Addr and Port above.
  bool MultiThreaded = false;
};
// Memory budget: one per connection (each accepted connection has its provider).
static_assert(sizeof(TZorConnectionProvider) <= 72,
              "TZorConnectionProvider grew: every connection pays for it");

// Adds the server triggers and the listen operation.
class TZorServerProvider : public TZorConnectionProvider {
 public:
  // Answers the provider of the per-connection copy made for an accepted
  // connection; nullptr without a target. Raises when the copy could not be
  // made.
  virtual TZorConnectionProvider* TriggerNewProvider();
  // The server's connection limits; raises EClientLimitReached to refuse.
  virtual void TriggerConnectionAccepting();
  virtual void TriggerConnectionAccepted();
  virtual void TriggerConnectionLost();
  virtual void TriggerListenStart();
  virtual void TriggerListenStop();
  virtual void TriggerListenError(const std::exception& E);
  virtual void TriggerListenLost();
  // Opens the listener on Addr:Port; failures go through Error().
  virtual void Listen(bool restarting) = 0;

  // Replaces the callable server targets under the lock.
  void SetServerTargets(TZorServerTriggers triggers);
};

// The state byte and the address texts; Release frees at once, Check does
// nothing. Derived classes keep the state with SetState.
class TZorBasicServerProvider : public TZorServerProvider {
 public:
  TZorBasicServerProvider();

  // Destroys the provider at once (delete this).
  void Release() override;
  void Check() override {}
  // Any thread: the state is written on the connection's thread and read by
  // the component from others (e.g. the listening query of the main thread).
  TZorProviderState GetState() override { return state_.load(std::memory_order_acquire); }
  void SetState(TZorProviderState state) { state_.store(state, std::memory_order_release); }
  // The texts last noted (addresses "0.0.0.0" and ports "" before any).
  std::string GetPeerAddr() override { return addresses_.Get(TZorAddressTexts::kPeerAddr); }
  std::string GetPeerPort() override { return addresses_.Get(TZorAddressTexts::kPeerPort); }
  std::string GetLocalAddr() override { return addresses_.Get(TZorAddressTexts::kLocalAddr); }
  std::string GetLocalPort() override { return addresses_.Get(TZorAddressTexts::kLocalPort); }

 protected:
  std::atomic<TZorProviderState> state_{TZorProviderState::Closed};
  // Noted by the derived class from its transport, in one block made when
  // the first text is noted.
  TZorAddressTexts addresses_;
};
// Memory budget: one per connection.
static_assert(sizeof(TZorBasicServerProvider) <= 80,
              "TZorBasicServerProvider grew: every connection pays for it");

}  // namespace zor
