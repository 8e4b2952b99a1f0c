// The request framing of an HTTP connection: request line, header fields,
// fixed-length and chunked bodies, pipelined requests held back until the
// current response is out. Internal to the http folder.
//
// The reader works in place over its input buffer: bytes are consumed from
// the front by moving an index, CR LF and CR LF CR LF are searched directly in
// the bytes (a failed search resumes where it stopped), and only the request
// line and the head are ever turned into text. It keeps enough state to resume
// at any byte boundary.
//
// One reader per connection, used only on the connection's own (virtual)
// thread; it holds no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace zor {

// The status a refused request is answered with. The reader names it when it
// declares a request invalid; the provider puts it into the response record
// before the invalid-request trigger fires, so that a handler of
// OnInvalidRequest can answer with it.
struct HttpRefusal {
  int32_t StatusCode;
  std::string_view StatusText;
};
inline constexpr HttpRefusal kRefuseBadRequest{400, "Bad Request"};
inline constexpr HttpRefusal kRefuseContentTooLarge{413, "Content Too Large"};
inline constexpr HttpRefusal kRefuseUriTooLong{414, "URI Too Long"};
inline constexpr HttpRefusal kRefuseHeaderFieldsTooLarge{431, "Request Header Fields Too Large"};
inline constexpr HttpRefusal kRefuseNotImplemented{501, "Not Implemented"};

// A request line, and the header lines of a head, longer than this are
// refused whatever the limits say (414 and 431): far above any real head, it
// keeps one connection from growing without bound when no limit is set.
inline constexpr uint32_t kHeadCeiling = 2u << 20;
// Bytes of storage the partial heads of all connections may hold together
// (a long head grows by a quarter, not by doubling); past it, the
// connections with the largest partial heads are refused (431) and closed,
// largest first, until the others hold at most seven eighths of it. Process-wide
// setting, any thread.
inline std::atomic<uint64_t> PartialHeadBudget{256ull << 20};
// Bytes of storage the partial heads of all connections hold now. Any thread.
uint64_t PartialHeadBytes();
// Connections whose partial heads are counted now. Any thread.
size_t PartialHeadCount();
// Forgets every counted partial head (tests, between cases; no connection
// may be reading meanwhile).
void ResetPartialHeads();

// What the reader needs from the provider it reads for: the socket's raw
// input, the connection's triggers and the current request record. The names
// follow the record operations they stand for.
class HttpReaderHost {
 public:
  virtual ~HttpReaderHost() = default;

  // Appends the bytes the socket received since the last raw read (possibly
  // none) to `input`.
  virtual void ReaderRawRead(std::string& input) = 0;
  virtual bool ReaderHasCryptPlugin() = 0;
  // Asks the socket layer to report the next arrival of bytes.
  virtual void ReaderNeedMoreData() = 0;
  // The connection's data-received trigger.
  virtual void ReaderFireDataReceived() = 0;
  // Sets the response record's status to the refusal's, then fires the
  // invalid-request trigger (the server component closes the connection).
  virtual void ReaderInvalidRequest(const HttpRefusal& refusal) = 0;
  // After a data-received trigger of a request with a body: whether the
  // body bytes the accepting provider left in the content buffer are kept
  // for it (true), or dropped (false). With `drop_rest` set, no further body
  // byte of the request is handed to the provider: it is read and dropped.
  virtual bool ReaderKeepsUnreadBody(bool& drop_rest) = 0;
  // Empties the content buffer, giving its storage back.
  virtual void ReaderDropContent() = 0;
  // Own thread: this connection's head is about to be counted as partial,
  // so that ReaderWakeEvicted may come from another thread from now on.
  virtual void ReaderCountsPartialHead() = 0;
  // Any thread, under the partial-head lock: this connection's partial head
  // was given up to keep all heads within PartialHeadBudget; the host has
  // its own thread run Evicted() soon.
  virtual void ReaderWakeEvicted() = 0;
  // Clears the content buffer, the request and the response record. The
  // reader resets its own head state itself.
  virtual void ReaderResetRecords() = 0;
  // Appends decoded body bytes to the content buffer.
  virtual void ReaderAppendContent(std::string_view bytes) = 0;

  virtual bool RequestComplete() = 0;
  virtual bool ResponseDone() = 0;
  virtual void SetRequestFileName(std::string_view file_name) = 0;
  virtual void SetRequestMethod(std::string_view method) = 0;
  virtual void SetRequestQuery(std::string_view query) = 0;
  virtual void ClearRequestQuery() = 0;
  virtual void SetRequestClose(bool close) = 0;
  // The request line said HTTP/1.0.
  virtual void SetRequestHttp10() {}
  // The head carries an Expect field: 100-continue (true, compared without
  // regard to case) or another expectation (false).
  virtual void SetRequestExpect(bool continue_expected) { (void)continue_expected; }
  virtual void SetRequestStarted(bool started) = 0;
  virtual void SetRequestActive(bool active) = 0;
  virtual void SetRequestComplete(bool complete) = 0;
  virtual void AddRequestContentIn(int64_t count) = 0;
  virtual void SetRequestHeader(std::string_view name, std::string_view value) = 0;
  virtual void SetRequestFormDelimiter(std::string_view delimiter) = 0;
  virtual void ApplyRequestFixup() = 0;
};

// The value of a chunk-size line without its CR LF: hexadecimal digits only,
// optionally followed by blanks and by extensions after ";", which are
// skipped (a control byte other than a tab in them is refused). -1 for a line
// without a digit, any other byte, or a size past 63 bits.
int64_t ChunkSizeValue(std::string_view line);

class HttpRequestReader {
 public:
  explicit HttpRequestReader(HttpReaderHost& host) : host_(host) {}
  HttpRequestReader(const HttpRequestReader&) = delete;
  HttpRequestReader& operator=(const HttpRequestReader&) = delete;

  // 0 = no limit. A request line of up to MaxRequestSize bytes (without its
  // CR LF) is accepted; header lines taking up to MaxHeaderSize - 1 bytes
  // before the terminating CR LF CR LF are accepted.
  // Either limit is held to kHeadCeiling. max_body_size bounds the decoded
  // body handed to a provider (0 = no limit): past it the request is
  // refused with 413.
  void SetLimits(uint32_t max_request_size, uint32_t max_header_size, uint64_t max_body_size = 0) {
    max_request_size_ =
        max_request_size == 0 || max_request_size > kHeadCeiling ? kHeadCeiling : max_request_size;
    max_header_size_ =
        max_header_size == 0 || max_header_size > kHeadCeiling ? kHeadCeiling : max_header_size;
    max_body_size_ = max_body_size;
  }
  ~HttpRequestReader();

  // Takes what the socket received and reads as many requests as the buffer
  // holds, firing the data-received trigger for each step of each request,
  // up to the first complete request whose response has not gone out.
  // Exceptions of the triggers (and of a malformed Content-Length) leave it.
  void DataReceived();

  // Clears the head state of the current request (RequestLineRead, HeadRead,
  // LenToRead); the provider's ResetRequest calls it.
  void ClearHeadState() {
    if (skipping_body_) return;  // the body being skipped keeps its framing
    request_line_read_ = false;
    head_read_ = false;
    len_to_read_ = 0;
  }
  // With no unparsed byte left, gives the input storage to the thread for
  // the next read (of this or another connection): an idle connection holds
  // none.
  void ReleaseInput();
  // Back to the state of a new connection (the disconnect path).
  void ResetConnection();
  // The response is done while the body of its request is still arriving:
  // the rest of that body is read and dropped before the next request.
  void SkipRestOfBody();
  // On the own thread, after ReaderWakeEvicted: refuses the request whose
  // partial head was given up (431), unless it got past its head meanwhile.
  void Evicted();

  bool InputWaiting() const { return input_waiting_; }
  bool InputEmpty() const { return head_ == buf_.size(); }
  size_t InputSize() const { return buf_.size() - head_; }
  bool Chunked() const { return chunked_; }
  int ChunkState() const { return chunk_state_; }
  bool RequestLineRead() const { return request_line_read_; }
  bool HeadRead() const { return head_read_; }
  int64_t LenToRead() const { return len_to_read_; }
  // Set after an invalid request: the connection is being closed and no
  // further byte of it is parsed.
  bool Refusing() const { return refusing_; }
  // Body bytes of the current request are read and dropped as they come.
  bool DroppingBody() const { return dropping_body_ || skipping_body_; }
  // Storage of this connection's partial head counted in PartialHeadBytes.
  int64_t CountedHeadBytes() const { return counted_.load(std::memory_order_relaxed); }

 private:
  enum class HeadResult { kIncomplete, kComplete, kInvalid };

  std::string_view Input() const { return std::string_view(buf_).substr(head_); }
  void Pass();
  void DropEmptyInput();
  void Consume(size_t n);
  void TakeRawInput();
  HeadResult ParseHead();
  HeadResult ParseRequestLine();
  HeadResult ParseHeaderFields();
  HeadResult ReadHeaderFields(std::string_view lines);
  // Position of the CR LF CR LF ending the field lines, npos while it has
  // not come (the next search resumes near the end).
  size_t FindFieldsEnd(std::string_view in);
  bool OverHeaderLimit(std::string_view in, size_t fields_end) const;
  void ReadTrailer(bool do_trigger);
  // Moves the body bytes in the input on and tells the connection of them.
  void ProcessContent();
  void ProcessChunked(bool do_trigger);
  void ProcessFixed(bool do_trigger);
  void FireDataReceived();
  void AfterBodyEvent();
  void TakeBody(std::string_view bytes);
  bool BodyTooLarge(int64_t n);
  void BodyComplete();
  // Declares the request invalid, answered with the refusal's status.
  HeadResult Invalid(const HttpRefusal& refusal);
  // The partial head counting (see PartialHeadBudget).
  // Counts `bytes` of storage for this connection's partial head.
  bool CountPartialHead(size_t bytes);
  // Before a read into a long partial head: room for the read, charged first.
  bool GrowPartialHead();
  bool RefuseEvicted();
  // Refuses a head given up for the budget (431) and lets its input go.
  void RefusePartialHead();
  void UncountPartialHead();
  friend struct PartialHeads;

  HttpReaderHost& host_;
  uint32_t max_request_size_ = kHeadCeiling;
  uint32_t max_header_size_ = kHeadCeiling;
  uint64_t max_body_size_ = 0;
  // InputBuffer: the unparsed bytes are buf_[head_, size).
  std::string buf_;
  size_t head_ = 0;
  // Where a failed CR LF (CR LF CR LF) search resumes, relative to head_.
  size_t line_scan_ = 0;
  size_t head_scan_ = 0;
  int64_t len_to_read_ = 0;
  // Decoded body bytes of the current request so far.
  int64_t body_in_ = 0;
  // Partial head counting: the bytes counted, whether the connection is in
  // the list of counted heads (and where), and whether it was given up. The
  // list's lock guards listed_ and list_pos_ as far as other threads go.
  std::atomic<int64_t> counted_{0};
  uint32_t list_pos_ = 0;
  std::atomic<bool> listed_{false};
  std::atomic<bool> evicted_{false};
  // The flags share one word: every idle connection holds a reader.
  uint8_t chunk_state_ = 0;
  bool input_waiting_ = false;
  bool chunked_ = false;
  bool request_line_read_ = false;
  bool head_read_ = false;
  bool refusing_ = false;
  bool running_ = false;
  bool rerun_ = false;
  // Body bytes are no longer handed to the provider (see ReaderKeepsUnreadBody).
  bool dropping_body_ = false;
  // The response is done; the rest of the body goes before the next request.
  bool skipping_body_ = false;
};

}  // namespace zor
