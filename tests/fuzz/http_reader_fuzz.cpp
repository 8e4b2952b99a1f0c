// Fuzz target: the HTTP request reader of a real TZorHttpServer, its HTTP
// framing provider and its data server, fed through an in-memory socket.
//
// Input: four bytes of settings, then the byte stream of one connection.
//   [0] bit 0: MaxRequestSize on ([1] picks 1..64), bit 1: MaxHeaderSize on
//       ([2] picks 1..128), bits 2-3: how many bytes the network takes per
//       send event, bit 4: the peer resets instead of closing, bit 5: the
//       stream is generated (below) rather than taken as it is
//   [3] seed of the points where the stream is split into arrivals
// A generated stream is a pipeline of well-framed POST /G requests, built
// from records [kind][length][length body bytes]: kind bit 0 chunked (else a
// Content-Length), bits 1-2 the chunk size, bit 3 an extension on every
// chunk, bit 4 a trailer field, bit 6 a request appended to the body. The
// extensions, the trailer and the appended request all name /M: the reader
// must never run a request for /M, and must answer each /G with the size of
// its own body, in order (so no pipelined request was read from a body).
// The listening server, its providers and the process modules live for the
// whole run; every input is one accepted connection that must be gone again
// (uncounted, its provider and socket freed) once the peer has closed. A
// connection still counted, an event storm that does not settle, or a
// response stream that is not HTTP ends the run with a trap.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zor/conn/server.h"
#include "zor/datasrv/data_server.h"
#include "zor/http/http_provider.h"
#include "zor/http/http_server.h"
#include "zor/platform/message_loop.h"
#include "zor/platform/release_gate.h"
#include "zor/sockets/socket_base.h"
#include "zor/threads/thread_pool.h"
#include "zor/threads/timers.h"

namespace zor {
namespace {

// Codes the simulated network delivers to a socket through DoMessage.
constexpr uint16_t kNetRead = 1;       // bytes arrived
constexpr uint16_t kNetWrite = 2;      // the network takes bytes again
constexpr uint16_t kNetSent = 3;       // everything handed over has gone out
constexpr uint16_t kNetPeerClose = 4;  // the peer closed (data: 1 = reset)

constexpr int kMaxEvents = 200000;  // per input: more means a storm

class FuzzSocket;

// The event queue between the sockets and the network, one per process.
struct Network {
  struct Event {
    uint64_t socket_id;
    uint16_t code;
    int data;
  };
  std::deque<Event> events;
  FuzzSocket* waiting = nullptr;  // accepted by the next GetNewSocket
  size_t out_chunk = 0;           // bytes the network takes before it is full; 0 = all
  std::string sent;               // everything the server sent
  void Queue(TZorSocketBase* s, uint16_t code, int data = 0) {
    events.push_back({s->SocketId(), code, data});
  }
};
Network* g_net = nullptr;

class FuzzSocket : public TZorSocketBase {
 public:
  std::string inbound;

  TZorSocketBase* NewInstance() const override { return new FuzzSocket; }
  void NeedMoreData() override {
    if (!inbound.empty() && state_ == SocketState::kConnected) g_net->Queue(this, kNetRead);
  }
  void Listen() override { SetState(SocketState::kListening); }
  TZorSocketBase* GetNewSocket() override { return std::exchange(g_net->waiting, nullptr); }
  void StartNewSocket() override {
    SetState(SocketState::kConnected);
    g_net->Queue(this, kNetWrite);
  }
  void Connect() override { throw EZorSocketError("connect is not simulated"); }
  void Close() override { InternalClose(); }
  void Release() override {
    if (gate_.Release()) delete this;
  }
  void DoMessage(uint16_t code, int data) override {
    gate_.Enter();
    try {
      switch (code) {
        case kNetRead:
          if (state_ == SocketState::kConnected && !inbound.empty()) DoDataReceived(0);
          break;
        case kNetWrite:
          can_write_ = true;
          if (state_ != SocketState::kConnected) break;
          if (outbound_.empty())
            DoDataSent(0);
          else
            TrySend();
          break;
        case kNetSent:
          sent_queued_ = false;
          if (state_ == SocketState::kConnected && outbound_.empty()) DoDataSent(0);
          break;
        case kNetPeerClose:
          if (data != 0) {
            outbound_.clear();
            out_pos_ = 0;
          }
          InternalClose();
          break;
        default:
          break;
      }
    } catch (const std::exception& e) {
      // As the socket's window procedure does: the event's exception goes to
      // the owner, and the connection is aborted when the owner says so.
      bool handled = true;
      try {
        DoBgException(e, handled);
      } catch (...) {
      }
      if (handled) InternalClose();
    }
    if (gate_.Leave() == ReleaseGate::Exit::kFree) delete this;
  }
  int ReceiveEx(std::string& bytes) override {
    const int n = static_cast<int>(inbound.size());
    bytes.append(inbound);
    inbound.clear();
    if (n > 0) DoDataIn(n);
    return n;
  }
  int ReceiveStr(std::string& text) override { return ReceiveEx(text); }
  // As the real socket: what the network takes goes out at once (its
  // data-out event raised inside the call); the data-sent event follows as a
  // message, and a full network takes the rest at its next write event.
  int SendEx(std::string bytes) override {
    if (state_ != SocketState::kConnected) return -1;
    const int n = static_cast<int>(bytes.size());
    outbound_ += bytes;
    if (can_write_ && depth_send_ == 0) TrySend();
    return n;
  }
  int SendStr(const std::string& text) override { return SendEx(text); }
  int BuffEx(const std::string& bytes) override {
    if (state_ != SocketState::kConnected) return -1;
    outbound_ += bytes;
    return static_cast<int>(bytes.size());
  }
  int BuffStr(const std::string& text) override { return BuffEx(text); }
  std::string GetPeerAddr() override { return "127.0.0.1"; }
  std::string GetPeerPort() override { return "40000"; }
  std::string GetLocalAddr() override {
    return state_ == SocketState::kConnected || state_ == SocketState::kListening ? "127.0.0.1"
                                                                                  : "0.0.0.0";
  }
  std::string GetLocalPort() override { return "8000"; }
  std::string GetLastErrorText() override { return ""; }

 private:
  ~FuzzSocket() override = default;

  void SetState(SocketState state) {
    if (state_ == state) return;
    state_ = state;
    DoChangeState(state);
  }
  void InternalClose() {
    if (state_ == SocketState::kClosed) return;
    inbound.clear();
    outbound_.clear();
    out_pos_ = 0;
    gate_.Enter();
    SetState(SocketState::kClosed);  // the owner may release this socket here
    if (gate_.Leave() == ReleaseGate::Exit::kFree) delete this;
  }
  void TrySend() {
    if (outbound_.empty()) return;
    gate_.Enter();
    ++depth_send_;
    // The taken bytes are counted off the front and dropped once all went
    // out: erasing each small take would move the rest every time.
    const size_t left = outbound_.size() - out_pos_;
    const size_t n = g_net->out_chunk == 0 ? left : std::min(g_net->out_chunk, left);
    g_net->sent.append(outbound_, out_pos_, n);
    out_pos_ += n;
    if (out_pos_ == outbound_.size()) {
      outbound_.clear();
      out_pos_ = 0;
    }
    DoDataOut(static_cast<int64_t>(n));
    if (state_ == SocketState::kConnected) {
      if (!outbound_.empty()) {
        can_write_ = false;  // full: the network asks for more later
        g_net->Queue(this, kNetWrite);
      } else if (!sent_queued_) {
        sent_queued_ = true;
        g_net->Queue(this, kNetSent);
      }
    }
    --depth_send_;
    if (gate_.Leave() == ReleaseGate::Exit::kFree) delete this;
  }

  SocketState state_ = SocketState::kClosed;
  std::string outbound_;  // from out_pos_ on: not taken by the network yet
  size_t out_pos_ = 0;
  bool can_write_ = false;
  bool sent_queued_ = false;
  int depth_send_ = 0;
  ReleaseGate gate_;  // frees the socket when its outermost call returns
};

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// The process: modules, the listening server on the in-memory socket class
// and a few providers that answer in the ways real handlers do.
struct World {
  std::unique_ptr<MessageLoop> loop;
  std::unique_ptr<TZorComponent> owner;
  TZorHttpServer* server = nullptr;
  Network net;
  bool marker_seen = false;

  World() {
    loop = std::make_unique<MessageLoop>(true);
    ThreadPoolStart();
    TimerServiceStart();
    ConnectionModuleStart();
    g_net = &net;
    owner = std::make_unique<TZorComponent>(nullptr);
    server = new TZorHttpServer(owner.get());
    server->ServerAddr = "127.0.0.1";
    server->ServerPort = "8000";
    server->OnInvalidRequest() = [](TZorConnection* sender) {
      static_cast<TZorHttpServer*>(sender)->Write("invalid request");
    };

    // "/A": collects the body, answers with its size when complete.
    Provider(0, "/A", [](TZorHttpServer& c) {
      const std::string body = c.Read();
      c.Request().Info();
      if (c.Request().Complete) c.Write("ok " + std::to_string(body.size()));
    });
    // "/F": a file-like answer in pieces, one piece per data-sent event.
    auto* file = Provider(0, "/F", [](TZorHttpServer& c) { SendPiece(c); });
    file->OnCheckRequest = [](TZorConnection* sender) {
      auto& c = *static_cast<TZorHttpServer*>(sender);
      if (Upper(c.Request().FileName) != "/F") return;
      c.Accept();
      c.Response().SetContentLength(20000);
      c.WriteHeader(true);
    };
    file->OnDataSent = [](TZorConnection* sender) {
      SendPiece(*static_cast<TZorHttpServer*>(sender));
    };
    // "/V": parses the query and the body as values (a form or multipart).
    Provider(0, "/V", [](TZorHttpServer& c) {
      c.Request().FormValues().AddText(c.Read());
      if (!c.Request().Complete) return;
      std::string answer = c.Request().Query().Value("cnt");
      auto& form = c.Request().FormValues();
      for (int32_t i = 0; i < form.ItemCount() && i < 8; ++i)
        answer += form.ItemName(i) + "=" + form.ItemValue(i);
      c.Write(answer.empty() ? std::string("none") : answer);
    });
    // "/T": a handler that raises; "/D": one that disconnects.
    Provider(0, "/T", [](TZorHttpServer& c) {
      if (c.Request().Complete) throw std::runtime_error("handler failed");
    });
    Provider(0, "/D", [](TZorHttpServer& c) {
      c.Write("bye");
      c.Disconnect();
    });
    // "/G": the generated requests; answers with the decoded body size.
    Provider(0, "/G", [](TZorHttpServer& c) {
      c.Read();
      if (c.Request().Complete) c.Write("ok " + std::to_string(c.Request().ContentIn));
    });
    // Looks at every request first and accepts none: notes a request for
    // the marker path.
    auto* marker = new TZorDataProvider(owner.get());
    marker->SetCheckOrder(-1);
    marker->SetServer(server);
    marker->OnCheckRequest = [this](TZorConnection* sender) {
      if (Upper(static_cast<TZorDataServer*>(sender)->Request().FileName) == "/M")
        marker_seen = true;
    };
    // Anything else: nobody accepts, and the server closes the connection.

    server->CreateProvider();
    static_cast<TZorSocketHttpServerProvider*>(server->Provider())->SocketClass =
        &NewSocketOf<FuzzSocket>;
    server->Listen();
    Settle();
  }

  static void SendPiece(TZorHttpServer& c) {
    if (!c.Request().Complete) return;
    const int64_t left = c.Response().ContentLength() - c.Response().ContentOut;
    if (left <= 0) return;
    c.Write(std::string(static_cast<size_t>(std::min<int64_t>(16000, left)), 'f'));
  }

  TZorDataProvider* Provider(int32_t order, const char* path,
                             std::function<void(TZorHttpServer&)> on_data) {
    auto* p = new TZorDataProvider(owner.get());
    p->SetCheckOrder(order);
    p->SetServer(server);
    const std::string want = path;
    p->OnCheckRequest = [want](TZorConnection* sender) {
      auto* c = static_cast<TZorDataServer*>(sender);
      if (Upper(c->Request().FileName) == want) c->Accept();
    };
    p->OnDataReceived = [on_data](TZorConnection* sender) {
      on_data(*static_cast<TZorHttpServer*>(sender));
    };
    return p;
  }

  // Delivers queued events until none is left; answers false on a storm.
  bool Settle() {
    for (int i = 0; i < kMaxEvents; ++i) {
      if (net.events.empty()) {
        // What the components posted to the main thread comes last.
        loop->RunOnce(0);
        if (net.events.empty()) return true;
      }
      const Network::Event e = net.events.front();
      net.events.pop_front();
      if (TZorSocketBase* s = TZorSocketBase::SocketById(e.socket_id)) s->DoMessage(e.code, e.data);
    }
    return false;
  }
};

World& TheWorld() {
  static World* world = new World();  // lives until the process ends
  return *world;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "http_reader_fuzz: %s\n", what);
  __builtin_trap();
}

// The stream of a generated input (see the top) and the body size of each
// request in it.
std::string Generate(std::string_view in, std::vector<int64_t>& sizes) {
  static constexpr std::string_view kHidden = "GET /M HTTP/1.1\r\n\r\n";
  static constexpr size_t kChunkSizes[4] = {1, 7, 64, 1 << 20};
  std::string stream;
  size_t pos = 0;
  while (pos + 2 <= in.size()) {
    const uint8_t kind = static_cast<uint8_t>(in[pos]);
    const size_t len = std::min<size_t>(static_cast<uint8_t>(in[pos + 1]), in.size() - pos - 2);
    std::string body(in.substr(pos + 2, len));
    pos += 2 + len;
    if (kind & 64) body += kHidden;
    sizes.push_back(static_cast<int64_t>(body.size()));
    stream += "POST /G HTTP/1.1\r\nHost: h\r\n";
    if (!(kind & 1)) {
      stream += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      continue;
    }
    stream += "Transfer-Encoding: chunked\r\n\r\n";
    const size_t piece = kChunkSizes[(kind >> 1) & 3];
    char hex[24];
    for (size_t at = 0; at < body.size(); at += piece) {
      const size_t n = std::min(piece, body.size() - at);
      std::snprintf(hex, sizeof hex, "%zx", n);
      stream += hex;
      if (kind & 8) stream += ";x=\"GET /M HTTP/1.1\"";
      stream += "\r\n" + body.substr(at, n) + "\r\n";
    }
    stream += "0\r\n";
    if (kind & 16) stream += "X: GET /M HTTP/1.1\r\n";
    stream += "\r\n";
  }
  return stream;
}

// The sizes the /G answers in the server's output give, in order.
std::vector<int64_t> AnsweredSizes(std::string_view sent) {
  std::vector<int64_t> sizes;
  for (size_t at = sent.find("\r\n\r\nok "); at != std::string_view::npos;
       at = sent.find("\r\n\r\nok ", at + 1)) {
    int64_t n = 0;
    for (size_t i = at + 7; i < sent.size() && sent[i] >= '0' && sent[i] <= '9'; ++i)
      n = n * 10 + (sent[i] - '0');
    sizes.push_back(n);
  }
  return sizes;
}

uint32_t Next(uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

}  // namespace
}  // namespace zor

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zor;
  if (size < 4) return 0;
  World& w = TheWorld();
  const uint8_t flags = data[0];
  const bool generated = (flags & 32) != 0;
  // A generated stream is valid: no limit refuses it.
  w.server->MaxRequestSize = (flags & 1) && !generated ? 1u + data[1] % 64u : 0u;
  w.server->MaxHeaderSize = (flags & 2) && !generated ? 1u + data[2] % 128u : 0u;
  static constexpr size_t kChunks[4] = {0, 5, 1000, 16384};
  w.net.out_chunk = kChunks[(flags >> 2) & 3];
  const bool reset = (flags & 16) != 0;
  uint32_t rng = 0x9E3779B9u ^ (data[3] * 0x01000193u + 1u);
  static constexpr size_t kPieces[4] = {1, 3, 64, 1 << 20};
  const size_t max_piece = kPieces[data[3] & 3];
  const std::string_view input(reinterpret_cast<const char*>(data + 4), size - 4);
  std::vector<int64_t> sizes;
  const std::string stream = generated ? Generate(input, sizes) : std::string(input);
  w.net.sent.clear();
  w.marker_seen = false;

  auto* s = static_cast<FuzzSocket*>(NewSocketOf<FuzzSocket>());
  const uint64_t id = s->SocketId();
  w.net.waiting = s;
  w.server->Provider();
  // The listener's socket reports the waiting connection.
  auto* listener = static_cast<TZorSocketHttpServerProvider*>(w.server->Provider())->Socket();
  if (listener == nullptr) Fail("the server is not listening");
  listener->DoSessionAvailable(0);
  if (w.net.waiting != nullptr) Fail("the connection was not accepted");
  if (!w.Settle()) Fail("events did not settle after the connect");

  size_t pos = 0;
  while (pos < stream.size()) {
    auto* live = static_cast<FuzzSocket*>(TZorSocketBase::SocketById(id));
    if (live == nullptr) break;  // the server closed the connection
    const size_t n = std::min(stream.size() - pos, 1 + Next(rng) % max_piece);
    live->inbound.append(stream, pos, n);
    pos += n;
    w.net.Queue(live, kNetRead);
    if (!w.Settle()) Fail("events did not settle after an arrival");
  }
  if (TZorSocketBase* live = TZorSocketBase::SocketById(id)) {
    w.net.Queue(live, kNetPeerClose, reset ? 1 : 0);
    if (!w.Settle()) Fail("events did not settle after the peer closed");
  }
  static const bool trace = std::getenv("HTTP_READER_FUZZ_TRACE") != nullptr;
  if (trace)
    std::fprintf(stderr, "--- sent %zu bytes:\n%.2000s\n", w.net.sent.size(), w.net.sent.c_str());
  if (TZorSocketBase::SocketById(id) != nullptr) Fail("the socket outlived its connection");
  if (TZorConnection::ServerConnectionCount() != 0) Fail("a closed connection is still counted");
  // A close may cut off what the network had not taken yet, so a prefix of a
  // status line counts as well.
  const std::string_view status = "HTTP/1.";
  if (std::string_view(w.net.sent).substr(0, status.size()) !=
      status.substr(0, std::min(status.size(), w.net.sent.size())))
    Fail("the server sent something that is not HTTP");
  if (generated) {
    if (w.marker_seen) Fail("a request hidden in a body, an extension or a trailer was run");
    if (AnsweredSizes(w.net.sent) != sizes)
      Fail("the generated requests were not answered each with its body size");
  }
  return 0;
}
