#include "zor/http/http_server.h"

#include <typeinfo>

#include "zor/conn/timeouts.h"
#include "zor/log/log_files.h"
#include "zor/platform/thread_spare.h"
#include "zor/sockets/event_socket.h"
#include "zor/sockets/syn_socket.h"

namespace zor {

namespace {
// The bytes of a response written before its length is known, collected in
// one text: taken for that response and given back when it is flushed or
// dropped, so that an idle connection holds none. Collected straight into
// the text the socket sends, a response costs no allocation and no copy of
// its own; a text grown beyond kKeptWriteCapacity goes back to the heap.
constexpr size_t kKeptWriteCapacity = 4096;
using SpareWriteBuffer = ThreadSpare<std::unique_ptr<std::string>, 1, struct SpareWriteBufferTag>;

void GiveWriteBuffer(std::unique_ptr<std::string>& buffer) {
  if (buffer != nullptr && buffer->capacity() > kKeptWriteCapacity) buffer.reset();
  SpareWriteBuffer::Give(buffer);
}

// The provider as the HTTP provider, or null. A provider of exactly that
// class, which is what this server makes, is told by its type alone: the
// general cast walks the class graph, and every piece of a file asks twice.
TZorSocketHttpServerProvider* AsHttpProvider(TZorConnectionProvider* p) {
  if (p != nullptr && typeid(*p) == typeid(TZorSocketHttpServerProvider))
    return static_cast<TZorSocketHttpServerProvider*>(p);
  return dynamic_cast<TZorSocketHttpServerProvider*>(p);
}
}  // namespace

TZorHttpServer::TZorHttpServer(TZorComponent* owner) : TZorDataServer(owner) {}

TZorHttpServer::~TZorHttpServer() {
  try {
    // While this class's ClearTriggers can still run.
    ReleaseProvider();
    if (crypt_plugin_ != nullptr) RemoveFreeNotification(crypt_plugin_);
    crypt_plugin_ = nullptr;
    write_buffer_.reset();
  } catch (const std::exception& e) {
    if (LogExceptions) LogException("TZorHttpServer.Destroy", e, "ERROR");
  }
}

TZorSocketHttpServerProvider* TZorHttpServer::HttpProvider(const char* operation) {
  auto* p = AsHttpProvider(provider_);
  if (p == nullptr)
    throw Exception(std::string("TZorHttpServer.") + operation +
                    ": Connection Provider not recognized.");
  return p;
}

bool TZorHttpServer::CanWrite() {
  return provider_ != nullptr && provider_->GetState() != TZorProviderState::Closed;
}

bool TZorHttpServer::BodyDropped() {
  const auto* p = AsHttpProvider(provider_);
  return p != nullptr && p->DropsBody();
}

// ---------------------------------------------------------------------------
// Settings

void TZorHttpServer::SetBlocking(bool value) {
  if (value != blocking_ && provider_ != nullptr) {
    if (Listening()) throw EZorConnection("Can not change Blocking when Server is listening.");
    ReleaseProvider();
  }
  blocking_ = value;
}

void TZorHttpServer::SetRequestTimeouts(int32_t head_s, int32_t keep_alive_s) {
  head_timeout_ = head_s > 0 ? head_s : 0;
  keep_alive_timeout_ = keep_alive_s > 0 ? keep_alive_s : 0;
  if (!RequestTimeoutsOn()) return;
  // The first head runs against the interval armed at the connect: its
  // bytes leave the countdown alone. Everything else only restarts the
  // countdown of the interval armed last; the events below arm the phases'
  // intervals.
  TZorTimeout& timeout = Timeout();
  timeout.AfterConnecting = head_timeout_;
  timeout.AfterConnect = head_timeout_;
  timeout.AfterDataIn = kTimeoutUnchanged;
  // Bytes going out are what keeps a response alive; the handlers' own
  // reads and writes and the end of a send add nothing to that, and each
  // restart costs a trip to the timer service.
  timeout.AfterDataOut = 0;
  timeout.AfterDataReceived = kTimeoutUnchanged;
  timeout.AfterDataSend = kTimeoutUnchanged;
  timeout.AfterDataSent = kTimeoutUnchanged;
}

void TZorHttpServer::SetCryptPlugin(TZorCryptPlugin* value) {
  if (value != crypt_plugin_ && provider_ != nullptr) {
    if (Listening()) throw EZorConnection("Can not change CryptPlugin when Server is listening.");
    ReleaseProvider();
  }
  if (value == crypt_plugin_) return;
  if (crypt_plugin_ != nullptr) RemoveFreeNotification(crypt_plugin_);
  crypt_plugin_ = value;
  if (crypt_plugin_ != nullptr) FreeNotification(crypt_plugin_);
}

void TZorHttpServer::Notification(TZorComponent* component, TOperation operation) {
  TZorDataServer::Notification(component, operation);
  if (operation != TOperation::kRemove || component != crypt_plugin_ || component == nullptr)
    return;
  try {
    SetCryptPlugin(nullptr);
  } catch (const std::exception& e) {
    // A plug-in going away while the server listens: it must be forgotten
    // all the same, or the next connection would use a freed object.
    if (LogExceptions) LogException("TZorHttpServer.Notification", e, "ERROR");
    crypt_plugin_ = nullptr;
    if (auto* p = AsHttpProvider(provider_)) p->CryptPlugin = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Provider handling

TZorConnectionProvider* TZorHttpServer::CreateProvider() {
  if (provider_ == nullptr) {
    auto* p = new TZorSocketHttpServerProvider();
    p->SocketClass = blocking_ ? &NewSocketOf<TZorSynSocket> : &NewSocketOf<TZorWinSocket>;
    provider_ = p;
    SetTriggers();
  }
  return provider_;
}

void TZorHttpServer::SetParams() {
  TZorDataServer::SetParams();
  if (provider_ == nullptr) return;
  TZorSocketHttpServerProvider* p = HttpProvider("SetParams");
  p->CryptPlugin = crypt_plugin_;
  p->Records = this;
  p->SetLimits(MaxRequestSize, MaxHeaderSize, MaxBodySize);
  // The listener's are made here, so that a change after Listen still
  // reaches its sockets; a copy's exist only when a handler set them.
  p->TimeoutsOfAPI = IsChild() ? TimeoutsOfAPIIfMade() : &TimeoutsOfAPI();
}

void TZorHttpServer::SetTriggers() {
  TZorDataServer::SetTriggers();
  if (provider_ == nullptr) return;
  static const TZorTriggerCodes codes = [] {
    TZorTriggerCodes c;
    FillServerCodes(c);
    c.OnInvalidRequest = [](void* o) {
      static_cast<TZorHttpServer*>(static_cast<TZorConnection*>(o))->TriggerInvalidRequest();
    };
    return c;
  }();
  HttpProvider("SetTriggers")->SetTargets(&codes, TriggerObject());
}

void TZorHttpServer::ClearTriggers() {
  TZorDataServer::ClearTriggers();
  if (provider_ == nullptr) return;
  // The base dropped every target; the provider must still be an HTTP one.
  HttpProvider("ClearTriggers");
}

void TZorHttpServer::SetRequest(TZorServerRequest* record) {
  TZorDataServer::SetRequest(record);
  // The provider reads Request() itself; it only has to be an HTTP one.
  if (provider_ != nullptr) HttpProvider("SetRequest");
}

void TZorHttpServer::SetResponse(TZorServerResponse* record) {
  TZorDataServer::SetResponse(record);
  if (provider_ != nullptr) HttpProvider("SetResponse");
}

void TZorHttpServer::CopyFrom(TZorServer& other) {
  TZorDataServer::CopyFrom(other);
  auto* http = dynamic_cast<TZorHttpServer*>(&other);
  if (http == nullptr) return;
  MaxRequestSize = http->MaxRequestSize;
  MaxHeaderSize = http->MaxHeaderSize;
  MaxBodySize = http->MaxBodySize;
  head_timeout_ = http->head_timeout_;
  keep_alive_timeout_ = http->keep_alive_timeout_;
  if (!SharesEvents(*http)) OnInvalidRequest() = http->OnInvalidRequest();
  // Taken as it is: the setter would drop the copy's new provider.
  crypt_plugin_ = http->crypt_plugin_;
}

// ---------------------------------------------------------------------------
// Triggers

void TZorHttpServer::TriggerDataReceived() {
  TZorDataServer::TriggerDataReceived();
  Flush();
  // An empty head and no body: the response is over with this event, and
  // the close it promised follows at once.
  auto* p = AsHttpProvider(provider_);
  if (p != nullptr && p->BodyUnwritten()) Disconnect();
}

void TZorHttpServer::TriggerDataOut() {
  TZorDataServer::TriggerDataOut();
  Flush();
}

void TZorHttpServer::TriggerDataSent() {
  if (TotalDataOut() > 0) RestartTimeout(&TZorTimeout::AfterDataSent);
  InEvent([this] {
    if (TotalDataOut() > 0) {
      FireDataSent();
      Flush();
      if (Response().Done && Request().Close) Disconnect();
    }
    if (!Closing()) {
      FireReadyToSend();
      Flush();
      if (TotalDataOut() > 0 && Response().Done && Request().Close) Disconnect();
    }
  });
}

void TZorHttpServer::FireDataIn() {
  TZorDataServer::FireDataIn();
  if (!RequestTimeoutsOn()) return;
  // Bytes of a head (the first one may have armed the head time-out) leave
  // the countdown alone from now on, until the head is complete.
  const TZorServerRequest& request = Request();
  TZorTimeout& timeout = Timeout();
  if ((!request.Active || request.Started) && timeout.AfterDataIn != kTimeoutUnchanged)
    timeout.AfterDataIn = kTimeoutUnchanged;
}

void TZorHttpServer::FireRequestAccepted() {
  TZorDataServer::FireRequestAccepted();
  // The head is in: body bytes restart the countdown, so a body is cut only
  // when it stops moving.
  if (RequestTimeoutsOn()) Timeout().AfterDataIn = 0;
}

void TZorHttpServer::FireRequestNotAccepted() {
  // A request nobody takes is answered by the handler like any other: its
  // body is under the same rule.
  if (RequestTimeoutsOn()) Timeout().AfterDataIn = 0;
  TZorDataServer::FireRequestNotAccepted();
}

void TZorHttpServer::FireResponseDone() {
  TZorDataServer::FireResponseDone();
  if (!RequestTimeoutsOn()) return;
  // Idle until the next request, which gets a new head time-out with its
  // first byte.
  TZorTimeout& timeout = Timeout();
  timeout.Restart(keep_alive_timeout_ > 0 ? keep_alive_timeout_ : -1);
  timeout.AfterDataIn = head_timeout_ > 0 ? head_timeout_ : -1;
}

void TZorHttpServer::TriggerInvalidRequest() {
  InEvent([this] {
    FireInvalidRequest();
    Flush();
    Disconnect();
  });
}

void TZorHttpServer::FireInvalidRequest() {
  if (OnInvalidRequest()) OnInvalidRequest().Get()(this);
}

// ---------------------------------------------------------------------------
// Writing

void TZorHttpServer::WriteHeader(bool SendNow) {
  if (!CanWrite()) return;
  if (Response().HeaderSent) throw Exception("Error! Sending multiple headers for one request.");
  RestartTimeout(&TZorTimeout::AfterDataSend);
  HttpProvider("WriteHeader")->WriteHeader(SendNow);
}

void TZorHttpServer::WriteHeader(const std::string& HeaderText, bool SendNow) {
  if (!CanWrite()) return;
  if (Response().HeaderSent) throw Exception("Error! Sending multiple headers for one request.");
  RestartTimeout(&TZorTimeout::AfterDataSend);
  HttpProvider("WriteHeader")->WriteHeader(HeaderText, SendNow);
}

void TZorHttpServer::WriteData(const std::string& data, bool as_text) {
  if (!CanWrite()) return;
  TZorServerResponse& response = Response();
  if (response.Sent) {
    // The head of a response to HEAD went out alone; its body, written as
    // for GET, is dropped without a word.
    if (BodyDropped()) return;
    throw Exception("Error! Answer allready sent for this request.");
  }
  auto check_length = [&] {
    if (OverrunsAnnounced(static_cast<int64_t>(data.size()), response))
      throw Exception("Error! Sending more data out than specified in header.");
  };
  auto hand_over = [&] {
    TZorSocketHttpServerProvider* p = HttpProvider(as_text ? "Write" : "WriteEx");
    if (as_text)
      p->Write(data, true);
    else
      p->WriteEx(data, true);
  };
  if (response.HeaderSent) {
    check_length();
    hand_over();
    return;
  }
  if (write_buffering_ || !response.HasValueUpper("CONTENT-LENGTH")) {
    write_buffering_ = true;
    if (write_buffer_ == nullptr) {
      SpareWriteBuffer::Take(write_buffer_);
      if (write_buffer_ == nullptr) write_buffer_ = std::make_unique<std::string>();
    }
    write_buffer_->append(data);
    return;
  }
  // A length set by the handler: head and data leave together. The check
  // is made on what the response said before its head went out: sending the
  // head may end the response, and its record goes back to the thread then.
  const bool too_long = OverrunsAnnounced(static_cast<int64_t>(data.size()), response);
  WriteHeader(data.empty());
  if (too_long) throw Exception("Error! Sending more data out than specified in header.");
  hand_over();
}

TZorSocketHttpServerProvider* TZorHttpServer::FileProvider() {
  if (!CanWrite() || write_buffering_ || !Response().HeaderSent) return nullptr;
  auto* p = AsHttpProvider(provider_);
  return p != nullptr && p->CanWriteFiles() ? p : nullptr;
}

bool TZorHttpServer::WritesFiles() { return FileProvider() != nullptr; }

bool TZorHttpServer::WritesFilesAtOnce() {
  TZorSocketHttpServerProvider* p = FileProvider();
  return p != nullptr && p->SendsFilesAtOnce();
}

void TZorHttpServer::WriteFile(const std::shared_ptr<const UniqueFd>& file, int64_t offset,
                               int64_t length) {
  if (!CanWrite() || length <= 0) return;
  if (Response().Sent && BodyDropped()) return;
  TZorSocketHttpServerProvider* p = FileProvider();
  if (p == nullptr) {
    // Refused as the write of the bytes would be, before they are read.
    TZorServerResponse& response = Response();
    if (response.HeaderSent) {
      if (response.Sent) throw Exception("Error! Answer allready sent for this request.");
      if (OverrunsAnnounced(length, response))
        throw Exception("Error! Sending more data out than specified in header.");
    }
    std::string bytes;
    if (!ReadFileBytes(file, offset, static_cast<size_t>(length), bytes)) {
      Disconnect();
      return;
    }
    WriteData(bytes, false);
    return;
  }
  if (Response().Sent) throw Exception("Error! Answer allready sent for this request.");
  // With the head out, the provider counts down what its Content-Length
  // leaves (-1 for none): the same check as a write of bytes makes, without
  // parsing the field again for every piece.
  if (OverrunsAnnounced(length, p->LenToWrite()))
    throw Exception("Error! Sending more data out than specified in header.");
  p->WriteFile(file, offset, static_cast<size_t>(length));
}

void TZorHttpServer::Write(const std::string& text) { WriteData(text, true); }

void TZorHttpServer::WriteEx(const std::string& bytes) { WriteData(bytes, false); }

int64_t TZorHttpServer::BufferedSize() const {
  return write_buffer_ != nullptr ? static_cast<int64_t>(write_buffer_->size()) : 0;
}

void TZorHttpServer::Flush() {
  if (!write_buffering_) return;
  write_buffering_ = false;
  if (!CanWrite()) {
    GiveWriteBuffer(write_buffer_);
    return;
  }
  RestartTimeout(&TZorTimeout::AfterDataSend);
  TZorServerResponse& response = Response();
  if (response.Sent) {
    GiveWriteBuffer(write_buffer_);
    throw Exception("Error! Answer allready sent for this request.");
  }
  TZorSocketHttpServerProvider* p = HttpProvider("Flush");
  if (!response.HeaderSent) {
    if (!response.HasValueUpper("CONTENT-LENGTH")) response.SetContentLength(BufferedSize());
    p->WriteHeader(false);
  }
  if (p->DropsBody()) {
    // A response to HEAD: the bytes were counted into its Content-Length.
    GiveWriteBuffer(write_buffer_);
    return;
  }
  // Taken off the connection first: writes nested in the send's reports
  // collect into storage of their own.
  std::unique_ptr<std::string> block = std::move(write_buffer_);
  // Taken over by the socket when the network did not take it whole.
  if (block != nullptr && !block->empty()) p->WriteEx(std::move(*block), true);
  GiveWriteBuffer(block);
}

}  // namespace zor
