// The socket server provider against a scripted socket: listening, accepting
// (and every way an accept can fail), the connection's triggers per socket
// code, closing, the client sets, and the crypt plug-in paths. Not
// multithreaded: the events are raised on the test thread.
#include "zor/sockets/socket_server_provider.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace zor {
namespace {

// A socket whose network side the test drives.
class ScriptedSocket : public TZorSocketBase {
 public:
  // Holds each constructed socket until Release frees it. TearDown expects it to be empty, so a
  // leaked socket fails the test that leaked it.
  static inline std::set<ScriptedSocket*> live;
  static inline int released = 0;
  static inline bool fail_listen = false;
  static inline bool fail_start = false;
  // Keeps the sockets in construction order. Entries stay after a socket is freed, so follow a
  // pointer from here only while that socket is still live.
  static inline std::vector<ScriptedSocket*> created;

  ScriptedSocket() {
    live.insert(this);
    created.push_back(this);
  }
  // The statics outlast each fixture, so they are reset before a test's first socket is made. The
  // live set is left alone because TearDown already requires it to be empty.
  static void ResetAll() {
    released = 0;
    fail_listen = fail_start = false;
    created.clear();
  }

  TZorSocketBase* NewInstance() const override { return new ScriptedSocket; }
  void NeedMoreData() override { ++need_more; }
  void Listen() override {
    if (fail_listen) {
      // The error text is set before the throw, and the state stays kClosed because the exception
      // leaves before it changes.
      last_error = "#10048: Address or Port already in use";
      throw EZorSocketError("Error #10048 in \"Bind\": Address or Port already in use");
    }
    // The state is stored before the event is raised, so a handler asking for the local address or
    // port already gets the listening values.
    state = SocketState::kListening;
    DoChangeState(SocketState::kListening);
  }
  TZorSocketBase* GetNewSocket() override {
    if (waiting == 0) return nullptr;
    // One waiting connection gives one socket; the next call answers null until the test announces
    // another session.
    --waiting;
    return new ScriptedSocket;
  }
  void StartNewSocket() override {
    if (fail_start) throw EZorSocketError("Error #10022 in \"StartNewSocket\": Invalid argument");
    // Raises no event. The socket stays in kConnecting until the test calls Connected or closes
    // it.
    state = SocketState::kConnecting;
  }
  void Connect() override {}
  void Close() override {
    // A second Close returns here, so kClosed is reported once per open socket, even when the
    // state handler itself calls Close.
    if (state == SocketState::kClosed) return;
    state = SocketState::kClosed;
    DoChangeState(SocketState::kClosed);
  }
  // Deferred while one of the socket's own events runs, as a real socket
  // does.
  void Release() override {
    // A failed ASSERT returns from this function, so a repeated release fails the test without
    // reaching the second delete.
    ASSERT_EQ(live.count(this), 1u) << "a socket released twice";
    ASSERT_FALSE(release_pending) << "a socket released twice";
    if (depth > 0) {
      release_pending = true;
      return;
    }
    // Taken out of the set and counted before the delete, since the statics are what tests look at
    // once the object is gone.
    live.erase(this);
    ++released;
    delete this;
  }
  void DoMessage(uint16_t, int) override {}
  int ReceiveEx(std::string& bytes) override {
    bytes = std::move(inbox);
    // A moved-from string has unspecified contents, so it is cleared to make sure the next read
    // does not find these bytes again.
    inbox.clear();
    // An empty read raises no data-in event and returns 0.
    if (!bytes.empty()) DoDataIn(static_cast<int64_t>(bytes.size()));
    return static_cast<int>(bytes.size());
  }
  int SendEx(std::string bytes) override { return Send(bytes); }
  std::vector<bool> held_back;  // more_follows of each SendParts
  int SendParts(std::string_view head, std::string_view body, std::string* owned_body,
                bool more_follows) override {
    held_back.push_back(more_follows);
    return TZorSocketBase::SendParts(head, body, owned_body, more_follows);
  }
  int BuffEx(const std::string& bytes) override {
    // Only queues and reports nothing. The bytes go out in front of those of the next Send.
    queued += bytes;
    return static_cast<int>(bytes.size());
  }
  int ReceiveStr(std::string& text) override { return ReceiveEx(text); }
  int SendStr(const std::string& text) override { return Send(text); }
  int BuffStr(const std::string& text) override { return BuffEx(text); }
  std::string GetPeerAddr() override {
    return state == SocketState::kConnected ? "127.0.0.1" : "0.0.0.0";
  }
  std::string GetPeerPort() override {
    return state == SocketState::kConnected ? "40000" : "error";
  }
  std::string GetLocalAddr() override {
    return (state == SocketState::kConnected || state == SocketState::kListening) ? "127.0.0.1"
                                                                                  : "0.0.0.0";
  }
  std::string GetLocalPort() override {
    return (state == SocketState::kConnected || state == SocketState::kListening) ? "8000"
                                                                                  : "error";
  }
  std::string GetLastErrorText() override { return last_error; }

  // The network side; each report is one handler frame of the socket.
  void Connected() {
    Frame([&] {
      state = SocketState::kConnected;
      DoChangeState(SocketState::kConnected);
    });
  }
  void Writable() {
    // Reports room to send without any bytes having moved, which is enough to make a connected
    // provider active.
    Frame([&] { DoDataSent(0); });
  }
  void Arrive(const std::string& bytes) {
    Frame([&] {
      // Appends, so bytes not yet read are kept. The event only announces them; they leave the
      // inbox when someone calls ReceiveEx.
      inbox += bytes;
      DoDataReceived(0);
    });
  }
  void PeerCloses() {
    // The frame keeps the socket alive until Close has returned, even if a handler releases it on
    // the way. Afterwards the pointer may be dangling.
    Frame([&] { Close(); });
  }
  void SessionWaits() {
    Frame([&] {
      waiting = 1;
      DoSessionAvailable(0);
    });
  }

  // Runs f as one event of the socket. Frames nest through depth, and only the outermost one
  // carries out a postponed release. The flag is cleared first because Release asserts that it is
  // not set, and depth is then 0, so Release deletes the object. No member may be touched after
  // that call.
  template <class F>
  void Frame(F&& f) {
    ++depth;
    f();
    if (--depth == 0 && release_pending) {
      release_pending = false;
      Release();
    }
  }

  int depth = 0;
  bool release_pending = false;
  SocketState state = SocketState::kClosed;
  int waiting = 0;
  int need_more = 0;
  std::string inbox, sent, queued, last_error;

 protected:
  // Protected, so tests cannot put a socket on the stack or delete one directly; it ends through
  // Release, which keeps the counts right.
  ~ScriptedSocket() override = default;

 private:
  // Sends the queued bytes and the new ones as one piece but returns the count of the new ones
  // alone. With "xy" queued, Send("z") appends "xyz" to sent, reports 3 bytes out and returns 1.
  // The queue is emptied before the event, so a handler that writes does not send those bytes
  // twice.
  int Send(const std::string& bytes) {
    const std::string all = queued + bytes;
    queued.clear();
    sent += all;
    if (!all.empty()) DoDataOut(static_cast<int64_t>(all.size()));
    return static_cast<int>(bytes.size());
  }
};

// Records the triggers of one provider. The connection-lost trigger comes
// from the close and again from the provider's destructor; the server counts
// a connection down only once.
struct Recorder {
  std::vector<std::string> events;
  // Counts listeners and connection providers alike, so tests that compare it reset it first or
  // look before the listener is released.
  int destroyed = 0;

  // Points the provider's triggers at this recorder and puts the tag in front of each entry. The
  // lambdas keep a bare pointer to the recorder, so it must outlive the provider.
  void Wire(TZorSocketServerProvider* p, const std::string& tag) {
    auto rec = [this, tag](const char* what) {
      return [this, tag, what] { events.push_back(tag + what); };
    };
    p->Triggers().OnConnecting = rec("connecting");
    p->Triggers().OnConnect = rec("connect");
    p->Triggers().OnDisconnecting = rec("disconnecting");
    p->Triggers().OnDisconnect = rec("disconnect");
    p->Triggers().OnDataReceived = rec("received");
    p->Triggers().OnDataSent = rec("sent");
    p->Triggers().OnDataIn = [this, tag, p] {
      // The count is read when the event fires and becomes part of the entry: 3 bytes on a
      // connection give "C:in3".
      events.push_back(tag + "in" + std::to_string(p->DataInCount));
    };
    p->Triggers().OnDataOut = [this, tag, p] {
      events.push_back(tag + "out" + std::to_string(p->DataOutCount));
    };
    p->Triggers().OnProviderDestroyed = [this, tag] {
      ++destroyed;
      events.push_back(tag + "destroyed");
    };
    p->ServerTriggers().OnConnectionAccepted = rec("accepted");
    p->ServerTriggers().OnConnectionLost = rec("lost");
    p->ServerTriggers().OnListenStart = rec("listenstart");
    p->ServerTriggers().OnListenStop = rec("listenstop");
    p->ServerTriggers().OnListenLost = rec("listenlost");
    p->ServerTriggers().OnListenError = [this, tag](const std::exception& e) {
      events.push_back(tag + "listenerror:" + e.what());
    };
  }
  bool Has(const std::string& e) const {
    for (auto& x : events)
      if (x == e) return true;
    return false;
  }
};

// Holds one listener whose accepted connections get providers from OnNewProvider. TearDown
// releases the listener unless a test has set it to null. The pointers in clients are not owned: a
// provider is freed with its connection, and its entry stays behind.
class SocketServerProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptedSocket::ResetAll();
    listener = new TZorSocketServerProvider();
    listener->SocketClass = &NewSocketOf<ScriptedSocket>;
    listener->Addr = "127.0.0.1";
    listener->Port = "8000";
    rec.Wire(listener, "L:");
    // The per-connection copy of a server: here just a new provider.
    listener->ServerTriggers().OnNewProvider = [this]() -> TZorConnectionProvider* {
      // Two ways of getting no provider: the trigger raises, or it answers null.
      if (new_provider_fails) throw std::runtime_error("copy failed");
      if (wrong_class) return nullptr;
      auto* p = new TZorSocketServerProvider();
      rec.Wire(p, "C:");
      // Must come after Wire, which sets the same trigger and would otherwise overwrite the
      // throwing one.
      if (accepted_fails)
        p->ServerTriggers().OnConnectionAccepted = [] {
          throw std::runtime_error("Closing application.");
        };
      clients.push_back(p);
      return p;
    };
  }
  void TearDown() override {
    // The listener goes first, since its own socket and those of open connections are released
    // with it; the checks below would otherwise count them as leaks.
    if (listener != nullptr) listener->Release();
    for (ScriptedSocket* s : ScriptedSocket::live) EXPECT_EQ(s->depth, 0);
    EXPECT_TRUE(ScriptedSocket::live.empty()) << "sockets left unreleased";
  }

  // The cast holds because SocketClass makes ScriptedSocket objects. The answer is null while the
  // listener has no socket.
  ScriptedSocket* ListenerSocket() { return static_cast<ScriptedSocket*>(listener->Socket()); }
  // Accepts one connection and answers its socket.
  ScriptedSocket* Accept() {
    const size_t before = ScriptedSocket::created.size();
    ListenerSocket()->SessionWaits();
    // Null means that no socket was made. A connection refused after its socket was made still
    // gives a pointer, but to a freed object, so tests of failing accepts ignore the result.
    return ScriptedSocket::created.size() > before ? ScriptedSocket::created.back() : nullptr;
  }
  // Takes a connection all the way to active, with writability as the first readiness instead of
  // arriving data.
  ScriptedSocket* Connect() {
    ScriptedSocket* s = Accept();
    s->Connected();
    s->Writable();
    return s;
  }

  Recorder rec;
  TZorSocketServerProvider* listener = nullptr;
  std::vector<TZorSocketServerProvider*> clients;
  bool new_provider_fails = false;
  bool wrong_class = false;
  bool accepted_fails = false;
};

TEST_F(SocketServerProviderTest, ListenErrors) {
  // A port of one blank counts as undefined.
  listener->Port = " ";
  EXPECT_THROW(
      {
        try {
          listener->Listen(false);
        } catch (const EZorConnection& e) {
          EXPECT_STREQ(e.what(), "Port undefined.");
          // Rethrown so that EXPECT_THROW still sees the exception and checks its type after the
          // text was compared here.
          throw;
        }
      },
      EZorConnection);
  EXPECT_EQ(listener->GetState(), TZorProviderState::Closed);
  EXPECT_EQ(listener->Socket(), nullptr);

  // The port is still blank at this point, so the text expected below also shows that the missing
  // class is reported ahead of the missing port.
  listener->SocketClass = nullptr;
  try {
    listener->Listen(false);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "TZorSocketServerProvider -> SocketClass not assigned!");
  }
}

TEST_F(SocketServerProviderTest, ListenTwiceAndAgainAfterClose) {
  listener->Listen(false);
  EXPECT_EQ(listener->GetState(), TZorProviderState::Listening);
  EXPECT_TRUE(rec.Has("L:listenstart"));
  EXPECT_EQ(listener->GetLocalPort(), "8000");
  TZorSocketBase* first = listener->Socket();
  listener->Listen(false);
  EXPECT_EQ(listener->Socket(), first) << "a second Listen does nothing";
  listener->Disconnect();
  EXPECT_EQ(listener->GetState(), TZorProviderState::Closed);
  EXPECT_TRUE(rec.Has("L:listenstop"));
  EXPECT_FALSE(rec.Has("L:listenlost")) << "a stop asked for is not a loss";
  // The one release is that of the first listening socket, so the pointer in first is dangling
  // from here on.
  EXPECT_EQ(ScriptedSocket::released, 1);
  listener->Listen(false);
  EXPECT_EQ(listener->GetState(), TZorProviderState::Listening);
}

TEST_F(SocketServerProviderTest, SocketFailureBecomesListenError) {
  ScriptedSocket::fail_listen = true;
  listener->Listen(false);  // handled by the listen-error target
  EXPECT_TRUE(rec.Has("L:listenerror:Error #10048 in \"Bind\": Address or Port already in use"));
  EXPECT_EQ(listener->GetState(), TZorProviderState::Closed);
  EXPECT_EQ(listener->Socket(), nullptr);
  // The socket whose Listen raised is released too, not just forgotten.
  EXPECT_EQ(ScriptedSocket::released, 1);
}

TEST_F(SocketServerProviderTest, ListenerLostReportsLost) {
  listener->Listen(false);
  // Reports the loss from inside a frame, as a network event would, so the listener can release
  // its socket while handling it. The scripted state itself is not changed.
  ListenerSocket()->Frame([&] { ListenerSocket()->DoChangeState(SocketState::kListenerLost); });
  EXPECT_TRUE(rec.Has("L:listenstop"));
  EXPECT_TRUE(rec.Has("L:listenlost"));
  EXPECT_EQ(listener->GetState(), TZorProviderState::Closed);
}

TEST_F(SocketServerProviderTest, ConnectionLifeInOrder) {
  listener->Listen(false);
  // Drops the listener's own start entry so that the whole list can be compared below.
  rec.events.clear();
  ScriptedSocket* s = Accept();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(clients.size(), 1u);
  TZorSocketServerProvider* c = clients[0];
  EXPECT_EQ(c->GetState(), TZorProviderState::Connecting);
  s->Connected();
  EXPECT_EQ(c->GetPeerAddr(), "127.0.0.1");
  EXPECT_EQ(c->GetPeerPort(), "40000");
  s->Arrive("abc");  // the first readiness makes the connection active
  EXPECT_EQ(c->GetState(), TZorProviderState::Connected);
  EXPECT_EQ(listener->ClientCount(), 1u);
  EXPECT_EQ(c->ReadEx(), "abc");
  c->WriteEx("xy", false);
  EXPECT_EQ(s->sent, "") << "not sent before a write that sends";
  c->WriteEx("z", true);
  EXPECT_EQ(s->sent, "xyz");
  // Provider and socket are both freed by the time this returns, so the checks after it use only
  // the listener, the recorder and the statics.
  s->PeerCloses();
  EXPECT_EQ(listener->ClientCount(), 0u);
  // "in3" is the "abc" that was read; "out3" is "xy" and "z" leaving together. There is no "sent"
  // entry, because the connection became active through arriving data and not through Writable.
  const std::vector<std::string> expected = {
      "C:accepted",      "C:connecting", "C:connect", "C:received", "C:in3",      "C:out3",
      "C:disconnecting", "C:disconnect", "C:lost",    "C:lost",     "C:destroyed"};
  EXPECT_EQ(rec.events, expected);
  EXPECT_EQ(ScriptedSocket::released, 1);
}

TEST_F(SocketServerProviderTest, CloseBeforeAnyDataFiresNoDisconnect) {
  listener->Listen(false);
  rec.events.clear();
  ScriptedSocket* s = Accept();
  s->Connected();
  // No readiness came after Connected, so the provider never became active: "connect" and
  // "disconnect" are both absent, while "disconnecting" still fires.
  s->PeerCloses();
  const std::vector<std::string> expected = {"C:accepted", "C:connecting", "C:disconnecting",
                                             "C:lost",     "C:lost",       "C:destroyed"};
  EXPECT_EQ(rec.events, expected);
}

TEST_F(SocketServerProviderTest, RefusedConnectionsAreReleasedAtOnce) {
  listener->Listen(false);
  listener->ServerTriggers().OnConnectionAccepting = [] {
    throw EClientLimitReached("Total connection limit reached.");
  };
  Accept();
  EXPECT_TRUE(clients.empty()) << "a refused connection never reaches TriggerNewProvider";
  EXPECT_EQ(ScriptedSocket::released, 1);
}

// Every way of failing to take an accepted connection releases its socket
// once and frees the provider made for it once.
TEST_F(SocketServerProviderTest, AcceptFailuresReleaseOnceAndFreeOnce) {
  // One flag is set per case. providers_freed is 0 where OnNewProvider gave none and 1 where a
  // provider existed before the failure.
  struct Case {
    const char* name;
    bool new_provider_fails, wrong_class, accepted_fails, start_fails;
    int providers_freed;
  };
  const Case cases[] = {
      {"copy fails", true, false, false, false, 0},
      {"no provider made", false, true, false, false, 0},
      {"accepted raises", false, false, true, false, 1},
      {"start raises", false, false, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listener->Listen(false);
    new_provider_fails = c.new_provider_fails;
    wrong_class = c.wrong_class;
    accepted_fails = c.accepted_fails;
    ScriptedSocket::fail_start = c.start_fails;
    rec.destroyed = 0;
    // Taken after Listen and compared before Disconnect, so the listener's own socket, released at
    // the end of each round, stays out of the difference.
    const int released_before = ScriptedSocket::released;
    Accept();
    EXPECT_EQ(ScriptedSocket::released - released_before, 1);
    EXPECT_EQ(rec.destroyed, c.providers_freed);
    EXPECT_EQ(listener->ClientCount(), 0u);
    // The pointers refer to providers already freed in this round.
    clients.clear();
    ScriptedSocket::fail_start = false;
    listener->Disconnect();
  }
}

TEST_F(SocketServerProviderTest, StopListenClosesEveryConnection) {
  listener->Listen(false);
  ScriptedSocket* a = Connect();
  ScriptedSocket* b = Connect();
  (void)a;
  (void)b;
  ASSERT_EQ(listener->ClientCount(), 2u);
  rec.events.clear();
  listener->Disconnect();
  int disconnects = 0, freed = 0;
  for (auto& e : rec.events) {
    // The comparison adds 1 for a match and 0 otherwise.
    disconnects += e == "C:disconnect";
    freed += e == "C:destroyed";
  }
  EXPECT_EQ(disconnects, 2);
  EXPECT_EQ(freed, 2);
  EXPECT_TRUE(rec.Has("L:listenstop"));
  // Three sockets: the listener's and one for each of the two connections.
  EXPECT_EQ(ScriptedSocket::released, 3);
}

TEST_F(SocketServerProviderTest, DestroyingTheListenerDropsConnectionsSilently) {
  listener->Listen(false);
  Connect();
  rec.events.clear();
  listener->Release();
  // Keeps TearDown from releasing the listener a second time.
  listener = nullptr;
  EXPECT_FALSE(rec.Has("C:disconnect")) << "a silent stop fires no events on the connections";
  EXPECT_TRUE(rec.Has("C:destroyed")) << "but the connection's provider is freed";
  EXPECT_TRUE(rec.Has("L:destroyed"));
}

TEST_F(SocketServerProviderTest, ReleaseInsideAHandlerFreesOnceAfterIt) {
  listener->Listen(false);
  ScriptedSocket* s = Connect();
  TZorSocketServerProvider* c = clients[0];
  // Replaces the recording trigger after Connect, so the handler first runs for the Arrive below.
  // Both requests to free the provider come while its own event is running, and it must still be
  // destroyed exactly once.
  c->Triggers().OnDataReceived = [c] {
    c->InternalDisconnect();  // closes and asks to free itself
    c->Release();             // a handler's release on top
  };
  s->Arrive("x");
  EXPECT_EQ(rec.destroyed, 1);
  EXPECT_EQ(listener->ClientCount(), 0u);
}

TEST_F(SocketServerProviderTest, CheckRaisesForAnUnconnectedSocket) {
  listener->Listen(false);
  // Accepted but never reported connected, so the socket has no local address yet.
  ScriptedSocket* s = Accept();
  TZorSocketServerProvider* c = clients[0];
  (void)s;
  try {
    c->Check();
    ADD_FAILURE();
  } catch (const EZorSocketError& e) {
    EXPECT_STREQ(e.what(), "Socket not connected to local address.");
  }
}

TEST_F(SocketServerProviderTest, UdpListenerTakesDatagrams) {
  // Set before Listen, which makes the socket and passes the mode on to it.
  listener->UDP = true;
  listener->Listen(false);
  ScriptedSocket* s = ListenerSocket();
  ASSERT_TRUE(s->UseUDP());
  rec.events.clear();
  s->Arrive("ping");
  EXPECT_TRUE(rec.Has("L:received"));
  // Datagrams are read from the listener itself; no connection provider is made for them.
  EXPECT_EQ(listener->ReadEx(), "ping");
  EXPECT_EQ(listener->ReadEx(), "") << "a datagram is read once";
  listener->WriteEx("pong", true);
  EXPECT_EQ(s->sent, "pong") << "a UDP listener sends";
  EXPECT_TRUE(rec.Has("L:out4"));
}

TEST_F(SocketServerProviderTest, WithoutThreadsJobsRunAtOnce) {
  // Counts its runs and deletes itself in Kill, so it must be created with new.
  struct Job : TZorJob {
    int* runs;
    explicit Job(int* r) : runs(r) {}
    bool Run(TZorThread* thread) override {
      EXPECT_EQ(thread, nullptr);
      ++*runs;
      return true;
    }
    void Kill() override { delete this; }
  };
  int runs = 0;
  EXPECT_TRUE(listener->PostJob(new Job(&runs), false));
  EXPECT_EQ(runs, 1);
  // A null job is accepted and counts as done.
  EXPECT_TRUE(listener->PostJob(nullptr, false));
  EXPECT_TRUE(listener->InsideThread());
  EXPECT_EQ(listener->VirtualThread(), nullptr);
  EXPECT_FALSE(listener->SyncEvent(nullptr, nullptr));
  static int synced = 0;
  // The callback is a plain function without captures, so its target travels through the void
  // pointer.
  EXPECT_TRUE(listener->SyncEvent([](void* o) { *static_cast<int*>(o) += 1; }, &synced));
  EXPECT_EQ(synced, 1);
  listener->MultiThreaded = true;
  Job* refused = new Job(&runs);
  EXPECT_FALSE(listener->PostJob(refused, false)) << "multithreaded without a thread: refused";
  // A refused job stays with the caller, who has to free it.
  refused->Kill();
}

// A plug-in that "encrypts" by upper-casing and wraps every block in [ ].
class BracketPlugin : public TZorCryptPlugin {
 public:
  int connect_result = kCryptCarryOn;
  int receive_result = kCryptCarryOn;
  bool throw_on_send = false;
  int after_disconnect = 0;

  int AfterConnect(uintptr_t& id, std::string& to_send, const std::string& peer, bool flag,
                   bool is_http) override {
    // The id is handed back by reference; the disconnect calls check that they get the same 42
    // again.
    id = 42;
    EXPECT_EQ(peer, "127.0.0.1");
    EXPECT_FALSE(flag);
    EXPECT_FALSE(is_http);
    to_send = "HELLO";
    return connect_result;
  }
  int BeforeDisconnect(uintptr_t& id, std::string& to_send) override {
    EXPECT_EQ(id, 42u);
    to_send = "BYE";
    return kCryptCarryOn;
  }
  void AfterDisconnect(uintptr_t& id) override {
    EXPECT_EQ(id, 42u);
    ++after_disconnect;
  }
  // Strips the first and last byte: "[hey]" has 5 bytes, and substr(1, 3) gives "hey". Input
  // shorter than 2 bytes leaves plain untouched, yet the ack is produced all the same.
  int DataReceived(uintptr_t&, const std::string& received, std::string& plain,
                   std::string& to_send) override {
    // "[ab]" decodes to "ab"; the ack goes straight back.
    if (received.size() >= 2) plain = received.substr(1, received.size() - 2);
    to_send = "ACK";
    return receive_result;
  }
  int DataToSend(uintptr_t&, const std::string& plain, std::string& to_send) override {
    if (throw_on_send) throw std::runtime_error("broken");
    to_send = "[" + plain + "]";
    return kCryptCarryOn;
  }
};

TEST_F(SocketServerProviderTest, CryptPluginPaths) {
  BracketPlugin plugin;
  // The provider gets a bare pointer, so the plug-in has to outlive the connections that use it.
  listener->CryptPlugin = &plugin;
  listener->Listen(false);
  ScriptedSocket* s = Accept();
  TZorSocketServerProvider* c = clients[0];
  s->Connected();
  rec.events.clear();
  s->Writable();
  EXPECT_EQ(s->sent, "HELLO") << "what AfterConnect gives is sent at once";
  EXPECT_EQ(c->GetState(), TZorProviderState::Connected);

  // Plain data in: DataIn counts the plain bytes, not the raw ones.
  s->inbox = "[hey]";
  // The bytes were put straight into the inbox without an event, so this read alone fetches and
  // decodes them: 5 raw bytes, 3 plain.
  EXPECT_EQ(c->ReadEx(), "hey");
  EXPECT_TRUE(rec.Has("C:in3"));
  EXPECT_EQ(s->sent, "HELLOACK");

  // Out: DataOut reports the plain bytes once every encrypted byte is out.
  rec.events.clear();
  c->WriteEx("abcd", false);  // sent at once all the same
  EXPECT_EQ(s->sent, "HELLOACK[abcd]");
  // Six bytes went out as "[abcd]", but the event reports the 4 the caller wrote.
  EXPECT_TRUE(rec.Has("C:out4")) << ::testing::PrintToString(rec.events);

  s->PeerCloses();
  EXPECT_EQ(plugin.after_disconnect, 1);
}

TEST_F(SocketServerProviderTest, CryptPluginRecordsKeepTheirOrderAndHoldBackWhatIsFollowed) {
  BracketPlugin plugin;
  listener->CryptPlugin = &plugin;
  listener->Listen(false);
  ScriptedSocket* s = Connect();
  TZorSocketServerProvider* c = clients[0];
  // A handler answering from the data-in event writes after the records the
  // plug-in made of the input (a session ticket, say), and those wait for
  // the answer's segment.
  c->Triggers().OnDataIn = [c] { c->WriteEx(std::string("re"), true); };
  s->sent.clear();
  s->held_back.clear();
  s->inbox = "[q]";
  // The read decodes "q" and raises data-in, whose handler writes "re". The ack is still placed in
  // front of that answer: it goes first with more to follow, then "[re]" as the last piece, hence
  // true and false.
  EXPECT_EQ(c->ReadEx(), "q");
  EXPECT_EQ(s->sent, "ACK[re]");
  EXPECT_EQ(s->held_back, (std::vector<bool>{true, false}));
  c->Triggers().OnDataIn = nullptr;
  // Input that decodes to nothing: its records go at once.
  s->held_back.clear();
  // One byte is too short for the plug-in to decode, so there is an ack but no plain data that a
  // handler could answer.
  s->inbox = "x";
  c->ReadEx();
  EXPECT_EQ(s->held_back, (std::vector<bool>{false}));

  // A head whose body follows, and bytes the caller buffers, are held back;
  // the last bytes are not.
  const struct {
    const char* name;
    bool send_now;
    bool more_follows;
    bool held;
  } cases[] = {
      {"head, body follows", true, true, true},
      {"buffered", false, false, true},
      {"last bytes", true, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    s->sent.clear();
    s->held_back.clear();
    // A new string each round, because the call also receives a pointer through which it may
    // change the body.
    std::string body = "body";
    c->WriteParts("head:", body, &body, k.send_now, k.more_follows);
    // Head and body are encrypted together; two separate calls to the plug-in would give
    // "[head:][body]".
    EXPECT_EQ(s->sent, "[head:body]") << "one record";
    EXPECT_EQ(s->held_back, (std::vector<bool>{k.held}));
    s->sent.clear();
    std::string piece = "piece";
    c->WriteParts({}, piece, &piece, k.send_now, k.more_follows);
    EXPECT_EQ(s->sent, "[piece]");
  }
  // The close's record (a close_notify, say) is held back for the FIN that
  // follows it at once. Looked at inside the socket's frame, which keeps it
  // until the close is over.
  s->sent.clear();
  s->held_back.clear();
  // Copies taken inside the frame, because the socket is freed when the frame ends.
  std::string close_sent;
  std::vector<bool> close_held;
  s->Frame([&] {
    c->Disconnect();
    close_sent = s->sent;
    close_held = s->held_back;
  });
  EXPECT_EQ(close_sent, "BYE");
  EXPECT_EQ(close_held, (std::vector<bool>{true}));
}

TEST_F(SocketServerProviderTest, CryptPluginGivingUpClosesAsLost) {
  struct Case {
    const char* name;
    bool at_connect, at_receive, at_send;
  };
  const Case cases[] = {{"AfterConnect 0", true, false, false},
                        {"DataReceived 0", false, true, false},
                        {"DataToSend raises", false, false, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    BracketPlugin plugin;
    if (k.at_connect) plugin.connect_result = kCryptGiveUp;
    if (k.at_receive) plugin.receive_result = kCryptGiveUp;
    plugin.throw_on_send = k.at_send;
    listener->CryptPlugin = &plugin;
    listener->Listen(false);
    rec.destroyed = 0;
    ScriptedSocket* s = Accept();
    // Entries of earlier rounds are still in the list and point to freed providers, so only the
    // last one may be used.
    TZorSocketServerProvider* c = clients.back();
    s->Connected();
    s->Writable();
    if (k.at_receive) {
      s->inbox = "[x]";
      // The provider gives up and is freed during this read, so c is not used again; the cases set
      // a single flag for that reason.
      c->ReadEx();
    }
    if (k.at_send) c->WriteEx("x", true);
    EXPECT_EQ(rec.destroyed, 1) << "the connection is closed and its provider freed";
    EXPECT_EQ(listener->ClientCount(), 0u);
    listener->Disconnect();
    // Detached before the plug-in goes out of scope at the end of the round.
    listener->CryptPlugin = nullptr;
  }
}

}  // namespace
}  // namespace zor
