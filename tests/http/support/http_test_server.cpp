/*
 * Runs a real HTTP server and raw clients for it inside one test process. The environment starts
 * the modules first, the server is then built over them, and clients reach it through loopback
 * sockets. A server without threads of its own is driven by the main loop, so the waits alternate
 * between testing a condition and pumping that loop. Tearing a server down also waits for pool and
 * socket threads to end, since these may still use its components.
 */
#include "tests/http/support/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "zor/conn/server.h"
#include "zor/platform/clock.h"
#include "zor/sockets/socket_threads.h"
#include "zor/threads/thread_pool.h"
#include "zor/threads/timers.h"

namespace zor::test {

const char* TransportName(Transport transport) {
  switch (transport) {
    case Transport::kMainLoop:
      return "MainLoop";
    case Transport::kMultiThreaded:
      return "MultiThreaded";
    case Transport::kBlocking:
      return "Blocking";
  }
  return "?";
}

HttpTestEnv::HttpTestEnv() {
  loop_ = std::make_unique<MessageLoop>(true);
  ThreadPoolStart();
  TimerServiceStart();
  ConnectionModuleStart();
  windows_ = std::make_unique<TZorHWNDPoolUnit>();
}

HttpTestEnv::~HttpTestEnv() {
  // Released by hand before the modules stop; left to member destruction it would outlive them,
  // since members go only after this body has run.
  windows_.reset();
  ConnectionModuleStop(false);
  TimerServiceStop();
  ThreadPoolStop();
  loop_.reset();
}

bool PumpUntil(MessageLoop& loop, const std::function<bool()>& done, uint32_t timeout_ms) {
  const uint64_t end = GetTickCount64() + timeout_ms;
  while (!done()) {
    // The condition is tested once more at the deadline, so a change that came after the last test
    // still counts as success.
    if (GetTickCount64() >= end) return done();
    loop.RunOnce(5);
  }
  return true;
}

RawClient::RawClient(MessageLoop& loop, int port) : loop_(loop) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("socket failed");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection is not an error here: fd_ stays empty and Connected() answers false. The
  // socket is still blocking at this point, so connect returns the final outcome.
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) | O_NONBLOCK);
  fd_ = std::move(fd);
}

void RawClient::Send(const std::string& bytes) {
  size_t off = 0;
  const uint64_t end = GetTickCount64() + 5000;
  while (off < bytes.size() && fd_ && GetTickCount64() < end) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // end the test process.
    const ssize_t n = ::send(fd_.Get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The send buffer is full. Taking in the server's answers and running its loop lets it read
      // on; without both, each side could wait for the other until the deadline.
      Poll();
      loop_.RunOnce(5);
    } else {
      return;
    }
  }
}

void RawClient::Poll() {
  if (!fd_ || closed_) return;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      received_.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      closed_ = true;
      return;
    } else {
      // An interrupted or empty read leaves the connection open, and the next Poll() goes on from
      // there.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        reset_ = errno == ECONNRESET;
        closed_ = true;
      }
      return;
    }
  }
}

int RawClient::SocketError() const {
  int err = 0;
  socklen_t len = sizeof err;
  if (fd_) ::getsockopt(fd_.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}

const std::string& RawClient::ReadUntil(const std::function<bool(const std::string&)>& until,
                                        uint32_t timeout_ms) {
  const uint64_t end = GetTickCount64() + timeout_ms;
  for (;;) {
    Poll();
    if (until(received_) || closed_ || GetTickCount64() >= end) return received_;
    // The server's events may need the main loop (not multithreaded); the
    // answer is awaited on the socket itself.
    loop_.ProcessPending();
    // Waits at most 1 ms, so that the main loop gets its turn again soon even when no bytes
    // arrive.
    pollfd p{fd_.Get(), POLLIN, 0};
    ::poll(&p, 1, 1);
  }
}

bool RawClient::WaitClosed(uint32_t timeout_ms) {
  // The condition never holds, so only the peer's close or the deadline ends the read.
  ReadUntil([](const std::string&) { return false; }, timeout_ms);
  return closed_;
}

const std::string& RawClient::ReadResponses(size_t n, uint32_t timeout_ms) {
  return ReadUntil([n](const std::string& s) { return CountResponses(s) >= n; }, timeout_ms);
}

void RawClient::Abort() {
  if (!fd_) return;
  linger l{1, 0};
  ::setsockopt(fd_.Get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd_.Reset();
}

size_t CountResponses(const std::string& stream) {
  size_t count = 0;
  size_t pos = 0;
  for (;;) {
    const size_t head_end = stream.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return count;
    std::string head = stream.substr(pos, head_end - pos);
    for (char& c : head)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    size_t length = 0;
    const size_t cl = head.find("CONTENT-LENGTH:");
    if (cl != std::string::npos) length = std::stoul(head.substr(cl + 15));
    // With the head "HTTP/1.1 200 OK\r\nContent-Length: 5", head_end is 34 and end is 34 + 4 + 5 =
    // 43: a stream of 42 bytes counts 0 responses, one of 43 counts 1. A head without the field is
    // taken to have no body.
    const size_t end = head_end + 4 + length;
    if (end > stream.size()) return count;
    ++count;
    pos = end;
  }
}

TestServer::TestServer(HttpTestEnv& env, bool multithreaded) : env_(env) {
  owner_ = std::make_unique<TZorComponent>(nullptr);
  server_ = new TZorHttpServer(owner_.get());
  provider_ = new TZorDataProvider(owner_.get());
  provider_->SetServer(server_);
  server_->ServerAddr = "127.0.0.1";
  server_->ServerPort = "0";
  server_->SetMultiThreaded(multithreaded);
  server_->OnListenStart() = [this](TZorConnection* sender) {
    // The port is stored before the atomic flag is set, so Start(), which waits for the flag,
    // reads the finished value even when this runs on another thread.
    port_ = std::stoi(sender->LocalPort());
    listening_ = true;
  };
  server_->OnListenStop() = [this](TZorConnection*) { listening_ = false; };
  provider_->OnCheckRequest = [](TZorConnection* sender) {
    static_cast<TZorDataServer*>(sender)->Accept();
  };
  provider_->OnDataReceived = [this](TZorConnection* sender) {
    if (on_data) on_data(*static_cast<TZorHttpServer*>(sender));
  };
  provider_->OnDataSent = [this](TZorConnection* sender) {
    if (on_sent) on_sent(*static_cast<TZorHttpServer*>(sender));
  };
}

TestServer::~TestServer() {
  if (!owner_) return;
  Stop();
  PumpUntil(env_.Loop(), [] { return PoolCounts().threads == 0 && LiveSocketThreads() == 0; });
  owner_.reset();
  // A multithreaded listener frees its provider on its own thread.
  PumpUntil(env_.Loop(), [] { return PoolCounts().threads == 0 && LiveSocketThreads() == 0; });
}

void TestServer::DestroyListening() {
  owner_.reset();
  // Makes a later Stop() return at once instead of calling the destroyed server.
  listening_ = false;
  PumpUntil(env_.Loop(), [] { return PoolCounts().threads == 0 && LiveSocketThreads() == 0; });
}

void TestServer::DestroyListeningServerFirst() {
  DeleteServer();
  DestroyListening();
}

void TestServer::DestroyProviderFirst() {
  delete std::exchange(provider_, nullptr);
  DestroyListening();
}

void TestServer::DeleteServer() { delete std::exchange(server_, nullptr); }

int TestServer::Start() {
  server_->Listen();
  PumpUntil(env_.Loop(), [this] { return listening_.load(); });
  return port_;
}

void TestServer::Stop() {
  if (!listening_) return;
  server_->StopListen();
  // A multithreaded listener reports the stop from its own thread and goes on
  // closing there; the component may be changed only once that thread is
  // gone, since changing it clears the provider's triggers.
  PumpUntil(env_.Loop(), [this] {
    return !listening_ && TZorConnection::ServerConnectionCount() == 0 &&
           PoolCounts().threads == 0 && LiveSocketThreads() == 0;
  });
}

}  // namespace zor::test
