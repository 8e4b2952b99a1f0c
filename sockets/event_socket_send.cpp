// The send queue of the event-driven socket: bytes go out from where the
// caller holds them when nothing waits, else from the current chunk and the
// queue behind it, as far as the network takes them; the data-sent report
// and the segment held back for promised bytes.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <string>
#include <utility>

#include "zor/sockets/event_socket.h"
#include "zor/sockets/event_socket_internal.h"

namespace zor {
namespace {

// Data-sent reports raised at once, one after another, before the next one
// goes through the loop (16 file pieces of 16000 bytes).
constexpr int kMaxDataSentRounds = 16;

}  // namespace

void TZorWinSocket::ClearSendBuffers() {
  queue_.reset();
  chunk_ = SharedBuffer();
  chunk_pos_ = 0;
  if (file_part_) *file_part_ = FilePart();  // the descriptor goes back to its owner
  tcp_cork_ = false;
}

int TZorWinSocket::SendEx(std::string bytes) {
  if (UseUDP()) return SendDatagram(bytes, "SendStr");
  return SendNow({}, bytes, &bytes, false);
}

int TZorWinSocket::SendStr(const std::string& text) {
  if (UseUDP()) return SendDatagram(text, "SendStr");
  return SendNow({}, text, nullptr, false);
}

int TZorWinSocket::SendParts(std::string_view head, std::string_view body, std::string* owned_body,
                             bool more_follows) {
  if (UseUDP()) return SendDatagramParts(head, body);
  return SendNow(head, body, owned_body, more_follows);
}

int TZorWinSocket::BuffEx(const std::string& bytes) {
  if (UseUDP()) return SendDatagram(bytes, "BuffStr");
  if (!bytes.empty()) Enqueue(bytes, nullptr);
  return static_cast<int>(bytes.size());
}

int TZorWinSocket::BuffStr(const std::string& text) { return BuffEx(text); }

void TZorWinSocket::Enqueue(std::string_view bytes, std::string* owned) {
  if (bytes.empty()) return;
  // Bytes behind a file piece: the piece becomes bytes of the queue first,
  // so that the stream keeps its order.
  if (FilePending()) MaterializeFile();
  if (buffer_empty_ && chunk_pos_ >= chunk_.size() && Queued() == 0) {
    // Nothing waits: the bytes become the current chunk, taken over when the
    // caller hands them over.
    chunk_ = owned != nullptr ? SharedBuffer::Adopt(std::move(*owned))
                              : SharedBuffer::Copy(bytes.data(), bytes.size());
    chunk_pos_ = 0;
  } else {
    if (!queue_) queue_ = std::make_unique<TZorHugeByteArray>();
    queue_->Add(bytes);
  }
  buffer_empty_ = false;
}

void TZorWinSocket::KeepUnsent(std::string_view head, std::string_view body,
                               std::string* owned_body, size_t sent) {
  if (sent >= head.size()) {
    const size_t at = sent - head.size();
    if (owned_body != nullptr) {
      chunk_ = SharedBuffer::Adopt(std::move(*owned_body));
      chunk_pos_ = at;
    } else {
      chunk_ = SharedBuffer::Copy(body.data() + at, body.size() - at);
      chunk_pos_ = 0;
    }
  } else {
    std::string rest;
    rest.reserve(head.size() - sent + body.size());
    rest.append(head.substr(sent)).append(body);
    chunk_ = SharedBuffer::Adopt(std::move(rest));
    chunk_pos_ = 0;
  }
  buffer_empty_ = false;
}

// The network took less than it was given: the rest waits for the next
// write report.
void TZorWinSocket::SendRefused(int err) {
  data_sent_ = false;
  can_write_ = false;
  readiness_.SendRefused();
  last_error_ = WinSockErrorFromErrno(err);
}

int TZorWinSocket::SendNow(std::string_view head, std::string_view body, std::string* owned_body,
                           bool more) {
  const size_t total = head.size() + body.size();
  const int answer = static_cast<int>(total);
  if (total != 0) more_follows_ = more;
  const size_t limit = static_cast<size_t>(max_send_ > 0 ? max_send_ : 1);
  if (total == 0 || !buffer_empty_ || !can_write_ || sending_ || total > limit) {
    // Behind what waits, or more than one send carries: through the queue.
    Enqueue(head, nullptr);
    Enqueue(body, owned_body);
    if (can_write_ && !buffer_empty_ && !sending_) TryToSend();
    return answer;
  }
  // Nothing waits and the network takes data: one send straight from the
  // caller's bytes, head and body together.
  WinSocketSendScope scope(this);
  iovec parts[2];
  int count = 0;
  if (!head.empty()) parts[count++] = {const_cast<char*>(head.data()), head.size()};
  if (!body.empty()) parts[count++] = {const_cast<char*>(body.data()), body.size()};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<size_t>(count);
  const int flags = MSG_NOSIGNAL | (more_follows_ ? MSG_MORE : 0);
  last_error_ = 0;
  ssize_t r;
  do {
    r = sys::SendMsg(handle_.Get(), &message, flags);
  } while (r < 0 && errno == EINTR);
  const int err = r < 0 ? errno : EAGAIN;  // a short send means the network is full
  const size_t sent = r > 0 ? static_cast<size_t>(r) : 0;
  if (sent > 0) corked_ = (flags & MSG_MORE) != 0;
  if (sent > 0 && tcp_cork_ && !more_follows_) SetCork(false);
  if (sent < total) {
    // Kept before anything else is reported, so that bytes handed over from
    // the reports queue up behind them.
    KeepUnsent(head, body, owned_body, sent);
    SendRefused(err);
    if (r > 0) DoDataOut(r);
    if (last_error_ != kWsaEWOULDBLOCK) {
      ReportError("TryToSend " + std::to_string(total) + ", sent " + std::to_string(r), true);
      PostToSelf(SelfPost::kAbort);  // the connection is broken
    }
    return answer;
  }
  data_sent_ = true;
  DoDataOut(r);
  // Bytes handed over while the send was reported go out now.
  if (!buffer_empty_ && can_write_ && handle_.Valid()) SendLoop();
  return answer;
}

void TZorWinSocket::TryToSend() {
  WinSocketSendScope scope(this);
  SendLoop();
}

void TZorWinSocket::SendLoop() {
  for (;;) {
    if (chunk_pos_ >= chunk_.size()) {
      if (Queued() > 0) {
        chunk_ = queue_->GetEx();  // joined once; a single large piece is shared
        queue_.reset();
      } else {
        chunk_ = SharedBuffer();  // the usual case between file pieces
      }
      chunk_pos_ = 0;
    }
    if (chunk_.empty()) {
      if (FilePending()) {
        if (!SendFilePart()) return;
        continue;
      }
      buffer_empty_ = true;
      return;
    }
    size_t left = chunk_.size() - chunk_pos_;
    size_t n = std::min(left, static_cast<size_t>(max_send_ > 0 ? max_send_ : 1));
    // More of the stream follows at once (the rest of the chunk, the queue,
    // a file piece) or was promised: the kernel may wait for it to fill a
    // segment.
    const bool more = n < left || Queued() > 0 || FilePending() || more_follows_;
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    last_error_ = 0;
    ssize_t r = sys::Send(handle_.Get(), chunk_.data() + chunk_pos_, n, flags);
    int err = r < 0 ? errno : EAGAIN;  // a short send means the network is full
    if (err == EINTR) continue;
    if (r > 0) {
      chunk_pos_ += static_cast<size_t>(r);
      data_sent_ = true;
      corked_ = more;
      if (!more && tcp_cork_) SetCork(false);
      DoDataOut(r);
    }
    if (r == static_cast<ssize_t>(n)) continue;
    SendRefused(err);
    if (last_error_ != kWsaEWOULDBLOCK) {
      ReportError("TryToSend " + std::to_string(n) + ", sent " + std::to_string(r), true);
      PostToSelf(SelfPost::kAbort);  // the connection is broken
    }
    return;
  }
}

void TZorWinSocket::PushHeldBack() {
  corked_ = false;
  more_follows_ = false;
  if (!handle_.Valid()) return;
  if (tcp_cork_) {
    SetCork(false);  // uncorking sends what the cork held
    return;
  }
  // Switching Nagle off again makes the kernel send what it holds back.
  int on = 1;
  ::setsockopt(handle_.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// The data-sent report. An owner that hands over its next bytes during the
// report, and whose bytes the network takes whole, is told again at once
// rather than through another pass of the loop; a bounded number of times,
// so that one busy connection does not hold the others up.
void TZorWinSocket::ReportDataSent() {
  for (int round = 1;; ++round) {
    data_sent_ = false;  // this report covers what went out before it
    DoDataSent(0);
    if (round >= kMaxDataSentRounds || !data_sent_ || !buffer_empty_ || !can_write_ ||
        gate_.ReleaseAsked() || !handle_.Valid() || state_ != SocketState::kConnected || Silent())
      break;
  }
  // Everything is out and nothing more came: a segment held back for the
  // promised bytes must not wait for them. (With data sent still set, a
  // write-again report follows and looks again.)
  if (corked_ && buffer_empty_ && !data_sent_) PushHeldBack();
}

}  // namespace zor
