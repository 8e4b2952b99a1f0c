// Keep-alive request/response round trips over loopback: the asynchronous
// socket on its message loop against a bare edge-triggered epoll server doing
// only recv and send. The ratio of the two shows what the socket layer costs
// on the hot path of a keep-alive request.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zor/platform/fd.h"
#include "zor/platform/message_loop.h"
#include "zor/sockets/event_socket.h"
#include "zor/sockets/message_windows.h"

namespace zor {
namespace {

constexpr size_t kRequestSize = 120;
constexpr size_t kResponseSize = 300;

UniqueFd Connect(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
  int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

void RoundTrips(benchmark::State& state, uint16_t port) {
  UniqueFd c = Connect(port);
  std::string request(kRequestSize, 'q');
  char buf[4096];
  for (auto _ : state) {
    ::send(c.Get(), request.data(), request.size(), 0);
    size_t got = 0;
    while (got < kResponseSize) {
      ssize_t n = ::recv(c.Get(), buf, sizeof(buf), 0);
      if (n <= 0) {
        state.SkipWithError("connection lost");
        return;
      }
      got += static_cast<size_t>(n);
    }
  }
}

// An asynchronous listener on the message thread of its own pool, until its
// loop is told to quit; `serve` sets up the handlers of each accepted socket.
struct WinSocketServer {
  std::atomic<uint16_t> port{0};
  std::atomic<MessageLoop*> loop{nullptr};
  std::thread thread;

  explicit WinSocketServer(std::function<void(TZorSocketBase*)> serve)
      : thread([this, serve = std::move(serve)] {
          TZorHWNDPoolUnit pool;
          auto* listener = new TZorWinSocket;
          listener->OnSessionAvailable() = [&](TZorSocketBase* l, int) {
            TZorSocketBase* a = l->GetNewSocket();
            if (a == nullptr) return;
            serve(a);
            a->OnChangeState() = [](TZorSocketBase* s, int st) {
              if (StateOfCode(st) == SocketState::kClosed) s->Release();
            };
            a->StartNewSocket();
          };
          listener->SetAddr("127.0.0.1");
          listener->SetPort("0");
          listener->Listen();
          loop = &pool.Loop();
          port = static_cast<uint16_t>(std::stoi(listener->GetLocalPort()));
          pool.Loop().Run();
          listener->SetSilent(true);
          listener->Release();
        }) {}

  uint16_t Port() const {
    while (port.load() == 0) std::this_thread::yield();
    return port.load();
  }

  void Stop() {
    // Let the closed connection be handled before the loop ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    loop.load()->Quit();
    thread.join();
  }
};

// The asynchronous socket, as a provider drives it: read all that waits,
// answer with one send.
void BM_WinSocketRoundTrip(benchmark::State& state) {
  const std::string response(kResponseSize, 'r');
  WinSocketServer server([&response](TZorSocketBase* a) {
    a->OnDataReceived() = [&response](TZorSocketBase* s, int) {
      std::string in;
      if (s->ReceiveStr(in) > 0) s->SendStr(response);
    };
  });
  RoundTrips(state, server.Port());
  server.Stop();
}
BENCHMARK(BM_WinSocketRoundTrip)->UseRealTime();

// The baseline: epoll_wait, recv, send and nothing else.
void BM_BareEpollRoundTrip(benchmark::State& state) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(listener.Get(), 16);
  socklen_t len = sizeof(a);
  ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
    UniqueFd conn;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener.Get();
    ::epoll_ctl(ep.Get(), EPOLL_CTL_ADD, listener.Get(), &ev);
    const std::string response(kResponseSize, 'r');
    char buf[65536];
    while (!stop.load()) {
      epoll_event out[8];
      int n = ::epoll_wait(ep.Get(), out, 8, 20);
      for (int i = 0; i < n; ++i) {
        if (out[i].data.fd == listener.Get()) {
          conn =
              UniqueFd(::accept4(listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLET;
          cev.data.fd = conn.Get();
          ::epoll_ctl(ep.Get(), EPOLL_CTL_ADD, conn.Get(), &cev);
        } else if (::recv(conn.Get(), buf, sizeof(buf), 0) > 0) {
          ::send(conn.Get(), response.data(), response.size(), MSG_NOSIGNAL);
        }
      }
    }
  });
  RoundTrips(state, ntohs(a.sin_port));
  stop = true;
  server.join();
}
BENCHMARK(BM_BareEpollRoundTrip)->UseRealTime();

// A 1 MB answer in pieces of 16000 bytes, each written from the data-sent
// report of the one before, as the file provider streams a file; the client
// asks with one byte and reads the megabyte. Arg 1: every piece but the last
// promises more (MSG_MORE), so the kernel may fill its segments; arg 0: none
// does.
constexpr size_t kStreamSize = 1 << 20;
constexpr size_t kStreamPiece = 16000;

// Serves the streams: each one-byte request sets left to the whole size and
// next sends the first piece, every data-sent report the next; the client
// reads the megabyte each iteration.
void StreamMegabytes(benchmark::State& state, size_t& left,
                     const std::function<void(TZorSocketBase*)>& next) {
  WinSocketServer server([&](TZorSocketBase* a) {
    a->OnDataReceived() = [&](TZorSocketBase* s, int) {
      std::string in;
      if (s->ReceiveStr(in) <= 0) return;
      left = kStreamSize;
      next(s);
    };
    a->OnDataSent() = [&](TZorSocketBase* s, int) { next(s); };
  });
  {
    UniqueFd c = Connect(server.Port());
    std::vector<char> buf(1 << 16);
    for (auto _ : state) {
      ::send(c.Get(), "g", 1, 0);
      size_t got = 0;
      while (got < kStreamSize) {
        ssize_t n = ::recv(c.Get(), buf.data(), buf.size(), 0);
        if (n <= 0) {
          state.SkipWithError("connection lost");
          break;
        }
        got += static_cast<size_t>(n);
      }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamSize));
  }
  server.Stop();
}

void BM_PiecedStream(benchmark::State& state) {
  const bool promise = state.range(0) != 0;
  const std::string piece(kStreamPiece, 'p');
  size_t left = 0;  // the server thread's alone
  auto next = [&](TZorSocketBase* s) {
    if (left == 0) return;
    const size_t n = std::min(left, kStreamPiece);
    left -= n;
    s->SendParts({}, std::string_view(piece).substr(0, n), nullptr, promise && left > 0);
  };
  StreamMegabytes(state, left, next);
}
BENCHMARK(BM_PiecedStream)->Arg(0)->Arg(1)->UseRealTime();

// The same 1 MB, as the file provider serves a file: every piece first looks
// at the path (stat), then arg 0 reads it into recycled storage and writes
// the bytes (pread + send), arg 1 hands the socket a span of the open file
// (sendfile, corked while more follows). Arg 2 is arg 1 without the look at
// the path, to show what that look costs.
void BM_FileStream(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  char name[] = "/tmp/zor_bench_file_XXXXXX";
  {
    UniqueFd w(::mkstemp(name));
    const std::string bytes(kStreamSize, 'f');
    if (::write(w.Get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      state.SkipWithError("cannot write the file");
      return;
    }
  }
  const std::string path = name;
  auto file = std::make_shared<const UniqueFd>(::open(name, O_RDONLY | O_CLOEXEC));
  std::string storage;
  size_t left = 0;
  auto next = [&](TZorSocketBase* s) {
    if (left == 0) return;
    const size_t n = std::min(left, kStreamPiece);
    const size_t at = kStreamSize - left;
    left -= n;
    struct stat info;
    if (mode != 2 && (::stat(path.c_str(), &info) != 0 || info.st_size != kStreamSize)) return;
    if (mode == 0) {
      storage.resize(n);
      if (::pread(file->Get(), storage.data(), n, static_cast<off_t>(at)) !=
          static_cast<ssize_t>(n))
        return;
      s->SendParts({}, storage, nullptr, left > 0);
    } else {
      s->SendFileParts({}, file, static_cast<int64_t>(at), n, left > 0);
    }
  };
  StreamMegabytes(state, left, next);
  ::unlink(name);
}
BENCHMARK(BM_FileStream)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace
}  // namespace zor

// Prints the benchmarks as usual, then the socket layer's cost as a ratio of
// the two round-trip times.
// With repetitions the medians are compared.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      const std::string name = r.benchmark_name();
      if (name.find("WinSocket") != std::string::npos) socket_ns_ = r.GetAdjustedRealTime();
      if (name.find("BareEpoll") != std::string::npos) bare_ns_ = r.GetAdjustedRealTime();
      if (name.find("PiecedStream/0") != std::string::npos) plain_ns_ = r.GetAdjustedRealTime();
      if (name.find("PiecedStream/1") != std::string::npos) promised_ns_ = r.GetAdjustedRealTime();
      if (name.find("FileStream/0") != std::string::npos) file_read_ns_ = r.GetAdjustedRealTime();
      if (name.find("FileStream/1") != std::string::npos) file_span_ns_ = r.GetAdjustedRealTime();
      if (name.find("FileStream/2") != std::string::npos) file_nostat_ns_ = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (socket_ns_ > 0 && bare_ns_ > 0)
      std::printf("asynchronous socket / bare epoll round trip: %.2f\n", socket_ns_ / bare_ns_);
    if (plain_ns_ > 0 && promised_ns_ > 0)
      std::printf("1 MB in 16000-byte pieces, MB/s with the promise / without: %.2f\n",
                  plain_ns_ / promised_ns_);
    if (file_read_ns_ > 0 && file_span_ns_ > 0)
      std::printf("1 MB file in 16000-byte pieces, MB/s sendfile / pread+send: %.2f\n",
                  file_read_ns_ / file_span_ns_);
    if (file_span_ns_ > 0 && file_nostat_ns_ > 0)
      std::printf(
          "1 MB file in 16000-byte pieces, MB/s sendfile without / with the path's stat: "
          "%.2f\n",
          file_span_ns_ / file_nostat_ns_);
  }

 private:
  double socket_ns_ = 0;
  double bare_ns_ = 0;
  double plain_ns_ = 0;
  double promised_ns_ = 0;
  double file_read_ns_ = 0;
  double file_span_ns_ = 0;
  double file_nostat_ns_ = 0;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
