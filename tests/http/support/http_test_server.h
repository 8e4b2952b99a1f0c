// End-to-end fixture of the HTTP tests: the process modules a server needs
// (main loop on the test thread, thread pool, timers, message windows,
// connection counting), a TZorHttpServer on a free 127.0.0.1 port with one
// scriptable data provider, and raw client sockets read while the main loop
// is pumped. Every wait is bounded.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zor/datasrv/data_server.h"
#include "zor/http/http_server.h"
#include "zor/platform/fd.h"
#include "zor/platform/message_loop.h"
#include "zor/sockets/message_windows.h"

namespace zor::test {

// The transports a server runs on: its events on the main loop, on the
// connections' virtual threads, or over the blocking sockets.
enum class Transport { kMainLoop, kMultiThreaded, kBlocking };
const char* TransportName(Transport transport);

// The modules, started in program order and stopped in reverse.
class HttpTestEnv {
 public:
  HttpTestEnv();
  ~HttpTestEnv();
  MessageLoop& Loop() { return *loop_; }

 private:
  std::unique_ptr<MessageLoop> loop_;
  std::unique_ptr<TZorHWNDPoolUnit> windows_;
};

// Pumps the main loop until done() or timeout_ms; answers done().
bool PumpUntil(MessageLoop& loop, const std::function<bool()>& done, uint32_t timeout_ms = 5000);

// A blocking-connect, non-blocking-read client socket.
class RawClient {
 public:
  RawClient(MessageLoop& loop, int port);
  bool Connected() const { return fd_.Valid(); }
  void Send(const std::string& bytes);
  // Pumps and reads until `until(received)` holds, the peer closes, or the
  // time is up. Answers what was received so far (all of it).
  const std::string& ReadUntil(const std::function<bool(const std::string&)>& until,
                               uint32_t timeout_ms = 5000);
  // Reads until the peer has closed; answers whether it did.
  bool WaitClosed(uint32_t timeout_ms = 5000);
  // Reads until n complete responses (head plus Content-Length body) arrived.
  const std::string& ReadResponses(size_t n, uint32_t timeout_ms = 5000);
  bool PeerClosed() const { return closed_; }
  // The connection was reset (rather than closed in order).
  bool WasReset() const { return reset_; }
  // The socket's pending error (SO_ERROR, which the look clears), read
  // without reading the socket.
  int SocketError() const;
  const std::string& Received() const { return received_; }
  void Close() { fd_.Reset(); }
  // Closes with a reset (SO_LINGER 0).
  void Abort();

 private:
  void Poll();
  MessageLoop& loop_;
  UniqueFd fd_;
  std::string received_;
  bool closed_ = false;
  bool reset_ = false;
};

// Splits a stream of responses; answers the number of complete ones.
size_t CountResponses(const std::string& stream);

// What the scripted provider saw, guarded for handlers on worker threads.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> log;
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(line);
  }
  std::vector<std::string> Copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
  size_t Count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (auto& l : log) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

// A TZorHttpServer on 127.0.0.1 with a port chosen by the system, and one
// data provider that accepts every request and calls `on_data` for each
// data-received event (Sender is the connection's server copy).
class TestServer {
 public:
  using Handler = std::function<void(TZorHttpServer& conn)>;

  TestServer(HttpTestEnv& env, bool multithreaded);
  ~TestServer();

  // Listens and waits for the listener; answers the port.
  int Start();
  void Stop();
  // Destroys the server component while it listens (the program's end).
  void DestroyListening();
  // The same, the server component going before the data provider it calls
  // (then the owner).
  void DestroyListeningServerFirst();
  // The data provider goes first, while the server still listens and
  // serves, then the rest.
  void DestroyProviderFirst();
  // Deletes the server component alone, on the calling thread (any thread);
  // DestroyListening then ends the rest on the test thread.
  void DeleteServer();
  TZorHttpServer& Server() { return *server_; }
  TZorDataProvider& Provider() { return *provider_; }
  int Port() const { return port_; }

  Handler on_data;
  Handler on_sent;
  Seen seen;

 private:
  HttpTestEnv& env_;
  std::unique_ptr<TZorComponent> owner_;
  TZorHttpServer* server_;
  TZorDataProvider* provider_;
  int port_ = 0;
  std::atomic<bool> listening_{false};
};

}  // namespace zor::test
