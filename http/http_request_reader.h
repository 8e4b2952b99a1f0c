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

#include <cstdint>
#include <string>
#include <string_view>

namespace zor {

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
  // The invalid-request trigger (the server component closes the connection).
  virtual void ReaderInvalidRequest() = 0;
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
  // The Content-Length field as a number; raises when it is not one.
  virtual int64_t RequestContentLength() = 0;
  virtual void SetRequestFormDelimiter(std::string_view delimiter) = 0;
  virtual void ApplyRequestFixup() = 0;
};

// Bytes 0..32 (blanks and control characters) trimmed from both ends.
std::string_view TrimControls(std::string_view text);

// The value of a chunk-size line: read as hexadecimal from its last character
// to its first; a character that is no hexadecimal digit counts as a 0 digit
// but still takes its position. Summed in 32 bits (wrapping) and widened with
// its sign, so "FFFFFFFF" is -1, which ends the body like the zero-size chunk.
int64_t ChunkSizeValue(std::string_view line);

// The head of a response: the status line (version 1.0 for a response that
// closes its connection, else 1.1), the field lines and the empty line.
std::string BuildResponseHead(bool close, int32_t status_code, std::string_view status_text,
                              std::string_view header_text);

class HttpRequestReader {
 public:
  explicit HttpRequestReader(HttpReaderHost& host) : host_(host) {}
  HttpRequestReader(const HttpRequestReader&) = delete;
  HttpRequestReader& operator=(const HttpRequestReader&) = delete;

  // 0 = no limit. A request line of up to MaxRequestSize bytes (without its
  // CR LF) is accepted; header lines taking up to MaxHeaderSize - 1 bytes
  // before the terminating CR LF CR LF are accepted.
  void SetLimits(uint32_t max_request_size, uint32_t max_header_size) {
    max_request_size_ = max_request_size;
    max_header_size_ = max_header_size;
  }

  // Takes what the socket received and reads as many requests as the buffer
  // holds, firing the data-received trigger for each step of each request,
  // up to the first complete request whose response has not gone out.
  // Exceptions of the triggers (and of a malformed Content-Length) leave it.
  void DataReceived();

  // Clears the head state of the current request (RequestLineRead, HeadRead,
  // LenToRead); the provider's ResetRequest calls it.
  void ClearHeadState() {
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
  void ReadHeaderFields(std::string_view lines);
  void ProcessContent(bool do_trigger);
  void ProcessChunked(bool do_trigger);
  void ProcessFixed(bool do_trigger);
  void FireDataReceived();
  void BodyComplete();
  HeadResult Invalid();

  HttpReaderHost& host_;
  uint32_t max_request_size_ = 0;
  uint32_t max_header_size_ = 0;
  // InputBuffer: the unparsed bytes are buf_[head_, size).
  std::string buf_;
  size_t head_ = 0;
  // Where a failed CR LF (CR LF CR LF) search resumes, relative to head_.
  size_t line_scan_ = 0;
  size_t head_scan_ = 0;
  bool input_waiting_ = false;
  bool chunked_ = false;
  int chunk_state_ = 0;
  bool request_line_read_ = false;
  bool head_read_ = false;
  bool refusing_ = false;
  bool running_ = false;
  bool rerun_ = false;
  int64_t len_to_read_ = 0;
};

}  // namespace zor
