// File pieces of the event-driven socket: sent with sendfile(2) in the
// stream's order, corked (TCP_CORK) while more bytes are promised, and read
// into the send queue where the file system cannot send from its files.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "zor/sockets/event_socket.h"
#include "zor/sockets/event_socket_internal.h"

namespace zor {
namespace {

// A piece at most this long that follows its head with nothing waiting is
// read and sent with the head by one sendmsg: a read and one send in place
// of a send of the head and a sendfile. A longer piece goes out by sendfile
// behind the head, corked: copying it out of the file and into the socket
// cost more than the call it saves (30 KB file, 16 000 bytes read: about 30 %
// fewer requests per CPU-second than by sendfile, in side-by-side runs).
constexpr size_t kHeadPieceRead = 4096;

// Reads exactly length bytes of the file from offset; false when it holds fewer.
bool ReadExactly(int fd, char* out, size_t length, int64_t offset) {
  size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd, out + done, length - done,
                                static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// sendfile(2) has no MSG_NOSIGNAL: a peer that has reset the connection
// would end the process with SIGPIPE. Once, before the first file piece,
// the signal is ignored unless the program chose a handler of its own; the
// send then fails with EPIPE like any other send to a lost peer.
void IgnoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        (current.sa_flags & SA_SIGINFO) == 0) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

}  // namespace

bool TZorWinSocket::SendsAtOnce() const {
  return buffer_empty_ && chunk_pos_ >= chunk_.size() && Queued() == 0 && !FilePending() &&
         can_write_ && !sending_ && handle_.Valid();
}

int TZorWinSocket::SendFileParts(std::string_view head, const std::shared_ptr<const UniqueFd>& file,
                                 int64_t offset, size_t length, bool more_follows) {
  if (UseUDP() || length == 0 || !file || !file->Valid() || offset < 0)
    return TZorSocketBase::SendFileParts(head, file, offset, length, more_follows);
  if (!head.empty() && length <= kHeadPieceRead && buffer_empty_ && !FilePending()) {
    char bytes[kHeadPieceRead];
    // What the network does not take now is copied into the queue before
    // any report runs: the bytes are not needed once SendNow has sent.
    if (ReadExactly(file->Get(), bytes, length, offset))
      return SendNow(head, std::string_view(bytes, length), nullptr, more_follows);
    // The file holds fewer bytes now: sent from, it ends the stream below.
  }
  IgnoreBrokenPipes();
  const int answer = static_cast<int>(head.size() + length);
  more_follows_ = more_follows;
  if (!head.empty() && SendsAtOnce()) {
    // Nothing waits and the network takes data: the head goes out from the
    // caller's bytes, without a copy, and the piece behind it.
    if (!file_part_) file_part_ = std::make_unique<FilePart>();
    file_part_->file = file;
    file_part_->offset = offset;
    file_part_->left = length;
    buffer_empty_ = false;
    WinSocketSendScope scope(this);
    SendHeadBeforeFile(head);
    return answer;
  }
  Enqueue(head, nullptr);
  if (FilePending()) MaterializeFile();  // only one piece waits as a file
  if (!file_part_) file_part_ = std::make_unique<FilePart>();
  file_part_->file = file;
  file_part_->offset = offset;
  file_part_->left = length;
  buffer_empty_ = false;
  if (can_write_ && !sending_ && handle_.Valid()) TryToSend();
  return answer;
}

// The head of a waiting file piece, nothing else waiting: sent held back
// (MSG_MORE) for the piece, whose first report counts the head's bytes too,
// so that head and piece cost one report. What the network does not take of
// the head waits before the piece.
void TZorWinSocket::SendHeadBeforeFile(std::string_view head) {
  last_error_ = 0;
  ssize_t r;
  do {
    r = sys::Send(handle_.Get(), head.data(), head.size(), MSG_NOSIGNAL | MSG_MORE);
  } while (r < 0 && errno == EINTR);
  const int err = r < 0 ? errno : EAGAIN;  // a short send means the network is full
  const size_t sent = r > 0 ? static_cast<size_t>(r) : 0;
  if (sent > 0) {
    data_sent_ = true;
    corked_ = true;
  }
  if (sent < head.size()) {
    chunk_ = SharedBuffer::Copy(head.data() + sent, head.size() - sent);
    chunk_pos_ = 0;
    SendRefused(err);
    if (r > 0) DoDataOut(r);
    if (last_error_ != kWsaEWOULDBLOCK) {
      ReportError("TryToSend " + std::to_string(head.size()) + ", sent " + std::to_string(r), true);
      PostToSelf(SelfPost::kAbort);  // the connection is broken
    }
    return;
  }
  if (SendFilePart(sent) && !buffer_empty_ && can_write_ && handle_.Valid()) SendLoop();
}

// Sends from the waiting file piece until it is out (true: the send loop
// goes on with what came meanwhile) or the network refuses (false).
bool TZorWinSocket::SendFilePart(size_t unreported) {
  // Bytes sent before the piece are reported before anything else is.
  auto report_before = [this, &unreported] {
    if (unreported == 0) return;
    const size_t n = unreported;
    unreported = 0;
    DoDataOut(static_cast<int64_t>(n));
  };
  if (more_follows_ && !tcp_cork_) SetCork(true);
  while (FilePending()) {
    FilePart& part = *file_part_;
    off_t at = static_cast<off_t>(part.offset);
    last_error_ = 0;
    const ssize_t r = sys::SendFile(handle_.Get(), part.file->Get(), &at, part.left);
    if (r > 0) {
      part.offset += r;
      part.left -= static_cast<size_t>(r);
      if (part.left == 0) part.file.reset();
      data_sent_ = true;
      corked_ = more_follows_;
      if (part.left == 0 && !more_follows_ && tcp_cork_) SetCork(false);
      // The report may hand over more bytes: they turn the rest of the piece
      // into queued bytes, which the loop sends next, before any piece
      // handed over with them.
      DoDataOut(r + static_cast<ssize_t>(unreported));
      unreported = 0;
      if (Queued() > 0 || chunk_pos_ < chunk_.size()) return true;
      continue;
    }
    if (r == 0) {
      report_before();
      FileEnded();
      return false;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      // This file cannot be sent from directly: its bytes go through the queue.
      report_before();
      MaterializeFile();
      return true;
    }
    SendRefused(err);
    const bool broken = last_error_ != kWsaEWOULDBLOCK;
    const size_t left = part.left;
    report_before();
    if (broken) {
      ReportError("TryToSend file piece " + std::to_string(left), true);
      PostToSelf(SelfPost::kAbort);  // the connection is broken
    }
    return false;
  }
  report_before();
  return true;
}

void TZorWinSocket::MaterializeFile() {
  if (!FilePending()) return;
  FilePart part = std::move(*file_part_);
  *file_part_ = FilePart();
  std::string bytes;
  if (!ReadFileBytes(part.file, part.offset, part.left, bytes)) {
    FileEnded();
    return;
  }
  Enqueue(bytes, &bytes);
  buffer_empty_ = false;
}

// The file holds fewer bytes than the piece promised the peer: the stream
// cannot be completed, so the connection ends.
void TZorWinSocket::FileEnded() {
  if (file_part_) *file_part_ = FilePart();
  can_write_ = false;
  Report("TryToSend: the file ended before its piece", true);
  PostToSelf(SelfPost::kAbort);
}

void TZorWinSocket::SetCork(bool on) {
  tcp_cork_ = on;
  if (!handle_.Valid()) return;
  int value = on ? 1 : 0;
  ::setsockopt(handle_.Get(), IPPROTO_TCP, TCP_CORK, &value, sizeof(value));
}

}  // namespace zor
