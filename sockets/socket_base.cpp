#include "zor/sockets/socket_base.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "zor/log/log_files.h"

namespace zor {
namespace {

// Live sockets by id, so that a queued job can tell that its socket is gone.
// An id names a slot of the table (low 32 bits) and the slot's generation
// (high 32 bits, never 0), counted up each time the slot is given to a
// socket: a slot is reused once its socket is gone, and the ids it had
// before no longer match. A slot is 16 bytes and no socket allocates one of
// its own (a hash node and bucket took some 40 bytes per socket).
struct SocketIds {
  static constexpr uint32_t kNoSlot = ~uint32_t{0};
  struct Slot {
    TZorSocketBase* socket = nullptr;
    uint32_t generation = 0;
    uint32_t next_free = kNoSlot;  // while free: the next free slot
  };
  std::mutex mutex;  // guards slots, free_head
  std::vector<Slot> slots;
  uint32_t free_head = kNoSlot;

  uint64_t Add(TZorSocketBase* socket) {
    uint32_t index = free_head;
    if (index != kNoSlot) {
      free_head = slots[index].next_free;
    } else {
      if (slots.size() == slots.capacity())
        slots.reserve(slots.size() + slots.size() / 4 + 64);  // a quarter spare, not double
      index = static_cast<uint32_t>(slots.size());
      slots.emplace_back();
    }
    Slot& slot = slots[index];
    if (++slot.generation == 0) slot.generation = 1;
    slot.socket = socket;
    slot.next_free = kNoSlot;
    return (uint64_t{slot.generation} << 32) | index;
  }
  void Remove(uint64_t id) {
    const auto index = static_cast<uint32_t>(id);
    if (index >= slots.size() || slots[index].generation != id >> 32) return;
    slots[index].socket = nullptr;
    slots[index].next_free = free_head;
    free_head = index;
  }
  TZorSocketBase* Find(uint64_t id) const {
    const auto index = static_cast<uint32_t>(id);
    if (index >= slots.size() || slots[index].generation != id >> 32) return nullptr;
    return slots[index].socket;
  }
};

SocketIds& Ids() {
  static SocketIds* ids = new SocketIds;  // lives to the process end: sockets may outlive statics
  return *ids;
}

// The 21 shared messages: read-only after construction, so they may sit in
// many queues at once; they live as long as the process.
std::array<TZorSockMessage, kLastSharedSockMessage + 1>& SharedMessages() {
  static auto* messages = new std::array<TZorSockMessage, kLastSharedSockMessage + 1>{
      TZorSockMessage(0),  TZorSockMessage(1),  TZorSockMessage(2),  TZorSockMessage(3),
      TZorSockMessage(4),  TZorSockMessage(5),  TZorSockMessage(6),  TZorSockMessage(7),
      TZorSockMessage(8),  TZorSockMessage(9),  TZorSockMessage(10), TZorSockMessage(11),
      TZorSockMessage(12), TZorSockMessage(13), TZorSockMessage(14), TZorSockMessage(15),
      TZorSockMessage(16), TZorSockMessage(17), TZorSockMessage(18), TZorSockMessage(19),
      TZorSockMessage(20)};
  return *messages;
}

// Made before main, so that the first post from any thread finds them built.
[[maybe_unused]] const bool kMessagesReady = (SharedMessages(), true);

}  // namespace

TZorSocketBase::TZorSocketBase() {
  SocketIds& ids = Ids();
  std::lock_guard<std::mutex> lock(ids.mutex);
  id_ = ids.Add(this);
}

TZorSocketBase::~TZorSocketBase() {
  SocketIds& ids = Ids();
  std::lock_guard<std::mutex> lock(ids.mutex);
  ids.Remove(id_);
}

int TZorSocketBase::SendParts(std::string_view head, std::string_view body, std::string* owned_body,
                              bool more_follows) {
  (void)more_follows;
  if (head.empty() && owned_body != nullptr) return SendEx(std::move(*owned_body));
  std::string joined;
  joined.reserve(head.size() + body.size());
  joined.append(head).append(body);
  return SendEx(std::move(joined));
}

bool ReadFileBytes(const std::shared_ptr<const UniqueFd>& file, int64_t offset, size_t length,
                   std::string& out) {
  if (!file || !file->Valid() || offset < 0) return false;
  const size_t old = out.size();
  out.resize(old + length);
  size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(file->Get(), out.data() + old + done, length - done,
                                static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  if (done == length) return true;
  out.resize(old);
  return false;
}

int TZorSocketBase::SendFileParts(std::string_view head,
                                  const std::shared_ptr<const UniqueFd>& file, int64_t offset,
                                  size_t length, bool more_follows) {
  std::string body;
  if (!ReadFileBytes(file, offset, length, body)) return -1;
  return SendParts(head, body, &body, more_follows);
}

int TZorSocketBase::ReceiveAppend(std::string& out) {
  std::string bytes;
  const int n = ReceiveEx(bytes);
  out += bytes;
  return n;
}

TZorSocketBase* TZorSocketBase::SocketById(uint64_t id) {
  SocketIds& ids = Ids();
  std::lock_guard<std::mutex> lock(ids.mutex);
  return ids.Find(id);
}

template <class Event, class Code, class... Args>
bool TZorSocketBase::Raise(const Event& event, uint16_t bit, Code code, Args&&... args) {
  if (Silent()) return true;
  if (event) {
    event(this, std::forward<Args>(args)...);
    return true;
  }
  if ((routed_ & bit) == 0) return false;
  (codes_->*code)(owner_, this, std::forward<Args>(args)...);
  return true;
}

void TZorSocketBase::RouteEvents(const TZorSocketEventCodes* codes, void* owner, uint16_t events) {
  if (codes != codes_ || owner != owner_) routed_ = 0;
  codes_ = codes;
  owner_ = owner;
  if (codes == nullptr) events = 0;
  // Only the events the table offers are routed; the rest stay unassigned.
  const std::pair<uint16_t, bool> offered[] = {
      {kSockEvChangeState, codes && codes->ChangeState},
      {kSockEvSessionAvailable, codes && codes->SessionAvailable},
      {kSockEvDataReceived, codes && codes->DataReceived},
      {kSockEvDataSent, codes && codes->DataSent},
      {kSockEvLookupDone, codes && codes->LookupDone},
      {kSockEvDataOut, codes && codes->DataOut},
      {kSockEvDataIn, codes && codes->DataIn},
      {kSockEvBgException, codes && codes->BgException}};
  for (const auto& [bit, has] : offered)
    if (!has) events &= static_cast<uint16_t>(~bit);
  routed_ |= events;
  if (events & kSockEvChangeState) OnChangeState() = nullptr;
  if (events & kSockEvSessionAvailable) OnSessionAvailable() = nullptr;
  if (events & kSockEvDataReceived) OnDataReceived() = nullptr;
  if (events & kSockEvDataSent) OnDataSent() = nullptr;
  if (events & kSockEvLookupDone) OnLookupDone() = nullptr;
  if (events & kSockEvDataOut) OnDataOut() = nullptr;
  if (events & kSockEvDataIn) OnDataIn() = nullptr;
  if (events & kSockEvBgException) OnBgException() = nullptr;
}

bool TZorSocketBase::DoChangeState(SocketState state) {
  return Raise(OnChangeState().Get(), kSockEvChangeState, &TZorSocketEventCodes::ChangeState,
               StateCode(state));
}
bool TZorSocketBase::DoSessionAvailable(int code) {
  return Raise(OnSessionAvailable().Get(), kSockEvSessionAvailable,
               &TZorSocketEventCodes::SessionAvailable, code);
}
bool TZorSocketBase::DoDataReceived(int code) {
  return Raise(OnDataReceived().Get(), kSockEvDataReceived, &TZorSocketEventCodes::DataReceived,
               code);
}
bool TZorSocketBase::DoDataSent(int code) {
  return Raise(OnDataSent().Get(), kSockEvDataSent, &TZorSocketEventCodes::DataSent, code);
}
bool TZorSocketBase::DoLookupDone(int code) {
  return Raise(OnLookupDone().Get(), kSockEvLookupDone, &TZorSocketEventCodes::LookupDone, code);
}
bool TZorSocketBase::DoDataOut(int64_t count) {
  return Raise(OnDataOut().Get(), kSockEvDataOut, &TZorSocketEventCodes::DataOut, count);
}
bool TZorSocketBase::DoDataIn(int64_t count) {
  return Raise(OnDataIn().Get(), kSockEvDataIn, &TZorSocketEventCodes::DataIn, count);
}
bool TZorSocketBase::DoBgException(const std::exception& e, bool& handled) {
  return Raise(OnBgException().Get(), kSockEvBgException, &TZorSocketEventCodes::BgException, e,
               handled);
}

void TZorSocketBase::Post(uint16_t code, int data) {
  TZorThread* thread = Thread();
  if (data == 0 && code <= kLastSharedSockMessage) {
    TZorThread::PostJob(thread, SockMessage(code));
    return;
  }
  auto* job = new TZorSocketMesDataJob(this, code, data);
  // A refused job (its virtual thread is gone) is not used further.
  try {
    if (!TZorThread::PostJob(thread, job)) delete job;
  } catch (...) {
    delete job;  // the pool could start no worker; the job was not queued
    throw;
  }
}

bool TZorSocketBase::PostSockMessageAnswer(uint16_t code, int data) {
  if (Silent()) return true;
  if (Thread() == nullptr) return false;
  Post(code, data);
  return true;
}

void TZorSocketBase::PostSockMessage(uint16_t code, int data) {
  if (Silent()) return;
  if (Thread() == nullptr) {
    DoMessage(code, data);
    return;
  }
  Post(code, data);
}

TZorSockMessage* SockMessage(uint16_t code) {
  if (code > kLastSharedSockMessage) return nullptr;
  return &SharedMessages()[code];
}

// ---- Jobs ------------------------------------------------------------------------

TZorSocketMessageJob::TZorSocketMessageJob(TZorSocketBase* socket, uint16_t code)
    : socket_id_(socket ? socket->SocketId() : 0), code_(code) {}

TZorSocketBase* TZorSocketMessageJob::Socket() const {
  return socket_id_ ? TZorSocketBase::SocketById(socket_id_) : nullptr;
}

bool TZorSocketMessageJob::Run(TZorThread*) {
  if (TZorSocketBase* s = Socket()) s->DoMessage(code_, 0);
  return false;
}

void TZorSocketMessageJob::Kill() { socket_id_ = 0; }

TZorSocketMesDataJob::TZorSocketMesDataJob(TZorSocketBase* socket, uint16_t code, int data)
    : TZorSocketMessageJob(socket, code), data_(data) {}

bool TZorSocketMesDataJob::Run(TZorThread*) {
  TZorSocketBase* s = Socket();
  socket_id_ = 0;
  if (s) s->DoMessage(code_, data_);
  return true;
}

void TZorSocketMesDataJob::Kill() {
  socket_id_ = 0;
  delete this;
}

}  // namespace zor
