// Reference file server for bench/http/run ("pieces-1"): one thread, one
// epoll loop, HTTP/1.1 keep-alive, and every file sent in pieces of at most
// 16 000 bytes, each piece checked against the file by its full path: the
// file is opened again, its size read by fstat, the piece sent by sendfile and
// the descriptor closed. One piece per connection per loop pass (the sockets
// are watched level-triggered), as a plain event server does. It measures
// what the reopen-per-piece rule costs on its own, without anything else of
// lesson4's, so that lesson4's large-file figure can be set against it.
//
//   pieces_server --port PORT --root DIR [--piece BYTES]
//
// A file whose size changed since its head was sent, or that can no longer
// be opened, ends the connection (the peer sees a short body). Only GET and
// HEAD of files under DIR are served; anything else gets 404 or 400.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

struct Conn {
  std::string in;    // bytes received and not yet answered
  std::string head;  // head bytes not yet sent
  std::string path;  // full path of the file being sent
  off_t size = 0;    // its size when the head was made
  off_t offset = 0;  // next byte of the file to send
  bool body = false;
  bool writing = false;
  bool close_after = false;  // an error answer: the connection ends after it
  bool out = false;          // watched for writing rather than reading
};

constexpr size_t kMaxHead = 16 * 1024;
int epfd = -1;
std::string root;
off_t piece = 16000;
std::unordered_map<int, Conn> conns;

void Watch(int fd, Conn& c, bool out) {
  if (c.out == out) return;
  c.out = out;
  epoll_event ev{};
  ev.events = out ? EPOLLOUT : EPOLLIN;
  ev.data.fd = fd;
  epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
}

void Drop(int fd) {
  epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  conns.erase(fd);
}

bool SafePath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (size_t i = 0; i + 1 < p.size(); ++i)
    if (p[i] == '.' && p[i + 1] == '.') return false;
  return true;
}

// Turns the first complete request of c.in into a response waiting to be
// sent; false when no complete request is there yet, or the request is
// unusable (then c.head is an error answer and the connection closes after).
bool TakeRequest(Conn& c) {
  size_t end = c.in.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (c.in.size() > kMaxHead) {
      c.head = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      c.in.clear();
      c.close_after = true;
      return true;
    }
    return false;
  }
  std::string_view line(c.in.data(), c.in.find("\r\n"));
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  std::string_view method = line.substr(0, sp1);
  std::string_view target =
      sp2 == std::string_view::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));
  bool head_only = method == "HEAD";
  c.body = false;
  c.offset = 0;
  struct stat st {};
  if ((method != "GET" && !head_only) || !SafePath(target)) {
    c.head = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    c.close_after = true;
  } else if (c.path = root + std::string(target);
             stat(c.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    c.head = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
  } else {
    c.size = st.st_size;
    c.body = !head_only && c.size > 0;
    c.head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
             std::to_string(c.size) + "\r\nConnection: keep-alive\r\n\r\n";
  }
  c.in.erase(0, end + 4);
  return true;
}

// One piece of the file: reopened by its full path, its size checked, sent,
// closed. False ends the connection.
bool SendPiece(int fd, Conn& c) {
  int file = open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  struct stat st {};
  if (fstat(file, &st) != 0 || st.st_size != c.size) {
    close(file);
    return false;
  }
  off_t left = c.size - c.offset;
  ssize_t n = sendfile(fd, file, &c.offset, static_cast<size_t>(left < piece ? left : piece));
  close(file);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) return false;  // the file ended before its size
  if (c.offset == c.size) c.body = false;
  return true;
}

// One writable pass: the rest of the head, then at most one piece.
bool Write(int fd, Conn& c) {
  if (!c.head.empty()) {
    ssize_t n = send(fd, c.head.data(), c.head.size(), MSG_NOSIGNAL | (c.body ? MSG_MORE : 0));
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    c.head.erase(0, static_cast<size_t>(n));
    if (!c.head.empty()) return true;
    if (c.close_after) return false;
  }
  if (c.body && !SendPiece(fd, c)) return false;
  return true;
}

void Serve(int fd) {
  Conn& c = conns[fd];
  while (!c.writing) {
    if (!TakeRequest(c)) return Watch(fd, c, false);
    c.writing = true;
    if (!Write(fd, c)) return Drop(fd);
    if (c.head.empty() && !c.body) c.writing = false;  // answered in one pass
  }
  Watch(fd, c, true);
}

void OnReadable(int fd) {
  Conn& c = conns[fd];
  char buf[8192];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      if (c.in.size() > 4 * kMaxHead) break;
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return Drop(fd);
    break;
  }
  if (!c.writing) Serve(fd);
}

void OnWritable(int fd) {
  Conn& c = conns[fd];
  if (!Write(fd, c)) return Drop(fd);
  if (c.head.empty() && !c.body) {
    c.writing = false;
    Serve(fd);
  }
}

int Listen(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4096) != 0) {
    perror("pieces_server: listen");
    exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view k = argv[i];
    if (k == "--port")
      port = atoi(argv[i + 1]);
    else if (k == "--root")
      root = argv[i + 1];
    else if (k == "--piece")
      piece = atol(argv[i + 1]);
  }
  if (port <= 0 || root.empty() || piece <= 0) {
    fprintf(stderr, "usage: pieces_server --port PORT --root DIR [--piece BYTES]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int lfd = Listen(port);
  epfd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  epoll_ctl(epfd, EPOLL_CTL_ADD, lfd, &ev);
  epoll_event events[512];
  for (;;) {
    int n = epoll_wait(epfd, events, 512, -1);
    if (n < 0 && errno != EINTR) return 1;
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        for (;;) {
          int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          epoll_ctl(epfd, EPOLL_CTL_ADD, c, &cev);
          conns[c];
        }
        continue;
      }
      if (!conns.count(fd)) continue;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) {
        Drop(fd);
      } else if (conns[fd].writing) {
        OnWritable(fd);
      } else {
        OnReadable(fd);
      }
    }
  }
}
