// TZorSocketHttpServerProvider: the HTTP framing provider of one accepted
// connection. On top of the socket server provider it reads the connection's
// byte stream as a sequence of HTTP/1.x requests into the server's current
// request record (the receive side, see http/http_request_reader.h) and
// writes the response record's head and body back, counting the body against
// the announced Content-Length and deciding when the response is done (the
// send side). One request is served at a time per connection: bytes of a
// following request wait until the current response has completely gone out.
//
// Ownership: the request and response records and the fix-up settings belong
// to the server component (SetParams hands the component over); the provider
// owns its content buffer. Between requests, with nothing left to read, the
// records are cleared and stay with the component (datasrv/data_server.h).
// Threads: everything runs on the connection's own thread (its virtual
// thread when multithreaded, else the main thread); no lock.
//
// Request bodies: the decoded bytes go to the content buffer for the
// accepting provider's data-received event, and what it leaves unread there
// is dropped after the event unless its ReadsBody is set (then kept until
// its response head goes out, bounded by MaxBodySize). Once the response
// head is out, or no provider took the request, the rest of the body is read
// and dropped as it comes; when the response is done first, the rest is
// skipped before the next request is read.
//
// Errors: the writing calls raise Exception with the fixed texts
// "Last header intercepted with new header, before data sent out.",
// "Trying to send Data without Header. Call WriteHeader before Write." and
// "Trying to send more Data out than specified in Header."; nothing is
// written and no counter changes on the failing call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zor/containers/huge_buffers.h"
#include "zor/datasrv/data_server.h"
#include "zor/http/http_request_reader.h"
#include "zor/model/http_header.h"
#include "zor/model/url_fixup.h"
#include "zor/sockets/socket_server_provider.h"

namespace zor {

// The one check of every write path against the announced body: whether
// `count` more body bytes pass the `left` bytes the head still announces
// (negative: the head announced no length, nothing is too much).
inline bool OverrunsAnnounced(int64_t count, int64_t left) { return left >= 0 && count > left; }
// The same for a response whose head may not be out yet: its Content-Length
// field, when set, less the body bytes handed on so far.
bool OverrunsAnnounced(int64_t count, TZorServerResponse& response);

// Appends the head of `response` to `out`: the status line (version 1.0 for a
// response that closes its connection, else 1.1), its field lines and the
// empty line. The one builder of response heads.
void AppendResponseHead(std::string& out, bool close, TZorServerResponse& response);

class TZorSocketHttpServerProvider : public TZorSocketServerProvider, private HttpReaderHost {
 public:
  TZorSocketHttpServerProvider();
  ~TZorSocketHttpServerProvider() override;

  bool IsHttp() override { return true; }

  // ---- Receive side ----
  // The reader: parses what the socket received and fires the connection's
  // data-received trigger for each step of each request.
  void TriggerDataReceived() override;
  // Everything in the content buffer, which is emptied.
  std::string ReadEx() override;
  std::string Read() override;
  // Clears the content buffer, the head state and both records.
  void ResetRequest();
  // Calls the invalid-request target (OnInvalidRequest of the targets) when
  // one is set.
  virtual void TriggerInvalidRequest();
  // Fires the connect trigger, then asks for the first request.
  void TriggerConnect() override;
  // Fires the disconnect trigger, then returns to the initial state.
  void TriggerDisconnect() override;

  // ---- Send side ----
  // The head of a response to HEAD is the head GET would get, and goes out
  // alone: the body it announces counts as handed over with it (Sent, and
  // ContentOut at the announced length), so the response is done once the
  // head is out, and body bytes written for it are dropped.
  void WriteHeader(bool SendNow);
  // An empty text writes no head: the body alone is sent, its length
  // unannounced, and the connection closes after it. The body is over at the
  // first data-sent event in which the handlers write nothing more; the
  // data-sent steps then run once more, for the done response.
  void WriteHeader(const std::string& HeaderText, bool SendNow);
  void WriteEx(const std::string& bytes, bool SendNow) override;
  // As WriteEx; bytes the network does not take at once are taken over
  // instead of copied.
  void WriteEx(std::string&& bytes, bool SendNow);
  void Write(const std::string& text, bool SendNow) override;
  // As WriteEx (SendNow) of the length bytes of file from offset: counted,
  // checked and joined to a waiting head the same way, and handed to the
  // socket as the file itself where it can take it (WriteFileParts).
  void WriteFile(const std::shared_ptr<const UniqueFd>& file, int64_t offset, size_t length);
  void TriggerDataOut() override;
  void TriggerDataSent() override;

  // ---- Settings, handed over by the server component ----
  // The request limits (0 = none; a body bound applies to a body handed to
  // a provider), kept by the request reader alone.
  void SetLimits(uint32_t max_request_size, uint32_t max_header_size, uint64_t max_body_size) {
    reader_.SetLimits(max_request_size, max_header_size, max_body_size);
  }
  // The component whose Request and Response records are read and written;
  // none until SetParams.
  // Its FixupRequest settings are applied to each request.
  TZorDataServer* Records = nullptr;

  // ---- State, for tests and diagnostics ----
  const HttpRequestReader& Reader() const { return reader_; }
  int64_t LenToWrite() const { return len_to_write_; }
  int64_t LenToSend() const { return len_to_send_; }
  bool HeaderWritten() const { return header_written_; }
  // The head out is that of a response to HEAD: no body byte follows it.
  bool DropsBody() const { return drops_body_; }
  // A response with an empty head whose handlers have written no body byte:
  // nothing went out, so no data-sent event will come to end it. The server
  // component closes the connection when the event that wrote it is over.
  bool BodyUnwritten();

  // Own thread only: runs the reader's refusal of a partial head given up
  // for the budget of all heads (see ReaderWakeEvicted).
  void RefuseEvictedHead();

 private:
  bool CountBodyOut(int64_t n);
  void WriteBody(std::string_view data, std::string* owned, bool SendNow);
  void BuildHead();
  // Drops the head, handing its storage to the thread for the next response.
  void ReleaseHead();
  void SendHead(bool SendNow);
  bool EndOpenBody();
  void SendContinue();
  void RefuseExpectation();

  TZorServerRequest& Request() { return Records->Request(); }
  TZorServerResponse& Response() { return Records->Response(); }
  // The connection waits for its next request: buffers and records that
  // only a request in progress needs are given back.
  void ReleaseIdle();

  // HttpReaderHost
  void ReaderRawRead(std::string& input) override;
  bool ReaderHasCryptPlugin() override { return CryptPlugin != nullptr; }
  void ReaderNeedMoreData() override;
  void ReaderFireDataReceived() override;
  void ReaderInvalidRequest(const HttpRefusal& refusal) override;
  bool ReaderKeepsUnreadBody(bool& drop_rest) override;
  void ReaderDropContent() override;
  void ReaderCountsPartialHead() override;
  void ReaderWakeEvicted() override;
  void ReaderResetRecords() override;
  void ReaderAppendContent(std::string_view bytes) override;
  bool RequestComplete() override;
  bool ResponseDone() override;
  void SetRequestFileName(std::string_view file_name) override;
  void SetRequestMethod(std::string_view method) override;
  void SetRequestQuery(std::string_view query) override;
  void ClearRequestQuery() override;
  void SetRequestClose(bool close) override;
  void SetRequestHttp10() override;
  void SetRequestExpect(bool continue_expected) override;
  void SetRequestStarted(bool started) override;
  void SetRequestActive(bool active) override;
  void SetRequestComplete(bool complete) override;
  void AddRequestContentIn(int64_t count) override;
  void SetRequestHeader(std::string_view name, std::string_view value) override;
  void SetRequestFormDelimiter(std::string_view delimiter) override;
  void ApplyRequestFixup() override;

  // Names this provider to jobs posted from other threads; cleared when the
  // provider goes, on its own thread, where those jobs run. Made when a head
  // is first counted as partial (few connections ever have one), before
  // another thread can look at it.
  std::shared_ptr<TZorSocketHttpServerProvider*> wake_token_;
  // Decoded body bytes; made by the first, and given back (empty) while the
  // connection is idle.
  std::unique_ptr<TZorHugeByteArray> content_buffer_;
  HttpRequestReader reader_{*this};
  int64_t len_to_write_ = 0;
  int64_t len_to_send_ = 0;
  bool header_written_ = false;
  bool head_pending_ = false;  // the head below is held back for the first body bytes
  bool drops_body_ = false;    // see DropsBody
  bool open_body_ = false;     // a body of unannounced length follows an empty head
  // What the current request's Expect field asks, and how far it was met.
  enum class Expectation : uint8_t { kNone, kContinue, kRefuse, kRefused };
  Expectation expect_ = Expectation::kNone;
  // Bytes of an interim "100 Continue" not yet reported out: they are no
  // part of the response whose bytes LenToSend counts. One interim line per
  // request at most, so a small count (it fills the flags' word).
  uint16_t interim_out_ = 0;
  // The head of the current response, built in place in storage taken from
  // the thread and given back when the response is done (an idle connection
  // holds none).
  std::unique_ptr<std::string> head_;
  std::string_view Head() const { return head_ ? std::string_view(*head_) : std::string_view(); }
};

// Memory budget: one per connection.
static_assert(sizeof(TZorSocketHttpServerProvider) <= 416,
              "TZorSocketHttpServerProvider grew: every connection pays for it");

}  // namespace zor
