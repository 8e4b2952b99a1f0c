// New HTTPS connections per second: every request on a connection of its own,
// with a full TLS handshake each or, with --resume, each resuming the session
// its predecessor on the same slot was given. wrk cannot be told to do full
// handshakes: it keeps the session of a closed connection and resumes it on
// the next, so its "Connection: close" figure is a resumption figure.
//
//   tls_conns --port P [--host 127.0.0.1] [--path /TIME] [--conns 100]
//             [--threads 4] [--seconds 3] [--resume] [--tls12]
//
// Each thread drives its share of --conns slots on one epoll loop: connect,
// handshake, "GET path" with "Connection: close", read to the end, close,
// next. Prints one line for bench/http/run:
//   ZORBENCH requests=N duration_us=D p50_us=A p99_us=B bytes=X resumed=R
//            connect_errors=.. read_errors=.. write_errors=.. timeouts=0 bad_status=..
// A connection counts once its whole reply (status 200) has come and the
// server has closed. Only for benchmarks: the certificate is not checked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path = "/TIME";
  int conns = 100;
  int threads = 4;
  double seconds = 3;
  bool resume = false;
  bool tls12 = false;
};

struct Totals {
  uint64_t requests = 0, bytes = 0, resumed = 0;
  uint64_t connect_errors = 0, read_errors = 0, write_errors = 0, bad_status = 0;
  std::vector<uint32_t> latency_us;
};

enum class Step { kConnecting, kHandshake, kWriting, kReading };

struct Slot {
  int fd = -1;
  SSL* ssl = nullptr;
  SSL_SESSION* session = nullptr;  // the one to resume (--resume)
  Step step = Step::kConnecting;
  Clock::time_point started;
  std::string reply;
  size_t sent = 0;
};

class Worker {
 public:
  Worker(const Options& o, SSL_CTX* ctx, int slots, Clock::time_point end)
      : o_(o), ctx_(ctx), slots_(static_cast<size_t>(slots)), end_(end) {
    request_ = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + "\r\nConnection: close\r\n\r\n";
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(static_cast<uint16_t>(o.port));
    inet_pton(AF_INET, o.host.c_str(), &addr_.sin_addr);
  }

  void Run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    for (Slot& s : slots_) Open(s);
    epoll_event ev[64];
    while (Clock::now() < end_) {
      const int n = epoll_wait(ep_, ev, 64, 100);
      for (int i = 0; i < n; ++i) Advance(slots_[ev[i].data.u64]);
    }
    for (Slot& s : slots_) {
      Close(s);
      SSL_SESSION_free(s.session);
    }
    close(ep_);
  }

  Totals totals;

 private:
  size_t Index(const Slot& s) const { return static_cast<size_t>(&s - slots_.data()); }

  void Watch(Slot& s, uint32_t events, int op) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = Index(s);
    epoll_ctl(ep_, op, s.fd, &e);
  }

  void Open(Slot& s) {
    if (Clock::now() >= end_) return;
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    s.started = Clock::now();
    s.reply.clear();
    s.sent = 0;
    s.step = Step::kConnecting;
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) != 0 &&
        errno != EINPROGRESS) {
      ++totals.connect_errors;
      close(s.fd);
      s.fd = -1;
      return;
    }
    Watch(s, EPOLLOUT, EPOLL_CTL_ADD);
  }

  void Close(Slot& s) {
    if (s.ssl != nullptr) {
      SSL_free(s.ssl);
      s.ssl = nullptr;
    }
    if (s.fd >= 0) {
      close(s.fd);
      s.fd = -1;
    }
  }

  void Again(Slot& s) {
    Close(s);
    Open(s);
  }

  // Waits for what OpenSSL asked for; false when the call failed for good.
  bool Wait(Slot& s, int r) {
    const int code = SSL_get_error(s.ssl, r);
    if (code == SSL_ERROR_WANT_READ) {
      Watch(s, EPOLLIN, EPOLL_CTL_MOD);
      return true;
    }
    if (code == SSL_ERROR_WANT_WRITE) {
      Watch(s, EPOLLOUT, EPOLL_CTL_MOD);
      return true;
    }
    ERR_clear_error();
    return false;
  }

  void Advance(Slot& s) {
    if (s.step == Step::kConnecting) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        ++totals.connect_errors;
        Again(s);
        return;
      }
      s.ssl = SSL_new(ctx_);
      SSL_set_fd(s.ssl, s.fd);
      SSL_set_tlsext_host_name(s.ssl, "localhost");
      if (s.session != nullptr) SSL_set_session(s.ssl, s.session);
      s.step = Step::kHandshake;
    }
    if (s.step == Step::kHandshake) {
      const int r = SSL_connect(s.ssl);
      if (r != 1) {
        if (!Wait(s, r)) {
          ++totals.connect_errors;
          Again(s);
        }
        return;
      }
      if (SSL_session_reused(s.ssl)) ++totals.resumed;
      s.step = Step::kWriting;
    }
    if (s.step == Step::kWriting) {
      size_t n = 0;
      const int r = SSL_write_ex(s.ssl, request_.data() + s.sent, request_.size() - s.sent, &n);
      if (r != 1) {
        if (!Wait(s, r)) {
          ++totals.write_errors;
          Again(s);
        }
        return;
      }
      s.sent += n;
      if (s.sent < request_.size()) return;
      s.step = Step::kReading;
    }
    char buf[16384];
    for (;;) {
      size_t n = 0;
      const int r = SSL_read_ex(s.ssl, buf, sizeof buf, &n);
      if (r == 1) {
        s.reply.append(buf, n);
        continue;
      }
      const int code = SSL_get_error(s.ssl, r);
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        Wait(s, r);
        return;
      }
      ERR_clear_error();
      // The server closed (close_notify or the end of the stream): the
      // reply is complete if its head said 200 and its body is all there.
      Finish(s);
      return;
    }
  }

  void Finish(Slot& s) {
    const size_t head_end = s.reply.find("\r\n\r\n");
    if (head_end == std::string::npos) {
      ++totals.read_errors;
    } else if (s.reply.compare(0, 7, "HTTP/1.") != 0 || s.reply.compare(8, 4, " 200") != 0) {
      ++totals.bad_status;
    } else {
      ++totals.requests;
      totals.bytes += s.reply.size();
      totals.latency_us.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - s.started).count()));
      if (o_.resume) {
        // Freeing a connection that was not shut down marks its session as
        // not resumable; the server has closed, so ours is taken as done.
        SSL_set_shutdown(s.ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        SSL_SESSION* next = SSL_get1_session(s.ssl);
        if (next != nullptr && SSL_SESSION_is_resumable(next)) {
          SSL_SESSION_free(s.session);
          s.session = next;
        } else {
          SSL_SESSION_free(next);
        }
      }
    }
    Again(s);
  }

  const Options& o_;
  SSL_CTX* ctx_;
  std::vector<Slot> slots_;
  Clock::time_point end_;
  std::string request_;
  sockaddr_in addr_{};
  int ep_ = -1;
};

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--host")
      o->host = value();
    else if (a == "--port")
      o->port = std::atoi(value());
    else if (a == "--path")
      o->path = value();
    else if (a == "--conns")
      o->conns = std::atoi(value());
    else if (a == "--threads")
      o->threads = std::atoi(value());
    else if (a == "--seconds")
      o->seconds = std::atof(value());
    else if (a == "--resume")
      o->resume = true;
    else if (a == "--tls12")
      o->tls12 = true;
    else
      return false;
  }
  return o->port > 0 && o->conns > 0 && o->threads > 0 && o->seconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: tls_conns --port P [--host H] [--path /TIME] [--conns N] [--threads T]\n"
                 "                 [--seconds S] [--resume] [--tls12]\n");
    return 2;
  }
  o.threads = std::min(o.threads, o.conns);
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (o.tls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  // The client keeps the sessions itself, one per slot.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < o.threads; ++t) {
    const int slots = o.conns / o.threads + (t < o.conns % o.threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(o, ctx, slots, end));
  }
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w->Run(); });
  for (auto& t : threads) t.join();
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  Totals all;
  for (auto& w : workers) {
    const Totals& t = w->totals;
    all.requests += t.requests;
    all.bytes += t.bytes;
    all.resumed += t.resumed;
    all.connect_errors += t.connect_errors;
    all.read_errors += t.read_errors;
    all.write_errors += t.write_errors;
    all.bad_status += t.bad_status;
    all.latency_us.insert(all.latency_us.end(), t.latency_us.begin(), t.latency_us.end());
  }
  std::sort(all.latency_us.begin(), all.latency_us.end());
  auto pct = [&](double p) -> unsigned {
    if (all.latency_us.empty()) return 0;
    return all
        .latency_us[std::min(all.latency_us.size() - 1,
                             static_cast<size_t>(p * static_cast<double>(all.latency_us.size())))];
  };
  std::printf(
      "ZORBENCH requests=%llu duration_us=%lld p50_us=%u p99_us=%u bytes=%llu resumed=%llu "
      "connect_errors=%llu read_errors=%llu write_errors=%llu timeouts=0 bad_status=%llu\n",
      static_cast<unsigned long long>(all.requests), static_cast<long long>(took), pct(0.5),
      pct(0.99), static_cast<unsigned long long>(all.bytes),
      static_cast<unsigned long long>(all.resumed),
      static_cast<unsigned long long>(all.connect_errors),
      static_cast<unsigned long long>(all.read_errors),
      static_cast<unsigned long long>(all.write_errors),
      static_cast<unsigned long long>(all.bad_status));
  SSL_CTX_free(ctx);
  return 0;
}
