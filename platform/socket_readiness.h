// Socket readiness as messages: the loop of the thread that owns a message
// target watches a socket and posts (wParam = handle, lParam = event |
// error << 16) to that target, with the event semantics the asynchronous
// socket is written against:
//
//   FD_ACCEPT   reported while connections wait; after it, again only once
//               the owner called accept (AcceptDone): at once when that accept
//               took a connection (more may wait), else at the next arrival.
//   FD_READ     reported when data arrives; after it, again only once the
//               owner read (ReadDone), and then at once when data arrived
//               since the report, else at the next arrival.
//   FD_WRITE    reported once when the connection becomes usable (accepted
//               socket selected, or connect finished), and again only after a
//               send was refused (SendRefused) and the network takes data.
//   FD_CONNECT  reported once when a connect finishes, with its error word;
//               a failed connect reports nothing else.
//   FD_CLOSE    reported once, after everything else, with error 0 for an
//               orderly close by the peer and the socket error otherwise. An
//               FD_READ for data that came with the close is queued before it.
//
// Error words are the platform's errno values (below 65536); the socket layer
// maps them to its own numbering where it takes the message apart.
//
// Mapping to epoll. Each socket is added once, edge-triggered, for input,
// output and peer-close; the kernel raises an edge for every arrival of data
// or connections and whenever send space returns after a refused send. The
// "armed" flags above live in user space, so the hot path of a keep-alive
// request costs the socket's own calls (ioctl FIONREAD, recv, send) plus the
// loop's epoll_wait: re-enabling a report after a read never touches epoll.
// An edge that comes while a report is outstanding is remembered (pending)
// and reported when the owner re-enables it. Only the rare paths pay a call:
// SendRefused from a thread other than the loop's checks writability once
// (poll) to close the race with an edge harvested before it; a datagram
// socket peeks after a read because several datagrams may share one edge;
// the connect path reads SO_ERROR / getpeername when its edge comes.
//
// Messages go through the target loop's queue, so they keep the network's
// order and a socket's own posts to the same target come after the events
// already queued.
//
// Threads: Select, ReadDone, AcceptDone and SendRefused may be called from any
// thread (the owner's socket thread); the reports are made on the target's
// loop thread. Select(…, 0) and the destructor wait until a report being made
// has finished (MessageLoop::Unwatch); call them before closing the socket,
// and not while holding a lock that a message handler of the loop takes while
// it waits on this socket. Errors: Select answers false with errno set when
// epoll refuses the socket; nothing else fails.
#pragma once

#include <cstdint>
#include <mutex>

#include "zor/platform/message_loop.h"

namespace zor {

inline constexpr uint32_t FD_READ = 0x01;
inline constexpr uint32_t FD_WRITE = 0x02;
inline constexpr uint32_t FD_OOB = 0x04;
inline constexpr uint32_t FD_ACCEPT = 0x08;
inline constexpr uint32_t FD_CONNECT = 0x10;
inline constexpr uint32_t FD_CLOSE = 0x20;

// The second message parameter of a report.
inline intptr_t MakeSelectReply(uint32_t event, uint32_t error) {
  return static_cast<intptr_t>((event & 0xFFFFu) | ((error & 0xFFFFu) << 16));
}

class SocketReadiness {
 public:
  // What the socket is, when the owner knows it; kUnknown asks the socket.
  enum class Kind { kUnknown, kStream, kListener, kDatagram };

  SocketReadiness() = default;
  ~SocketReadiness() { Stop(); }
  SocketReadiness(const SocketReadiness&) = delete;
  SocketReadiness& operator=(const SocketReadiness&) = delete;

  // Asks for `events` (FD_... bits) of socket fd as messages `msg` to target.
  // A new fd or target starts afresh; the same ones change only the mask.
  // events 0 stops all reports. Answers false (errno set) when epoll refused.
  bool Select(int fd, MessageTarget* target, uint32_t msg, uint32_t events,
              Kind kind = Kind::kUnknown);
  // Stops all reports (waits for a report being made).
  void Stop();

  // The owner read, or looked and found nothing (re-enables FD_READ).
  void ReadDone();
  // The owner called accept; `accepted` whether it took a connection.
  void AcceptDone(bool accepted);
  // A send was refused (EAGAIN): FD_WRITE comes when the network takes data.
  void SendRefused();

  bool Active() const;
  uint32_t Events() const;

 private:
  void OnReady(uint32_t epoll_events);
  void PostLocked(uint32_t event, uint32_t error);
  bool DatagramHasMoreLocked() const;

  // Guards everything below. One of a fixed set of locks chosen by the
  // object's address: a socket holds its lock only for a few field updates
  // and a post, never two of these at once, so sharing costs nothing and
  // spares every connection a mutex of its own.
  std::mutex& Lock() const;

  MessageLoop* loop_ = nullptr;
  MessageTarget* target_ = nullptr;
  WatchId watch_ = 0;
  int fd_ = -1;
  uint32_t msg_ = 0;
  uint32_t mask_ = 0;
  Kind kind_ = Kind::kUnknown;
  bool connect_pending_ = false;
  bool read_armed_ = false;
  bool read_pending_ = false;
  bool write_armed_ = false;
  bool accept_armed_ = false;
  bool accept_pending_ = false;
  bool closed_ = false;  // FD_CLOSE (or a failed FD_CONNECT) went out: nothing more
};

}  // namespace zor
