// Reading the event-driven socket: a stream is read in blocks until it has
// nothing more, at most kReadPassBytes per report; a closing socket drains
// what still arrives, for the owner's next read.
#include <errno.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <memory>
#include <string>

#include "zor/sockets/event_socket.h"
#include "zor/sockets/event_socket_internal.h"

namespace zor {
namespace {

// A drain step reads what waits, again while more arrives, but not without
// end: a peer that keeps sending cannot hold a closing socket forever.
constexpr int kMaxDrainRounds = 16;

// Bytes taken by one read call; a read that fills it reads again.
constexpr size_t kReadBlock = 8192;
// Bytes one data-received report takes at most; what is left is reported
// again behind the events already queued. A socket whose peer has sent
// megabytes then neither holds a worker (or the message thread) for long nor
// grows its owner's input by more than this before the owner has looked at it
// (a partial head is counted against the budget of all heads after each read).
constexpr size_t kReadPassBytes = 32 * kReadBlock;

}  // namespace

int TZorWinSocket::GetRcvdCount() {
  int count = 0;
  if (::ioctl(handle_.Get(), FIONREAD, &count) != 0) {
    last_error_ = WSAGetLastError();
    if (last_error_ == kWsaEWOULDBLOCK || last_error_ == 0) return 0;
    if (LogSocketErrors) ReportError("GetRcvdCount", true);
    return -1;
  }
  return count;
}

ssize_t TZorWinSocket::Receive(char* buf, size_t n) {
  ssize_t r;
  if (UseUDP()) {
    if (!sender_) sender_ = std::make_unique<Sender>();
    socklen_t len = sizeof(sender_->addr);
    r = ::recvfrom(handle_.Get(), buf, n, 0, &sender_->addr.sa, &len);
    int err = errno;
    sender_->len = r >= 0 ? len : 0;
    errno = err;
  } else {
    r = sys::Recv(handle_.Get(), buf, n, 0);
  }
  if (r > 0 && !closing_) {
    int err = errno;
    DoDataIn(r);
    errno = err;
  }
  return r;
}

int TZorWinSocket::ReceiveStream(std::string& out, const char* label) {
  // One buffer per thread: a socket is read on one thread at a time, and
  // the bytes are copied out before anything else runs.
  thread_local std::unique_ptr<char[]> block(new char[kReadBlock]);
  int total = 0;
  for (;;) {
    if (static_cast<size_t>(total) >= kReadPassBytes) {
      // More may wait: read again at the next report, which comes now.
      read_again_ = true;
      return total;
    }
    const ssize_t r = Receive(block.get(), kReadBlock);
    if (r > 0) {
      out.append(block.get(), static_cast<size_t>(r));
      total += static_cast<int>(r);
      // A read that did not fill the block took everything there was.
      if (static_cast<size_t>(r) < kReadBlock) return total;
      continue;
    }
    if (r == 0) return total;  // the peer ended its sending; the close report follows
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK || total > 0) return total;
    errno = err;
    ReportSocketError(std::string(label) + ": Receive() returned " + std::to_string(r) +
                          " instead of " + std::to_string(kReadBlock) + " bytes",
                      true);
    // The connection is broken: it ends now rather than wait for a close
    // report that need not come.
    PostToSelf(SelfPost::kAbort);
    return static_cast<int>(r);
  }
}

int TZorWinSocket::ReceiveInto(std::string& out, const char* label, bool append) {
  if (!append) out.clear();
  if (data_waiting_) {
    data_waiting_ = false;
    return UseUDP() ? ReceiveDatagram(out, label) : ReceiveWaiting(out, label);
  }
  if (rcvd_after_close_ && !rcvd_after_close_->empty()) {
    const int n = static_cast<int>(rcvd_after_close_->size());
    if (out.empty())
      out.swap(*rcvd_after_close_);
    else
      out += *rcvd_after_close_;
    rcvd_after_close_.reset();
    return n;
  }
  return 0;
}

int TZorWinSocket::ReceiveWaiting(std::string& out, const char* label) {
  const int r = ReceiveStream(out, label);
  if (read_again_) {
    read_again_ = false;
    data_waiting_ = true;
    PostToSelf(SelfPost::kReadAgain);
    return r;
  }
  readiness_.ReadDone();
  return r;
}

int TZorWinSocket::ReceiveEx(std::string& bytes) { return ReceiveInto(bytes, "ReceiveEx", false); }
int TZorWinSocket::ReceiveStr(std::string& text) { return ReceiveInto(text, "ReceiveStr", false); }
int TZorWinSocket::ReceiveAppend(std::string& out) { return ReceiveInto(out, "ReceiveEx", true); }

// ---- Draining while closing -------------------------------------------------------------

void TZorWinSocket::Drain() {
  for (int round = 0; round < kMaxDrainRounds; ++round) {
    int n = GetRcvdCount();
    if (n <= 0) return;
    if (!rcvd_after_close_) rcvd_after_close_ = std::make_unique<std::string>();
    std::string& kept = *rcvd_after_close_;
    size_t old = kept.size();
    kept.resize(old + static_cast<size_t>(n));
    ssize_t r = Receive(kept.data() + old, static_cast<size_t>(n));
    // Keep what did come; only the part that did not is given back.
    kept.resize(old + static_cast<size_t>(r > 0 ? r : 0));
    if (r < n) return;
  }
}

}  // namespace zor
