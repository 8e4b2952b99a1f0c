#include "zor/http/http_provider.h"

#include <charconv>

#include "zor/log/log_files.h"
#include "zor/platform/thread_spare.h"

namespace zor {

namespace {
// Heads beyond this give their storage back to the heap when the response is
// done.
constexpr size_t kKeptHeadCapacity = 512;

// Head storage kept per thread between responses, so that neither an idle
// connection holds a head nor a response allocates one; one whose text grew
// beyond kKeptHeadCapacity goes back to the heap.
using SpareHead = ThreadSpare<std::unique_ptr<std::string>, 1, struct SpareHeadTag>;

// An empty content buffer kept per thread for the next request with a body.
using SpareContent = ThreadSpare<std::unique_ptr<TZorHugeByteArray>, 1, struct SpareContentTag>;
}  // namespace

// Refuses a partial head given up for the budget of all heads, on the
// connection's own thread.
class EvictedHeadJob : public TZorJob {
 public:
  explicit EvictedHeadJob(std::shared_ptr<TZorSocketHttpServerProvider*> provider)
      : provider_(std::move(provider)) {}
  bool Run(TZorThread*) override {
    if (*provider_ != nullptr) (*provider_)->RefuseEvictedHead();
    return true;
  }
  void Kill() override { delete this; }

 private:
  std::shared_ptr<TZorSocketHttpServerProvider*> provider_;
};

TZorSocketHttpServerProvider::TZorSocketHttpServerProvider() = default;

TZorSocketHttpServerProvider::~TZorSocketHttpServerProvider() {
  // Jobs posted by other threads run on this thread after this, and find no
  // provider.
  if (wake_token_) *wake_token_ = nullptr;
  // The socket must be gone before the reader's host is: the base destructor
  // would otherwise close it and fire triggers into a half-destroyed object.
  MarkDestroying();
  try {
    SetClosed(true);
    SetSilent(true);
    if (socket_ != nullptr) TZorSocketServerProvider::InternalDisconnect();
  } catch (const std::exception& e) {
    if (LogExceptions) LogException("TZorSocketHttpServerProvider.Destroy", e, "ERROR");
  }
}

// ---------------------------------------------------------------------------
// Receive side

void TZorSocketHttpServerProvider::TriggerDataReceived() {
  if (Records == nullptr) return;
  reader_.DataReceived();
}

void TZorSocketHttpServerProvider::ReaderCountsPartialHead() {
  if (!wake_token_) wake_token_ = std::make_shared<TZorSocketHttpServerProvider*>(this);
}

void TZorSocketHttpServerProvider::ReaderWakeEvicted() {
  // Any thread: the job holds the token, and the provider is looked at only
  // where it runs, on this connection's thread (or at once without one).
  PostJob(new EvictedHeadJob(wake_token_), false);
}

void TZorSocketHttpServerProvider::RefuseEvictedHead() {
  if (Records == nullptr || Closed()) return;
  auto busy = Busy();
  reader_.Evicted();
}

bool TZorSocketHttpServerProvider::ReaderKeepsUnreadBody(bool& drop_rest) {
  if (!Request().Accepted || Response().HeaderSent) {
    drop_rest = true;
    return false;
  }
  const TZorDataProvider* p = Records->ActiveProvider();
  return p != nullptr && p->ReadsBody;
}

void TZorSocketHttpServerProvider::ReaderDropContent() {
  if (content_buffer_) content_buffer_->Clear();
}

std::string TZorSocketHttpServerProvider::ReadEx() {
  if (!content_buffer_ || content_buffer_->Size() == 0) return {};
  std::string bytes = content_buffer_->Get();
  content_buffer_->Clear();
  return bytes;
}

std::string TZorSocketHttpServerProvider::Read() { return ReadEx(); }

void TZorSocketHttpServerProvider::ResetRequest() {
  reader_.ClearHeadState();
  ReaderResetRecords();
}

void TZorSocketHttpServerProvider::TriggerInvalidRequest() { FireInvalidRequestTarget(); }

void TZorSocketHttpServerProvider::TriggerConnect() {
  TZorConnectionProvider::TriggerConnect();
  NeedMoreData();
}

void TZorSocketHttpServerProvider::TriggerDisconnect() {
  TZorConnectionProvider::TriggerDisconnect();
  reader_.ResetConnection();
  if (content_buffer_) content_buffer_->Clear();
  len_to_write_ = 0;
  len_to_send_ = 0;
  header_written_ = false;
  drops_body_ = false;
  open_body_ = false;
  interim_out_ = 0;
  ReleaseHead();
  if (Records != nullptr) ResetRequest();
  ReleaseIdle();
}

void TZorSocketHttpServerProvider::ReleaseIdle() {
  reader_.ReleaseInput();
  if (content_buffer_ && content_buffer_->Size() == 0) {
    SpareContent::Give(content_buffer_);
  }
}

void TZorSocketHttpServerProvider::ReaderRawRead(std::string& input) {
  TZorSocketServerProvider::ReadAppend(input);
}

void TZorSocketHttpServerProvider::ReaderInvalidRequest(const HttpRefusal& refusal) {
  // Set after any reset of the records for this request; the connection
  // closes after the refusal, and its records are cleared with it, so the
  // status never reaches a following request.
  Response().StatusCode = refusal.StatusCode;
  Response().StatusText.assign(refusal.StatusText);
  // The peer may have sent more behind the refused request: the close that
  // follows lingers, so that it reads the answer instead of a reset.
  if (socket_ != nullptr) socket_->SetLingerOnClose(true);
  TriggerInvalidRequest();
}

void TZorSocketHttpServerProvider::ReaderResetRecords() {
  if (content_buffer_) content_buffer_->Clear();
  expect_ = Expectation::kNone;
  ReleaseHead();
  if (Records != nullptr) {
    Request().Clear();
    Response().Clear();
  }
}

void TZorSocketHttpServerProvider::ReaderAppendContent(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!content_buffer_) {
    SpareContent::Take(content_buffer_);
    if (!content_buffer_) content_buffer_ = std::make_unique<TZorHugeByteArray>();
  }
  content_buffer_->Add(bytes);
}

bool TZorSocketHttpServerProvider::RequestComplete() { return Request().Complete; }
bool TZorSocketHttpServerProvider::ResponseDone() { return Response().Done; }
void TZorSocketHttpServerProvider::SetRequestFileName(std::string_view v) {
  Request().FileName.assign(v);
}
void TZorSocketHttpServerProvider::SetRequestMethod(std::string_view v) { Request().SetMethod(v); }
void TZorSocketHttpServerProvider::SetRequestQuery(std::string_view v) {
  Request().Query().SetText(v);
}
void TZorSocketHttpServerProvider::ClearRequestQuery() {
  if (Request().HasQuery()) Request().Query().Clear();
}
void TZorSocketHttpServerProvider::SetRequestClose(bool v) { Request().Close = v; }
void TZorSocketHttpServerProvider::SetRequestHttp10() { Request().Http10 = true; }

void TZorSocketHttpServerProvider::SetRequestExpect(bool continue_expected) {
  // An HTTP/1.0 client knows no expectations: it sends its body unasked.
  if (Request().Http10) return;
  expect_ = continue_expected ? Expectation::kContinue : Expectation::kRefuse;
}

void TZorSocketHttpServerProvider::ReaderFireDataReceived() {
  // A request whose expectation cannot be met is answered here and never
  // offered to the providers; the rest of its body is dropped.
  if (expect_ == Expectation::kRefuse) RefuseExpectation();
  if (expect_ == Expectation::kRefused) return;
  TZorConnectionProvider::TriggerDataReceived();
  // No provider took the request: it is refused, and its client is not
  // asked for the body.
  if (expect_ == Expectation::kContinue && !Request().Accepted) expect_ = Expectation::kNone;
}

void TZorSocketHttpServerProvider::ReaderNeedMoreData() {
  // The head is complete and the reader waits for the body: a client that
  // asked whether to send it is answered now (after the first dispatch of a
  // body of known length, before any of a chunked one).
  if (expect_ != Expectation::kNone && reader_.HeadRead()) {
    if (expect_ == Expectation::kContinue)
      SendContinue();
    else if (expect_ == Expectation::kRefuse)
      RefuseExpectation();
  }
  NeedMoreData();
}

void TZorSocketHttpServerProvider::SendContinue() {
  expect_ = Expectation::kNone;  // at most once per request
  // Not when the body is on its way already, nor when the answer is decided:
  // a response under way, or the connection closing (a refused request).
  if (Request().ContentIn > 0 || !reader_.InputEmpty()) return;
  if (Response().HeaderSent || Records->Closing()) return;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  interim_out_ = static_cast<uint16_t>(interim_out_ + kContinue.size());
  WriteParts(kContinue, {}, nullptr, true, false);
}

void TZorSocketHttpServerProvider::RefuseExpectation() {
  expect_ = Expectation::kRefused;
  TZorServerResponse& response = Response();
  response.StatusCode = 417;
  response.StatusText = "Expectation Failed";
  response.SetContentLength(0);
  Request().Close = true;
  WriteHeader(true);
}
void TZorSocketHttpServerProvider::SetRequestStarted(bool v) { Request().Started = v; }
void TZorSocketHttpServerProvider::SetRequestActive(bool v) { Request().Active = v; }
void TZorSocketHttpServerProvider::SetRequestComplete(bool v) { Request().Complete = v; }
void TZorSocketHttpServerProvider::AddRequestContentIn(int64_t n) { Request().ContentIn += n; }
void TZorSocketHttpServerProvider::SetRequestHeader(std::string_view name, std::string_view value) {
  Request().AddWireField(name, value);
}
void TZorSocketHttpServerProvider::SetRequestFormDelimiter(std::string_view d) {
  Request().FormValues().SetDelimiter(d);
}
void TZorSocketHttpServerProvider::ApplyRequestFixup() {
  ApplyFixup(Records->FixupRequest(), Request());
}

bool OverrunsAnnounced(int64_t count, TZorServerResponse& response) {
  int64_t announced = 0;
  return response.FindContentLength(announced) && count > announced - response.ContentOut;
}

void AppendResponseHead(std::string& out, bool close, TZorServerResponse& response) {
  out.append(close ? "HTTP/1.0 " : "HTTP/1.1 ");
  char code[16];
  const auto [end, ec] = std::to_chars(code, code + sizeof(code), response.StatusCode);
  (void)ec;
  out.append(code, end).append(" ").append(response.StatusText).append("\r\n");
  response.AppendHeaderText(out);
  out.append("\r\n");
}

// ---------------------------------------------------------------------------
// Send side

void TZorSocketHttpServerProvider::ReleaseHead() {
  head_pending_ = false;
  if (head_ && head_->capacity() > kKeptHeadCapacity) head_.reset();
  SpareHead::Give(head_);
}

void TZorSocketHttpServerProvider::BuildHead() {
  const TZorServerRequest& request = Request();
  if (request.Close)
    Response().SetHeaderUpper("CONNECTION", "close");
  else if (request.Http10)
    // An HTTP/1.0 client closes unless told otherwise.
    Response().SetHeaderUpper("CONNECTION", "keep-alive");
  const std::string_view method = request.Method();
  drops_body_ = method.size() == 4 && method == "HEAD";
  SpareHead::Take(head_);
  if (!head_) head_ = std::make_unique<std::string>();
  AppendResponseHead(*head_, request.Close, Response());
}

void TZorSocketHttpServerProvider::SendHead(bool SendNow) {
  Response().HeaderSent = true;
  int64_t announced = 0;
  if (!Response().FindContentLength(announced)) {
    len_to_write_ = -1;
    len_to_send_ = -1;
  } else {
    len_to_write_ = announced;
    len_to_send_ = static_cast<int64_t>(Head().size()) + len_to_write_;
  }
  if (drops_body_) {
    // What GET would send is announced, and none of it follows.
    if (len_to_write_ > 0) Response().ContentOut = len_to_write_;
    len_to_write_ = 0;
    len_to_send_ = static_cast<int64_t>(Head().size());
  }
  Response().Sent = len_to_write_ == 0;
  if (Response().Sent) TriggerLastWrite();
  header_written_ = true;
  if (SendNow || len_to_write_ <= 0) {
    // With a body announced, the segment may wait for its first bytes.
    WriteParts(Head(), {}, nullptr, true, len_to_write_ > 0);
    return;
  }
  // A head whose body follows is held back, so that it leaves together with
  // the first body bytes.
  head_pending_ = !Head().empty();
}

void TZorSocketHttpServerProvider::WriteHeader(bool SendNow) {
  if (header_written_)
    throw Exception("Last header intercepted with new header, before data sent out.");
  BuildHead();
  SendHead(SendNow);
}

void TZorSocketHttpServerProvider::WriteHeader(const std::string& HeaderText, bool SendNow) {
  if (header_written_)
    throw Exception("Last header intercepted with new header, before data sent out.");
  if (HeaderText.empty()) {
    Request().Close = true;
    if (head_) head_->clear();
    open_body_ = true;
    SendHead(SendNow);
    return;
  }
  Response().SetHeaderText(HeaderText);
  BuildHead();
  SendHead(SendNow);
}

// Counts n body bytes against what the head announced and marks the response
// sent with its last byte. Answers whether more bytes of this response are
// announced: the socket may then let the segment wait for them, while the
// last bytes and a body of unknown length go out at once.
bool TZorSocketHttpServerProvider::CountBodyOut(int64_t n) {
  if (!header_written_)
    throw Exception("Trying to send Data without Header. Call WriteHeader before Write.");
  if (OverrunsAnnounced(n, len_to_write_))
    throw Exception("Trying to send more Data out than specified in Header.");
  if (len_to_write_ >= 0) len_to_write_ -= n;
  Response().Sent = len_to_write_ == 0;
  Response().ContentOut += n;
  if (Response().Sent) TriggerLastWrite();
  // Over a plug-in, the last bytes of a response the connection closes
  // after are followed at once by the close's own record (a close_notify):
  // held back, both leave in one segment, with the FIN.
  return len_to_write_ > 0 || (len_to_write_ == 0 && Request().Close && CryptPlugin != nullptr);
}

void TZorSocketHttpServerProvider::WriteBody(std::string_view data, std::string* owned,
                                             bool SendNow) {
  if (data.empty() || drops_body_) return;
  const bool more = CountBodyOut(static_cast<int64_t>(data.size()));
  if (head_pending_) {
    head_pending_ = false;
    if (SendNow) {
      WriteParts(Head(), data, owned, true, more);
      return;
    }
    WriteParts(Head(), {}, nullptr, false, more);
  }
  WriteParts({}, data, owned, SendNow, more);
}

void TZorSocketHttpServerProvider::WriteFile(const std::shared_ptr<const UniqueFd>& file,
                                             int64_t offset, size_t length) {
  if (length == 0 || drops_body_) return;
  const bool more = CountBodyOut(static_cast<int64_t>(length));
  std::string_view head;
  if (head_pending_) {
    head_pending_ = false;
    head = Head();
  }
  WriteFileParts(head, file, offset, length, more);
}

void TZorSocketHttpServerProvider::WriteEx(const std::string& bytes, bool SendNow) {
  WriteBody(bytes, nullptr, SendNow);
}

void TZorSocketHttpServerProvider::WriteEx(std::string&& bytes, bool SendNow) {
  WriteBody(bytes, &bytes, SendNow);
}

void TZorSocketHttpServerProvider::Write(const std::string& text, bool SendNow) {
  WriteBody(text, nullptr, SendNow);
}

void TZorSocketHttpServerProvider::TriggerDataOut() {
  bool ask_next = false;
  int64_t n = DataOutCount;
  if (interim_out_ > 0) {
    const int64_t interim = n < interim_out_ ? n : int64_t{interim_out_};
    interim_out_ = static_cast<uint16_t>(interim_out_ - interim);
    n -= interim;
  }
  if (len_to_send_ >= 0) {
    len_to_send_ = n > len_to_send_ ? 0 : len_to_send_ - n;
    ask_next = len_to_send_ == 0 && reader_.InputEmpty() && Records != nullptr && !Request().Close;
  }
  TZorConnectionProvider::TriggerDataOut();
  if (ask_next) NeedMoreData();
}

void TZorSocketHttpServerProvider::TriggerDataSent() {
  if (Records == nullptr) return;
  // Without records held nothing of a response is under way; the look must
  // not make them.
  const TZorServerResponse* response = Records->HeldResponse();
  if (response == nullptr || !response->HeaderSent) return;
  if (open_body_) {
    if (!EndOpenBody()) return;
  } else if (!Response().Done) {
    Response().Done = len_to_send_ == 0;
  }
  TZorConnectionProvider::TriggerDataSent();
  if (Records == nullptr || !Response().Done) return;
  // A response to a closing request is the last one of its connection: what
  // the peer sent behind it is not read.
  const bool last = Request().Close;
  // Answered before its body ended: the rest of the body is read and
  // dropped before the next request.
  if (!Request().Complete) reader_.SkipRestOfBody();
  Request().Started = false;
  Request().Active = false;
  Response().HeaderSent = false;
  header_written_ = false;
  drops_body_ = false;
  ResetRequest();
  if (reader_.InputWaiting() && !last)
    reader_.DataReceived();
  else
    ReleaseIdle();
}

bool TZorSocketHttpServerProvider::BodyUnwritten() {
  if (!open_body_ || Records == nullptr) return false;
  const TZorServerResponse* response = Records->HeldResponse();
  return response != nullptr && response->HeaderSent && response->ContentOut == 0;
}

// Everything written of a body after an empty head has gone out: the
// handlers have this data-sent event to write the next part. Answers whether
// they wrote nothing, so that the body is over and the response done.
bool TZorSocketHttpServerProvider::EndOpenBody() {
  const int64_t out = Response().ContentOut;
  TZorConnectionProvider::TriggerDataSent();
  if (Records == nullptr || !open_body_ || Records->HeldResponse() == nullptr) return false;
  if (Response().ContentOut != out) return false;  // its data-sent event follows
  open_body_ = false;
  Response().Sent = true;
  Response().Done = true;
  return true;
}

}  // namespace zor
