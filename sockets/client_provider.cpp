// An accepted connection's side of the socket server provider (and a UDP
// listener's datagrams): the data handlers, reads and writes, and the close.
#include <utility>

#include "zor/sockets/server_provider_steps.h"
#include "zor/sockets/socket_server_provider.h"
#include "zor/sockets/socket_threads.h"

namespace zor {

using namespace server_provider;

void TZorSocketServerProvider::NeedMoreData() {
  need_read_ = true;
  if (socket_ != nullptr) socket_->NeedMoreData();
}

void TZorSocketServerProvider::ClientStateChanged(int code) {
  switch (StateOfCode(code)) {
    case SocketState::kConnected:
      crypt_pending_ = 0;
      plain_pending_ = 0;
      need_read_ = false;
      if (NoteConnectionAddresses()) TriggerConnecting();
      break;
    case SocketState::kClosed:
      SesClosed();
      break;
    case SocketState::kStartFailed:
    case SocketState::kConnectionLost:
      SetLost(true);
      InternalDisconnect();
      break;
    default:
      break;
  }
}

bool TZorSocketServerProvider::NoteConnectionAddresses() {
  const std::string local_addr = socket_->GetLocalAddr();
  if (local_addr == kNoAddr) {
    if (addresses_.View(TZorAddressTexts::kLocalAddr) != local_addr)
      addresses_.Set(TZorAddressTexts::kLocalAddr, local_addr);
    return false;
  }
  try {
    const std::string local_port = socket_->GetLocalPort();
    const std::string peer_addr = socket_->GetPeerAddr();
    const std::string peer_port = socket_->GetPeerPort();
    addresses_.SetAll(peer_addr, peer_port, local_addr, local_port);
  } catch (...) {
    // The local address is noted even when a later text fails.
    addresses_.Set(TZorAddressTexts::kLocalAddr, local_addr);
    throw;
  }
  return true;
}

// ---- Data handlers ----

void TZorSocketServerProvider::UdpDatagramArrived() {
  addresses_.Set(TZorAddressTexts::kPeerAddr, "");
  addresses_.Set(TZorAddressTexts::kPeerPort, "");
  std::string datagram;
  std::unique_ptr<std::string>& kept = Listener().datagram;
  if (socket_->ReceiveEx(datagram) < 0) {
    kept.reset();
    TriggerDataLost();
  } else {
    if (!kept) kept = std::make_unique<std::string>();
    *kept = std::move(datagram);
    const std::string peer_port = socket_->GetPeerPort();
    const std::string peer_addr = socket_->GetPeerAddr();
    addresses_.Set(TZorAddressTexts::kPeerPort, peer_port);
    addresses_.Set(TZorAddressTexts::kPeerAddr, peer_addr);
    TriggerDataReceived();
  }
  TriggerReadyToRelease();
}

void TZorSocketServerProvider::SocketDataReceived(TZorSocketBase* sender, int code) {
  (void)sender;
  (void)code;
  SocketReady(true);
}

void TZorSocketServerProvider::SocketDataSent(TZorSocketBase* sender, int code) {
  (void)sender;
  (void)code;
  SocketReady(false);
}

void TZorSocketServerProvider::SocketReady(bool received) {
  auto busy = Busy();
  if (!Usable()) return;
  if (IsUdpListening() && received) {
    UdpDatagramArrived();
    return;
  }
  if (!IsUdpListening()) {
    if (state_ == TZorProviderState::Connecting && !BecomeConnected()) return;
    if (state_ != TZorProviderState::Connected) return;
  }
  if (received) {
    TriggerDataReceived();
  } else {
    TriggerDataSent();
  }
  TriggerReadyToRelease();
}

void TZorSocketServerProvider::FireDataOut(int64_t count) {
  DataOutCount = count;
  TriggerDataOut();
  DataOutCount = 0;
}

void TZorSocketServerProvider::SocketDataOut(TZorSocketBase* sender, int64_t count) {
  (void)sender;
  auto busy = Busy();
  if (!Usable()) return;
  if (IsUdpListening()) {
    FireDataOut(count);
    TriggerReadyToRelease();
    return;
  }
  if (!is_client_ || state_ != TZorProviderState::Connected) return;
  if (CryptPlugin == nullptr) {
    FireDataOut(count);
  } else {
    // With a plug-in, the plain bytes are reported once every encrypted
    // byte handed over for them has gone out.
    const uint64_t n = count > 0 ? static_cast<uint64_t>(count) : 0;
    crypt_pending_ = n >= crypt_pending_ ? 0 : crypt_pending_ - n;
    if (crypt_pending_ == 0) FireDataOut(static_cast<int64_t>(std::exchange(plain_pending_, 0)));
  }
  TriggerReadyToRelease();
}

void TZorSocketServerProvider::SocketDataIn(TZorSocketBase* sender, int64_t count) {
  (void)sender;
  auto busy = Busy();
  if (!Usable()) return;
  const bool plain_client =
      is_client_ && state_ == TZorProviderState::Connected && CryptPlugin == nullptr;
  if (!IsUdpListening() && !plain_client) return;
  DataInCount = count;
  TriggerDataIn();
  TriggerReadyToRelease();
}

// ---- Writes ----

void TZorSocketServerProvider::SendRaw(std::string& bytes, bool more_follows) {
  // Counted before the hand-over: the socket may report the bytes as gone
  // out before SendParts returns.
  if (CryptPlugin != nullptr) crypt_pending_ += bytes.size();
  // Taken over, not copied, by a socket that must keep what the network
  // does not take at once.
  socket_->SendParts({}, bytes, &bytes, more_follows);
}

void TZorSocketServerProvider::WriteEx(const std::string& bytes, bool SendNow) {
  auto busy = Busy();
  if (!Usable()) return;
  if (CryptPlugin != nullptr) {
    PlugInDataToSend(bytes);
    return;
  }
  if (!SendNow) {
    socket_->BuffEx(bytes);
  } else if (!is_listener_ || UDP) {
    socket_->SendEx(bytes);
  }
}

void TZorSocketServerProvider::WriteEx(std::string&& bytes, bool SendNow) {
  WriteParts({}, bytes, &bytes, SendNow, false);
}

void TZorSocketServerProvider::WriteParts(std::string_view head, std::string_view body,
                                          std::string* owned_body, bool SendNow, bool MoreFollows) {
  auto busy = Busy();
  if (!Usable()) return;
  if (CryptPlugin != nullptr || UDP) {
    // With a plug-in, a head whose body follows (or bytes the caller means
    // to buffer) becomes a record of its own held back with MSG_MORE, so
    // that it leaves in one segment with the next: the peer is woken once.
    const bool more = CryptPlugin != nullptr && (MoreFollows || !SendNow);
    // A file's pieces after the first come without a head: encrypted (or
    // sent as one datagram) straight from the piece, not from a copy.
    if (head.empty() && owned_body != nullptr && body.data() == owned_body->data() &&
        body.size() == owned_body->size()) {
      if (CryptPlugin != nullptr)
        PlugInDataToSend(*owned_body, more);
      else
        TZorSocketServerProvider::WriteEx(*owned_body, SendNow);
      return;
    }
    std::string joined;
    joined.reserve(head.size() + body.size());
    joined.append(head).append(body);
    if (CryptPlugin != nullptr)
      PlugInDataToSend(joined, more);
    else
      TZorSocketServerProvider::WriteEx(joined, SendNow);
    return;
  }
  if (SendNow) {
    if (!is_listener_) socket_->SendParts(head, body, owned_body, MoreFollows);
    return;
  }
  if (!head.empty()) socket_->BuffEx(std::string(head));
  if (!body.empty()) socket_->BuffEx(owned_body != nullptr ? *owned_body : std::string(body));
}

bool TZorSocketServerProvider::CanWriteFiles() {
  return CryptPlugin == nullptr && !UDP && !is_listener_ && socket_ != nullptr &&
         socket_->CanSendFiles();
}

bool TZorSocketServerProvider::SendsFilesAtOnce() {
  return CanWriteFiles() && socket_->SendsAtOnce();
}

void TZorSocketServerProvider::WriteFileParts(std::string_view head,
                                              const std::shared_ptr<const UniqueFd>& file,
                                              int64_t offset, size_t length, bool MoreFollows) {
  auto busy = Busy();
  if (!Usable()) return;
  if (CanWriteFiles()) {
    socket_->SendFileParts(head, file, offset, length, MoreFollows);
    return;
  }
  std::string body;
  if (!ReadFileBytes(file, offset, length, body)) {
    // The peer was promised these bytes and cannot get them.
    DisconnectLost();
    return;
  }
  WriteParts(head, body, &body, true, MoreFollows);
}

void TZorSocketServerProvider::Write(const std::string& text, bool SendNow) {
  auto busy = Busy();
  if (!Usable()) return;
  if (CryptPlugin != nullptr) {
    // Not the virtual WriteEx: a derived provider's body writer must not
    // count the bytes a second time.
    TZorSocketServerProvider::WriteEx(text, SendNow);
    return;
  }
  if (!SendNow) {
    socket_->BuffStr(text);
  } else if (!is_listener_ || UDP) {
    socket_->SendStr(text);
  }
}

// ---- Reads ----

std::string TZorSocketServerProvider::ReadEx() {
  auto busy = Busy();
  if (!Usable()) {
    if (listener_part_) listener_part_->datagram.reset();
    return {};
  }
  if (UDP) {
    if (!listener_part_ || !listener_part_->datagram) return {};
    return std::exchange(*listener_part_->datagram, std::string());
  }
  if (CryptPlugin != nullptr) {
    std::string raw;
    socket_->ReceiveEx(raw);
    std::string plain;
    int r = kCryptCarryOn;
    if (!raw.empty() && !PlugInDataReceived(raw, plain, r)) return {};
    if ((r == kCryptMoreInput || need_read_) && socket_ != nullptr) socket_->NeedMoreData();
    return plain;
  }
  std::string bytes;
  if (socket_->ReceiveEx(bytes) > 0) need_read_ = false;
  return bytes;
}

void TZorSocketServerProvider::ReadAppend(std::string& out) {
  auto busy = Busy();
  if (!Usable() || UDP || CryptPlugin != nullptr) {
    out += TZorSocketServerProvider::ReadEx();
    return;
  }
  if (socket_->ReceiveAppend(out) > 0) need_read_ = false;
}

std::string TZorSocketServerProvider::Read() {
  auto busy = Busy();
  if (!Usable() || UDP || CryptPlugin != nullptr) return TZorSocketServerProvider::ReadEx();
  std::string text;
  if (socket_->ReceiveStr(text) > 0) need_read_ = false;
  return text;
}

// ---- Closing ----

bool TZorSocketServerProvider::DisconnectLost() {
  SetLost(true);
  InternalDisconnect();
  return true;
}

void TZorSocketServerProvider::CloseClient() {
  if (!is_client_ ||
      (state_ != TZorProviderState::Connecting && state_ != TZorProviderState::Connected))
    return;
  state_ = state_ == TZorProviderState::Connected ? TZorProviderState::Closing
                                                  : TZorProviderState::Closed;
  socket_->SetSilent(true);
  if (Closed()) {
    TZorSocketBase* s = std::exchange(socket_, nullptr);
    CloseAndRelease(s, "TZorSocketServerProvider.InternalDisconnect: MyCon.Close",
                    "TZorSocketServerProvider.InternalDisconnect: MyCon.Release");
    return;
  }
  if (CryptPlugin != nullptr) PlugInBeforeDisconnect();
  SesClosed();
}

void TZorSocketServerProvider::SesClosed() {
  auto busy = Busy();
  const bool parent_live = parent_ != nullptr && !parent_->Silent();
  if (!Silent() && (is_listener_ || parent_live)) TriggerDisconnecting();
  if (socket_ == nullptr || Closed()) return;
  SetClosed(true);
  if (parent_ != nullptr) parent_->RemoveClient(this);
  const bool was_active =
      state_ == TZorProviderState::Connected || state_ == TZorProviderState::Closing;
  if (was_active && parent_ != nullptr && !parent_->Silent()) {
    if (CryptPlugin != nullptr) PlugInAfterDisconnect();
    TriggerDisconnect();
  }
  if (parent_ != nullptr && !parent_->Silent()) {
    try {
      TriggerConnectionLost();
    } catch (const std::exception& e) {
      LogEvent("TZorSocketServerProvider OnSocketClosed.TriggerConnectionLost", e);
    }
  }
  state_ = TZorProviderState::Closed;
  if (TZorSocketBase* s = std::exchange(socket_, nullptr)) {
    s->SetSilent(true);
    CloseAndRelease(s, "TZorSocketServerProvider SesClosed MyCon.Close",
                    "TZorSocketServerProvider SesClosed MyCon.Release");
  }
  // A provider with a client thread is freed by that thread; one without
  // frees itself, also after a silent close (the listener going away), so
  // that its connection component goes with it.
  auto* thread = static_cast<TZorSocketClientThread*>(ClientThread());
  if (thread != nullptr) {
    if (!Silent()) PostMarker(thread, WSFree, false);
  } else {
    FreeSelf();
  }
}

}  // namespace zor
