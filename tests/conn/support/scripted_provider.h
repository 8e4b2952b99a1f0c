// A transport provider without sockets for the connection framework's tests.
//
// The listener provider and one client provider per accepted connection fire
// the triggers in the order the socket server provider does:
//   listener: Listen -> ListenStart, ReadyToRelease;
//             Accept -> ConnectionAccepting, NewProvider (the copy), then on
//             the copy's provider ConnectionAccepted;
//   client:   Open    -> Connecting, Connect, ReadyToRelease;
//             Receive -> DataIn, ReadyToRelease, DataReceived, ReadyToRelease;
//             Sent    -> DataOut, ReadyToRelease, DataSent, ReadyToRelease;
//             close   -> Disconnecting, Disconnect, ConnectionLost, the provider
//                        freed (ProviderDestroyed frees the copy).
// Multithreaded, each client (and the listener) has its own virtual thread and
// every script step runs there as a job; the step functions then wait (bounded)
// for the job to have run. Exceptions out of a trigger go to TriggerException
// as the socket provider's background handler does; what that raises is
// counted in ExceptionsDropped.
//
// Header-only, so that the data server's tests use the same double.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zor/conn/connection_provider.h"
#include "zor/platform/message_loop.h"
#include "zor/platform/sync.h"
#include "zor/threads/thread_pool.h"

namespace zor::test {

class ScriptedProvider : public TZorBasicServerProvider {
 public:
  ScriptedProvider();
  ~ScriptedProvider() override;

  void Enter() override { lock_.Enter(); }
  void Leave() override { lock_.Leave(); }
  TZorThread* VirtualThread() override { return thread_; }
  void Release() override;
  void Disconnect() override;
  void InternalDisconnect() override;
  TZorConnectionProvider* GetParent() override { return parent_; }
  bool PostJob(TZorJob* job, bool high_priority) override;
  bool InsideMainThread() override;
  bool InsideThread() override;
  bool SyncEvent(TZorSyncRoutine routine, void* object) override;
  void WriteEx(const std::string& bytes, bool SendNow) override;
  std::string ReadEx() override;
  void Write(const std::string& text, bool SendNow) override { WriteEx(text, SendNow); }
  std::string Read() override { return ReadEx(); }
  void Listen(bool restarting) override;

  // ---- Script (the listener) ----
  // Accepts one connection; answers its client provider, nullptr when the
  // server refused it (RefusedMessage says why).
  ScriptedProvider* Accept();
  // The listener goes away without being asked (a lost listener).
  void LoseListener();

  // ---- Script (a client) ----
  void Open();
  void Receive(const std::string& bytes);
  void Sent(int64_t count);
  // The peer closes the connection.
  void PeerClose();

  // Runs step on this provider's thread (at once when it has none) and waits
  // for it; exceptions are handled as background work.
  void Run(const std::function<void()>& step);
  // Waits until the jobs queued on this provider's thread so far have run.
  void Settle() {
    if (thread_) Run([] {});
  }

  // The next FailListenCount listens fail with FailListenWith (as a socket
  // error would).
  std::string FailListenWith;
  int FailListenCount = 0;
  std::string RefusedMessage;
  std::string Written;
  int Releases = 0;
  bool Restarting = false;
  int Listens = 0;
  int ClientCount();
  inline static std::atomic<int> Alive{0};
  inline static std::atomic<int> ExceptionsDropped{0};

 private:
  using Token = std::shared_ptr<std::atomic<bool>>;
  void Guarded(const std::function<void()>& step);
  void StartListen(bool restarting);
  void SesClosed();
  void KillClients();
  void FreeLater();
  void Post(std::function<void()> step, bool high_priority = false);

  // Guards the listener/client links of all scripted providers, so that a
  // client and its listener may go in either order on different threads.
  static std::mutex& Links() {
    static std::mutex m;
    return m;
  }

  TZorCritSec lock_;
  TZorThread* thread_ = nullptr;
  ScriptedProvider* parent_ = nullptr;
  std::set<ScriptedProvider*> clients_;
  bool is_listener_ = false;
  bool listen_started_ = false;
  std::string inbox_;
  Token token_ = std::make_shared<std::atomic<bool>>(true);
};

// A job running a callable; killed (freed) after it ran or when dropped.
class FnJob : public TZorJob {
 public:
  explicit FnJob(std::function<void()> fn) : fn_(std::move(fn)) {}
  bool Run(TZorThread*) override {
    fn_();
    return true;
  }
  void Kill() override { delete this; }

 private:
  std::function<void()> fn_;
};

// Waits up to ms for condition, dispatching the calling thread's messages
// meanwhile (main-thread timer events and Sync calls arrive that way);
// answers the condition's last value.
inline bool WaitUntil(const std::function<bool()>& condition, uint32_t ms = 5000) {
  const uint64_t end = GetTickCount64() + ms;
  while (!condition()) {
    if (GetTickCount64() > end) return condition();
    if (MessageLoop* loop = MessageLoop::Current())
      loop->RunOnce(2);
    else
      Sleep(1);
  }
  return true;
}

inline ScriptedProvider::ScriptedProvider() { ++Alive; }

inline ScriptedProvider::~ScriptedProvider() {
  token_->store(false);
  SetClosed(true);
  SetSilent(true);
  {
    std::lock_guard<std::mutex> g(Links());
    if (parent_) parent_->clients_.erase(this);
    for (ScriptedProvider* c : clients_) c->parent_ = nullptr;
  }
  --Alive;
}

inline void ScriptedProvider::Post(std::function<void()> step, bool high_priority) {
  auto* job = new FnJob([this, step = std::move(step)] { Guarded(step); });
  if (!TZorThread::PostJob(thread_, job, high_priority)) job->Kill();
}

inline void ScriptedProvider::Run(const std::function<void()>& step) {
  if (!thread_) {
    Guarded(step);
    return;
  }
  auto done = std::make_shared<TZorEvent>(true, false);
  MessageLoop* waiter = MessageLoop::Current();
  auto* job = new FnJob([this, step, done, waiter] {
    Guarded(step);
    // Wake the waiting loop first: once done is set, the waiter (and its
    // loop) may be gone.
    if (waiter) waiter->PostTask([] {});
    done->SetEvent();
  });
  if (!TZorThread::PostJob(thread_, job, false)) {
    job->Kill();
    throw std::runtime_error("scripted provider: the virtual thread is gone");
  }
  if (!WaitUntil([&] { return done->IsSet(); }))
    throw std::runtime_error("scripted provider: step timed out");
}

inline void ScriptedProvider::Guarded(const std::function<void()>& step) {
  Token token = token_;
  try {
    step();
  } catch (const std::exception& e) {
    if (!*token) return;
    try {
      TriggerException(e);
    } catch (...) {
      ++ExceptionsDropped;
    }
  }
}

inline void ScriptedProvider::Release() {
  ++Releases;
  if (thread_)
    FreeLater();
  else
    delete this;
}

inline void ScriptedProvider::FreeLater() {
  TZorThread* t = thread_;
  auto* job = new FnJob([this, t] {
    delete this;
    t->Stop();
  });
  if (!TZorThread::PostJob(t, job, false)) {
    // The pool is closed: nothing of this provider can run any more.
    job->Kill();
    delete this;
  }
}

inline void ScriptedProvider::Disconnect() {
  if (thread_) {
    Post([this] {
      SetLost(false);
      InternalDisconnect();
    });
    return;
  }
  SetLost(false);
  InternalDisconnect();
}

inline void ScriptedProvider::InternalDisconnect() {
  if (is_listener_) {
    if (state_ == TZorProviderState::Closed) return;
    state_ = TZorProviderState::Closed;
    SetClosed(true);
    const bool silent = Silent();
    if (listen_started_) {
      listen_started_ = false;
      if (!silent) TriggerListenStop();
    }
    KillClients();
    if (Lost() && !silent) TriggerListenLost();
    TriggerReadyToRelease();
    return;
  }
  if (state_ != TZorProviderState::Connecting && state_ != TZorProviderState::Connected) return;
  state_ = state_ == TZorProviderState::Connected ? TZorProviderState::Closing
                                                  : TZorProviderState::Closed;
  SesClosed();
}

inline void ScriptedProvider::SesClosed() {
  bool parent_silent = true;
  {
    std::lock_guard<std::mutex> g(Links());
    parent_silent = !parent_ || parent_->Silent();
  }
  const bool silent = Silent();
  if (!silent && !parent_silent) TriggerDisconnecting();
  if (Closed()) return;
  SetClosed(true);
  if (state_ == TZorProviderState::Closing && !parent_silent) TriggerDisconnect();
  if (!parent_silent) TriggerConnectionLost();
  state_ = TZorProviderState::Closed;
  if (silent) return;
  if (thread_)
    FreeLater();
  else
    delete this;
}

inline void ScriptedProvider::KillClients() {
  std::vector<ScriptedProvider*> clients;
  {
    std::lock_guard<std::mutex> g(Links());
    clients.assign(clients_.begin(), clients_.end());
  }
  const bool silent = Silent();
  for (ScriptedProvider* c : clients) {
    if (c->thread_) {
      c->Post(
          [c, silent] {
            if (silent) c->SetSilent(true);
            c->InternalDisconnect();
            if (silent) c->FreeLater();
          },
          true);
    } else {
      if (silent) c->SetSilent(true);
      c->InternalDisconnect();
      if (silent) delete c;
    }
  }
}

inline bool ScriptedProvider::PostJob(TZorJob* job, bool high_priority) {
  if (!job) return true;
  if (thread_) return TZorThread::PostJob(thread_, job, high_priority);
  if (MultiThreaded) return false;
  if (job->Run(nullptr)) job->Kill();
  return true;
}

inline bool ScriptedProvider::InsideMainThread() { return ::zor::InsideMainThread(); }

inline bool ScriptedProvider::InsideThread() {
  if (thread_) return ::zor::InsideThread(thread_);
  return MultiThreaded ? InsideMainThread() : true;
}

inline bool ScriptedProvider::SyncEvent(TZorSyncRoutine routine, void* object) {
  if (reinterpret_cast<uintptr_t>(routine) <= 65535) return false;
  if (MultiThreaded && !InsideMainThread()) {
    if (!thread_) return false;
    Sync(thread_, [routine, object] { routine(object); });
    return true;
  }
  routine(object);
  return true;
}

inline void ScriptedProvider::WriteEx(const std::string& bytes, bool) {
  if (state_ == TZorProviderState::Closed) return;
  Written += bytes;
}

inline std::string ScriptedProvider::ReadEx() { return std::exchange(inbox_, std::string()); }

inline void ScriptedProvider::Listen(bool restarting) {
  ++Listens;
  Restarting = restarting;
  if (MultiThreaded && !thread_) thread_ = new TZorThread();
  if (thread_)
    Post([this, restarting] { StartListen(restarting); });
  else
    StartListen(restarting);
}

inline void ScriptedProvider::StartListen(bool) {
  if (state_ == TZorProviderState::Listening || state_ == TZorProviderState::Connecting) return;
  is_listener_ = true;
  SetClosed(false);
  SetSilent(false);
  SetLost(true);
  if (FailListenCount > 0) {
    --FailListenCount;
    state_ = TZorProviderState::Closed;
    Exception error(FailListenWith);
    TriggerListenError(error);
    TriggerReadyToRelease();
    return;
  }
  state_ = TZorProviderState::Listening;
  listen_started_ = true;
  TriggerListenStart();
  TriggerReadyToRelease();
}

inline void ScriptedProvider::LoseListener() {
  Run([this] {
    SetLost(true);
    InternalDisconnect();
  });
}

inline ScriptedProvider* ScriptedProvider::Accept() {
  ScriptedProvider* client = nullptr;
  Run([&] {
    RefusedMessage.clear();
    if (Closed()) {
      RefusedMessage = "Server closing.";
      return;
    }
    try {
      TriggerConnectionAccepting();
    } catch (const std::exception& e) {
      RefusedMessage = e.what();
      return;
    }
    auto* made = dynamic_cast<ScriptedProvider*>(TriggerNewProvider());
    if (!made) throw std::runtime_error("Connection provider not created.");
    {
      std::lock_guard<std::mutex> g(Links());
      made->parent_ = this;
      clients_.insert(made);
    }
    if (made->MultiThreaded) made->thread_ = new TZorThread();
    client = made;
  });
  if (!client) return nullptr;
  client->Run([client] {
    client->state_ = TZorProviderState::Connecting;
    client->TriggerConnectionAccepted();
  });
  return client;
}

inline int ScriptedProvider::ClientCount() {
  std::lock_guard<std::mutex> g(Links());
  return static_cast<int>(clients_.size());
}

inline void ScriptedProvider::Open() {
  Run([this] {
    if (state_ != TZorProviderState::Connecting) return;
    Token token = token_;
    TriggerConnecting();
    if (!*token) return;
    state_ = TZorProviderState::Connected;
    TriggerConnect();
    if (*token) TriggerReadyToRelease();
  });
}

inline void ScriptedProvider::Receive(const std::string& bytes) {
  Run([this, bytes] {
    if (state_ != TZorProviderState::Connected) return;
    Token token = token_;
    inbox_ += bytes;
    DataInCount = static_cast<int64_t>(bytes.size());
    TriggerDataIn();
    if (!*token) return;
    DataInCount = 0;
    TriggerReadyToRelease();
    if (!*token || state_ != TZorProviderState::Connected) return;
    TriggerDataReceived();
    if (*token) TriggerReadyToRelease();
  });
}

inline void ScriptedProvider::Sent(int64_t count) {
  Run([this, count] {
    if (state_ != TZorProviderState::Connected) return;
    Token token = token_;
    DataOutCount = count;
    TriggerDataOut();
    if (!*token) return;
    DataOutCount = 0;
    TriggerReadyToRelease();
    if (!*token || state_ != TZorProviderState::Connected) return;
    TriggerDataSent();
    if (*token) TriggerReadyToRelease();
  });
}

inline void ScriptedProvider::PeerClose() {
  Run([this] {
    SetLost(true);
    InternalDisconnect();
  });
}

}  // namespace zor::test
