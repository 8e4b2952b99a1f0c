// Byte-level tests of the request framing, against a recording host that
// stands in for the provider and its request record.
#include "zor/http/http_request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zor {
namespace {

// Folds ASCII letters alone: a byte in a..z drops by 32 ('g' 103 becomes 'G' 71) and other bytes
// pass unchanged, so the result doesn't depend on the locale.
std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return u;
}

// The record as it stood at the moment of one trigger. It has to be a copy, because the reader
// goes on changing the record afterwards: it clears started, for one, as soon as the trigger
// returns.
struct Snapshot {
  bool started;
  bool complete;
  int64_t content_in;
  std::string body;
};

// One finished request as the handlers would see it.
struct Finished {
  // The fields string joins the header fields as "name=value;" in the order they were stored, so
  // that one string comparison covers names, spelling, values and order.
  std::string method, file_name, query, fields, body;
  bool close;
  bool operator==(const Finished&) const = default;
};

// GoogleTest finds this operator when a comparison fails and prints the request in words instead
// of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Finished& f) {
  return os << f.method << " " << f.file_name << "?" << f.query << " close=" << f.close << " ["
            << f.fields << "] body=" << f.body;
}

// Plays both sides of the host interface. The reader's calls are written down in plain members
// that tests compare, and a few members (pending, response_done, has_plugin, keeps_body, drop_rest
// and the two callbacks) are set by tests to steer what the reader gets back.
class RecordingHost : public HttpReaderHost {
 public:
  // Bytes the socket will hand over at the next raw read.
  std::string pending;
  // Set by a test to say that the response went out, and set back to false by ReaderResetRecords.
  // Each pipelined request therefore has to be answered anew before the one behind it can run.
  bool response_done = false;
  bool has_plugin = false;
  // Running totals that ReaderResetRecords leaves alone, so a test can compare them over several
  // requests on one connection.
  int need_more = 0;
  int invalid = 0;
  int32_t refusal_status = 0;  // of the last refusal
  int raw_reads = 0;
  // One entry for each trigger, finished request or not, while the list below grows just when the
  // request is complete at that moment. Both outlive the reset between two requests.
  std::vector<Snapshot> triggers;
  std::vector<Finished> finished;
  std::function<void()> on_trigger;

  // The request record.
  std::string method, file_name, delimiter;
  // Empty optional and empty string differ: a target without a question mark leaves nullopt, while
  // "/p?" gives "".
  std::optional<std::string> query;
  bool close = false, started = false, active = false, complete = false;
  int64_t content_in = 0;
  // A vector rather than a map, so that arrival order and the spelling of names stay visible to
  // the tests.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string content;  // the content buffer

  // Appends to what the reader already holds, because a partial line from an earlier read must
  // stay in front. Clearing pending afterwards makes a second read in the same pass yield nothing.
  void ReaderRawRead(std::string& input) override {
    ++raw_reads;
    input += pending;
    pending.clear();
  }
  bool ReaderHasCryptPlugin() override { return has_plugin; }
  void ReaderNeedMoreData() override { ++need_more; }
  // The order matters. The snapshot and the finished request are stored first and the callback
  // runs last, since a callback may reset the record or mark the response done, and the stored
  // copies must show the state before that.
  void ReaderFireDataReceived() override {
    triggers.push_back({started, complete, content_in, content});
    if (complete) {
      std::string f;
      for (auto& [n, v] : fields) f += n + "=" + v + ";";
      finished.push_back({method, file_name, query.value_or(""), f, content, close});
    }
    if (on_trigger) on_trigger();
  }
  void ReaderInvalidRequest(const HttpRefusal& refusal) override {
    ++invalid;
    refusal_status = refusal.StatusCode;
  }
  // Two answers in one call: the return value tells whether unread body bytes stay in the content
  // buffer, and rest tells whether the remainder of the body may be let go altogether.
  bool ReaderKeepsUnreadBody(bool& rest) override {
    rest = drop_rest;
    return keeps_body;
  }
  // Adds the size before clearing, so dropped is the sum of the bytes that reached the content
  // buffer and were then thrown away. Bytes the reader skips earlier never show up here.
  void ReaderDropContent() override {
    dropped += content.size();
    content.clear();
  }
  // Left empty because the partial-head tests take their figures from the PartialHeadBytes and
  // PartialHeadCount functions instead.
  void ReaderCountsPartialHead() override {}
  // May be called on the thread of a different reader, the one whose growth went past the budget.
  // That is why the counter is atomic, and why an on_wake used with threads must not touch this
  // reader directly.
  void ReaderWakeEvicted() override {
    ++wakes;
    if (on_wake) on_wake();
  }

  // What the provider does with body bytes.
  bool keeps_body = true;
  bool drop_rest = false;
  size_t dropped = 0;
  std::atomic<int> wakes{0};
  std::function<void()> on_wake;

  // Returns the request record to its empty state for the next request. The counters, the lists of
  // triggers and finished requests, and active are kept on purpose: they describe the connection
  // or the test run, not one request.
  void ReaderResetRecords() override {
    content.clear();
    method.clear();
    file_name.clear();
    delimiter.clear();
    query.reset();
    close = started = complete = false;
    content_in = 0;
    fields.clear();
    response_done = false;
  }
  void ReaderAppendContent(std::string_view bytes) override { content += bytes; }
  bool RequestComplete() override { return complete; }
  bool ResponseDone() override { return response_done; }
  void SetRequestFileName(std::string_view v) override { file_name = v; }
  // Stored in upper case, which is why the request line "get /a?x=1&y=2 HTTP/1.0" is expected to
  // give the method "GET".
  void SetRequestMethod(std::string_view v) override { method = Upper(v); }
  void SetRequestQuery(std::string_view v) override { query = std::string(v); }
  void ClearRequestQuery() override { query.reset(); }
  void SetRequestClose(bool v) override { close = v; }
  void SetRequestStarted(bool v) override { started = v; }
  void SetRequestActive(bool v) override { active = v; }
  void SetRequestComplete(bool v) override { complete = v; }
  void AddRequestContentIn(int64_t n) override { content_in += n; }
  // A name that is already there, compared without regard to case, has its value replaced but
  // keeps its first spelling and its place. Setting Connection to "close" and then CONNECTION to
  // "keep-alive" leaves one entry, Connection with "keep-alive".
  void SetRequestHeader(std::string_view name, std::string_view value) override {
    for (auto& f : fields)
      if (Upper(f.first) == Upper(name)) {
        f.second = value;
        return;
      }
    fields.emplace_back(name, value);
  }
  // The caller passes the name in upper case already; it is compared as it is. An absent field and
  // a field with an empty value both come back as "".
  std::string GetRequestHeader(const char* upper_name) {
    for (auto& f : fields)
      if (Upper(f.first) == upper_name) return f.second;
    return "";
  }
  void SetRequestFormDelimiter(std::string_view d) override { delimiter = d; }
  void ApplyRequestFixup() override {}
};

// The host is declared before the reader because the reader is built on a reference to it. Members
// are destroyed in reverse order, so the host also outlives the reader.
struct ReaderFixture {
  RecordingHost host;
  HttpRequestReader reader{host};
  // One call stands for one arrival of bytes on the socket. The bytes are appended, so anything
  // the reader left unread earlier is still delivered first.
  void Feed(std::string_view bytes) {
    host.pending += bytes;
    reader.DataReceived();
  }
};

// Every request is answered at once, so that pipelined requests go through.
void AnswerEveryRequest(ReaderFixture& f) {
  // Without this the reader would hold the second request of a stream, as response_done stays
  // false. The callback is stored inside the fixture it refers to, so the reference lasts as long
  // as the callback does.
  f.host.on_trigger = [&f] {
    if (f.host.complete) f.host.response_done = true;
  };
}

// For a refused line, method, file_name and query tell what the record holds after the refusal,
// and close is not looked at.
struct LineCase {
  const char* name;
  std::string bytes;
  bool valid;
  std::string method, file_name;
  std::optional<std::string> query;
  bool close;
};

TEST(HttpRequestReader, RequestLinesAndKeepAlive) {
  // A refused line shows in file_name how far the split got. With no usable protocol the whole
  // line is left there and the method stays empty ("GET /nothing"). In "GET HTTP/1.1" the one
  // space already splits off the method, so "HTTP/1.1" remains as the name.
  const LineCase cases[] = {
      {"plain 1.1", "GET /TIME HTTP/1.1\r\n\r\n", true, "GET", "/TIME", std::nullopt, false},
      {"1.0 closes, query split", "get /a?x=1&y=2 HTTP/1.0\r\n\r\n", true, "GET", "/a", "x=1&y=2",
       true},
      {"1.0 kept alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "GET", "/a",
       std::nullopt, false},
      {"1.1 closed", "GET /a HTTP/1.1\r\nconnection:  Close \r\n\r\n", true, "GET", "/a",
       std::nullopt, true},
      {"other Connection value", "GET /a HTTP/1.0\r\nConnection: Upgrade\r\n\r\n", true, "GET",
       "/a", std::nullopt, true},
      {"target with a space", "GET /a b HTTP/1.1\r\n\r\n", true, "GET", "/a", std::nullopt, false},
      {"lower-case protocol", "POST /p? http/1.1\r\n\r\n", true, "POST", "/p", "", false},
      {"https protocol", "GET /s HTTPS/1.0\r\n\r\n", true, "GET", "/s", std::nullopt, true},
      {"no protocol", "GET /nothing\r\n\r\n", false, "", "GET /nothing", std::nullopt, false},
      {"no slash after HTTP", "GET /x HTTP1.1\r\n\r\n", false, "", "GET /x HTTP1.1", std::nullopt,
       false},
      {"one space only", "GET HTTP/1.1\r\n\r\n", false, "GET", "HTTP/1.1", std::nullopt, false},
      {"empty line", "\r\n", false, "", "", std::nullopt, false},
      {"protocol text ends at its slash", "GET / HTTP/\r\n\r\n", true, "GET", "/", std::nullopt,
       false},
      {"no slash after HTTPS", "GET /x HTTPS1.1\r\n\r\n", false, "", "GET /x HTTPS1.1",
       std::nullopt, false},
      {"HTTP without slash at the end", "GET / HTTP\r\n\r\n", false, "", "GET / HTTP", std::nullopt,
       false},
      {"the last Connection field counts",
       "GET /a HTTP/1.1\r\nConnection: close\r\nCONNECTION: keep-alive\r\n\r\n", true, "GET", "/a",
       std::nullopt, false},
      {"an emptied Connection field leaves the default",
       "GET /a HTTP/1.0\r\nConnection: keep-alive\r\nconnection:\r\n\r\n", true, "GET", "/a",
       std::nullopt, true},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each line, because a refused connection would ignore the lines after it.
    ReaderFixture f;
    f.Feed(c.bytes);
    EXPECT_EQ(f.host.invalid, c.valid ? 0 : 1);
    EXPECT_EQ(f.host.method, c.method);
    EXPECT_EQ(f.host.file_name, c.file_name);
    EXPECT_EQ(f.host.query, c.query);
    // A refusal leaves no trigger to look at, so the index into triggers below would be out of
    // range.
    if (!c.valid) continue;
    EXPECT_EQ(f.host.close, c.close);
    // These requests have no body, so head and end fall together: a single trigger carries both
    // started and complete.
    ASSERT_EQ(f.host.triggers.size(), 1u);
    EXPECT_TRUE(f.host.triggers[0].started);
    EXPECT_TRUE(f.host.triggers[0].complete);
    EXPECT_TRUE(f.host.active);
    EXPECT_FALSE(f.host.started) << "Started is cleared after the trigger";
  }
}

TEST(HttpRequestReader, HeaderFieldsKeepTheirCaseAndTrim) {
  ReaderFixture f;
  // Covers blanks on both sides of a value, a field with nothing after its colon, and a value that
  // holds a colon itself: "A: b: c" splits at the first colon into "A" and "b: c".
  f.Feed("GET / HTTP/1.1\r\nHost:  example \r\nX-Empty:\r\nA: b: c\r\n\r\n");
  ASSERT_EQ(f.host.fields.size(), 3u);
  EXPECT_EQ(f.host.fields[0], (std::pair<std::string, std::string>{"Host", "example"}));
  EXPECT_EQ(f.host.fields[1], (std::pair<std::string, std::string>{"X-Empty", ""}));
  EXPECT_EQ(f.host.fields[2], (std::pair<std::string, std::string>{"A", "b: c"}));
}

TEST(HttpRequestReader, ContentLengthBodyInPartsFiresThreeTimes) {
  ReaderFixture f;
  // A head with a Content-Length fires by itself before any body byte has come, so a handler can
  // decide about the body early. The two parts that follow fire once each, at 4 and at 4 + 6 = 10
  // bytes.
  f.Feed("POST /f HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
  f.Feed("abcd");
  f.Feed("efghij");
  ASSERT_EQ(f.host.triggers.size(), 3u);
  EXPECT_TRUE(f.host.triggers[0].started);
  EXPECT_EQ(f.host.triggers[0].content_in, 0);
  EXPECT_FALSE(f.host.triggers[0].complete);
  EXPECT_FALSE(f.host.triggers[1].started);
  EXPECT_EQ(f.host.triggers[1].content_in, 4);
  EXPECT_EQ(f.host.triggers[1].body, "abcd");
  EXPECT_TRUE(f.host.triggers[2].complete);
  EXPECT_EQ(f.host.triggers[2].content_in, 10);
  // The parts add up in the buffer because keeps_body is true by default; a host that doesn't keep
  // unread bytes would have lost "abcd" after the second trigger.
  EXPECT_EQ(f.host.content, "abcdefghij");
  // The head and the first part each leave the body unfinished, so at least two requests for more
  // data are due. It is a lower bound, leaving the reader free to ask more often.
  EXPECT_GE(f.host.need_more, 2);
}

TEST(HttpRequestReader, ChunkedBody) {
  ReaderFixture f;
  f.Feed("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_TRUE(f.host.triggers.empty()) << "no trigger for a chunked head alone";
  EXPECT_TRUE(f.reader.Chunked());
  // The zero chunk ends the data but not the request: an empty line, or trailer lines and then an
  // empty line, must still follow. Handing the request over here would leave the last CR LF to be
  // read as the start of the next one.
  f.Feed("4\r\nWiki\r\n5\r\npedia\r\n0\r\n");
  EXPECT_FALSE(f.host.complete) << "the final CR LF has not come yet";
  // ContentIn counts chunk data alone, 4 + 5 = 9, and leaves out size lines and the CR LF after
  // each chunk.
  EXPECT_EQ(f.host.content_in, 9);
  f.Feed("\r\n");
  EXPECT_TRUE(f.host.complete);
  EXPECT_EQ(f.host.content, "Wikipedia");
  // How many triggers the chunks give is left open; what counts is that the last one shows the
  // finished request with its full length.
  ASSERT_FALSE(f.host.triggers.empty());
  EXPECT_TRUE(f.host.triggers.back().complete);
  EXPECT_EQ(f.host.triggers.back().content_in, 9);
  // With the request complete the reader is back to expecting a head.
  EXPECT_FALSE(f.reader.HeadRead());
}

TEST(HttpRequestReader, ChunkSizeLines) {
  // Each line is given without its CR LF, and -1 stands for a line that is not valid. Leading
  // zeros do not count towards overflow, so a line of more than sixteen digits can still be 255,
  // while 8000000000000000 is one past INT64_MAX. The line with a NUL needs its explicit length:
  // built from the bare literal it would end at "5;e" and be valid.
  const std::pair<std::string, int64_t> cases[] = {
      {"1A", 26},
      {"1a", 26},
      {"0", 0},
      {"000000000000000000000ff", 255},
      {"7fffffffffffffff", INT64_MAX},
      {"5;ext=1", 5},
      {"5 ;a=\"x y\";b", 5},
      {"5\t;", 5},
      {"5 ", 5},
      {"1g", -1},
      {"", -1},
      {" 5", -1},
      {";ext", -1},
      {"0x5", -1},
      {"-1", -1},
      {"5 5", -1},
      {"8000000000000000", -1},  // past 63 bits
      {"10000000000000000", -1},
      {std::string("5;e\0x", 5), -1},
      {"5;e\rx", -1},
      {"5;e\nx", -1},
  };
  for (auto& [line, value] : cases) EXPECT_EQ(ChunkSizeValue(line), value) << line;
}

TEST(HttpRequestReader, ChunkSizeLineSplitAcrossReadsWaits) {
  ReaderFixture f;
  // The read ends inside the size line. Taking the "1" as a finished size would give a chunk of
  // one byte, where the full line "1A" means 26.
  f.Feed("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1");
  // Taken after the first feed, since the head and the lone digit have already made the reader
  // ask; the check below is about one further request.
  const int asked = f.host.need_more;
  f.Feed("A\r");
  EXPECT_EQ(f.host.need_more, asked + 1) << "asks for more instead of looping";
  // Still at the size line: a CR without its LF doesn't end it.
  EXPECT_EQ(f.reader.ChunkState(), 0);
  // The LF comes first and completes the line, then exactly 26 bytes of data have to be taken
  // before the zero chunk.
  f.Feed("\n" + std::string(26, 'z') + "\r\n0\r\n\r\n");
  EXPECT_TRUE(f.host.complete);
  EXPECT_EQ(f.host.content, std::string(26, 'z'));
}

TEST(HttpRequestReader, PipelinedRequestIsHeldUntilTheResponseIsDone) {
  ReaderFixture f;
  // Both requests arrive in one read, so the second is already in the reader's input when the
  // first is handed over. No callback answers it here, which is what makes the reader hold.
  f.Feed("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(f.host.finished.size(), 1u);
  EXPECT_EQ(f.host.file_name, "/1");
  EXPECT_TRUE(f.reader.InputWaiting());
  const int reads = f.host.raw_reads;
  // Set directly and followed by DataReceived, which is the same as Feed. If the reader did read
  // the socket, raw_reads would rise; leaving the bytes there keeps the input of a busy connection
  // from growing.
  f.host.pending = "GET /3 HTTP/1.1\r\n\r\n";
  f.reader.DataReceived();
  EXPECT_EQ(f.host.raw_reads, reads) << "the socket is not read while a response is under way";
  EXPECT_EQ(f.host.finished.size(), 1u);

  // Has to be set again for each request, because starting on the next one resets the record and
  // response_done with it.
  f.host.response_done = true;  // the writer runs the reader again
  f.reader.DataReceived();
  ASSERT_EQ(f.host.finished.size(), 2u);
  EXPECT_EQ(f.host.finished[1].file_name, "/2");
  EXPECT_TRUE(f.reader.InputWaiting()) << "/3 was read behind /2 and waits";
  f.host.response_done = true;
  f.reader.DataReceived();
  ASSERT_EQ(f.host.finished.size(), 3u);
  EXPECT_EQ(f.host.finished[2].file_name, "/3");
  EXPECT_FALSE(f.reader.InputWaiting());
}

TEST(HttpRequestReader, CryptPluginInputIsTakenWhileHolding) {
  ReaderFixture f;
  // With a plugin the rule of the previous test is turned round: socket bytes are taken even
  // during a response. Taking them is not the same as parsing them, so the second request still
  // waits for response_done.
  f.host.has_plugin = true;
  f.Feed("GET /1 HTTP/1.1\r\n\r\n");
  f.host.pending = "GET /2 HTTP/1.1\r\n\r\n";
  f.reader.DataReceived();
  EXPECT_TRUE(f.host.pending.empty());
  EXPECT_EQ(f.host.finished.size(), 1u);
  f.host.response_done = true;
  f.reader.DataReceived();
  EXPECT_EQ(f.host.finished.size(), 2u);
}

TEST(HttpRequestReader, RequestAfterChunkedRequestHasNoBody) {
  ReaderFixture f;
  // Lets both requests run within the single Feed below, so nothing but the reader itself clears
  // the state between them.
  AnswerEveryRequest(f);
  f.Feed(
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /n HTTP/1.1\r\n\r\n");
  ASSERT_EQ(f.host.finished.size(), 2u);
  EXPECT_EQ(f.host.finished[1].file_name, "/n");
  EXPECT_EQ(f.host.finished[1].body, "");
  // If the chunked flag of the first request stayed set, the second would be taken to have a
  // chunked body and would wait for a size line that never comes.
  EXPECT_FALSE(f.reader.Chunked());
}

// The same stream of requests gives the same requests whether it comes whole,
// split at any offset, or one byte at a time.
TEST(HttpRequestReader, SplittingTheStreamChangesNothing) {
  // One request of each kind of framing: no body, a counted body, a chunked body, and an HTTP/1.0
  // request that stays open through its Connection field. A body that ended a byte early or late
  // would garble the request line behind it.
  const std::string stream =
      "GET /a?q=1 HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n"
      "GET /d HTTP/1.0\r\nConnection: keep-alive\r\nX: y\r\n\r\n";
  const std::vector<Finished> expected = {
      {"GET", "/a", "q=1", "Host=h;", "", false},
      {"POST", "/b", "", "Content-Length=5;", "hello", false},
      {"POST", "/c", "", "Transfer-Encoding=chunked;", "Wikipedia", false},
      {"GET", "/d", "", "Connection=keep-alive;X=y;", "", false},
  };
  // The cuts are ascending offsets into the whole stream. Each feed sends the bytes from the
  // previous cut up to the next, and the last one sends what remains; with no cuts that is the
  // whole stream.
  auto run = [&](const std::vector<size_t>& cuts) {
    ReaderFixture f;
    AnswerEveryRequest(f);
    size_t from = 0;
    for (size_t cut : cuts) {
      f.Feed(stream.substr(from, cut - from));
      from = cut;
    }
    f.Feed(stream.substr(from));
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this lambda
    // returns the list.
    EXPECT_EQ(f.host.invalid, 0);
    return f.host.finished;
  };
  EXPECT_EQ(run({}), expected);
  // Runs from 1 to size - 1, so that neither piece is empty.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE("split at " + std::to_string(cut));
    ASSERT_EQ(run({cut}), expected);
  }
  // A cut in front of each byte but the first makes every piece one byte long.
  std::vector<size_t> every;
  for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  EXPECT_EQ(run(every), expected);
}

// What a stream fed in pieces gave: the requests run and the refusal.
struct Outcome {
  // The space is added even when there is no body, so a request for /next without one reads "/next
  // ", with the blank at its end.
  std::vector<std::string> run;  // "<file name> <body>" of each finished request
  int invalid = 0;
  int32_t refusal = 0;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  for (const std::string& r : o.run) os << "[" << r << "] ";
  return os << "invalid=" << o.invalid << " status=" << o.refusal;
}

// Reduces a fixture to what must not depend on how the bytes were split. Trigger counts and
// requests for more data are left out, since these do vary with the pieces.
Outcome OutcomeOf(const ReaderFixture& f) {
  Outcome o;
  for (const Finished& r : f.host.finished) o.run.push_back(r.file_name + " " + r.body);
  o.invalid = f.host.invalid;
  o.refusal = f.host.refusal_status;
  return o;
}

// piece must be above zero, or the loop would not advance. A last piece shorter than that is cut
// to what is left, and feeding stops at a refusal, as a closed connection would bring no more
// bytes.
Outcome FeedInPieces(std::string_view stream, size_t piece) {
  ReaderFixture f;
  AnswerEveryRequest(f);
  for (size_t from = 0; from < stream.size() && !f.reader.Refusing(); from += piece)
    f.Feed(stream.substr(from, piece));
  return OutcomeOf(f);
}

// cut may be at most the length of the stream, since substr throws beyond it.
Outcome FeedSplitAt(std::string_view stream, size_t cut) {
  ReaderFixture f;
  AnswerEveryRequest(f);
  f.Feed(stream.substr(0, cut));
  if (!f.reader.Refusing()) f.Feed(stream.substr(cut));
  return OutcomeOf(f);
}

// Framing that readers in front of this one could take differently is
// refused; valid framing is read the same whole, split at every offset and
// byte by byte. Each stream ends with a request for /next, and a request
// hidden in a body or a trailer names /SMUGGLED: neither may run after a
// refusal.
TEST(HttpRequestReader, StrictFraming) {
  const std::string post = "POST /p HTTP/1.1\r\n";
  const std::string te = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  const std::string smuggled = "GET /SMUGGLED HTTP/1.1\r\n\r\n";
  // body has a default, so a case names it just when the decoded body is something other than
  // "hello".
  struct Case {
    const char* name;
    std::string stream;
    int32_t refusal;  // 0: valid, both requests run
    std::string body = "hello";
  };
  // The overlong numbers are picked to look harmless once they wrap: 18446744073709551621 is 2^64
  // + 5, which in 64 bits becomes 5, the true length of "hello". Among Transfer-Encodings, a list
  // that ends in chunked but names gzip gives 501, as its framing is sound and just the coding is
  // not offered, while chunked in any place but the last, or twice, gives 400.
  const Case cases[] = {
      // Chunked bodies.
      {"chunk extension skipped", te + "5;ext=1\r\nhello\r\n0\r\n\r\n" + next, 0},
      {"extensions with blanks and a quoted value",
       te + "3 ;a=\"x y\"\r\nhel\r\n2\t;b\r\nlo\r\n0;z=1\r\n\r\n" + next, 0},
      {"upper-case digits and leading zeros", te + "00A\r\n0123456789\r\n0000\r\n\r\n" + next, 0,
       "0123456789"},
      {"trailer fields dropped", te + "5\r\nhello\r\n0\r\nX: /TIME HTTP/1.1\r\nY: z\r\n\r\n" + next,
       0},
      {"chunked in any case",
       post + "Transfer-Encoding: ChUnKeD\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + next, 0},
      {"chunk size past 63 bits", te + "10000000000000005\r\nhello\r\n0\r\n\r\n" + next, 400},
      {"chunk size of 2^63", te + "8000000000000000\r\n" + smuggled, 400},
      {"non-hex chunk size", te + "1g\r\nhello\r\n0\r\n\r\n" + next, 400},
      {"chunk size 0x5", te + "0x5\r\nhello\r\n0\r\n\r\n" + next, 400},
      {"blank before the chunk size", te + " 5\r\nhello\r\n0\r\n\r\n" + next, 400},
      {"empty chunk-size line", te + "\r\n" + next, 400},
      {"control byte in an extension", te + "5;a\x01\r\nhello\r\n0\r\n\r\n" + next, 400},
      {"chunk-size line ended by a bare LF", te + "5\nhello\r\n0\r\n\r\n" + next, 400},
      {"chunk-size line over 4096 bytes",
       te + "5;" + std::string(4096, 'e') + "\r\nhello\r\n0\r\n\r\n" + next, 400},
      {"no CR LF after chunk data", te + "5\r\nhelloXX0\r\n\r\n" + smuggled, 400},
      {"bare LF after chunk data", te + "5\r\nhello\n0\r\n\r\n" + next, 400},
      {"trailer line holding a request", te + "5\r\nhello\r\n0\r\n" + smuggled, 400},
      {"trailer line ended by a bare LF", te + "5\r\nhello\r\n0\r\nX: a\nY: b\r\n\r\n" + next, 400},
      {"folded trailer line", te + "5\r\nhello\r\n0\r\nX: a\r\n b\r\n\r\n" + next, 400},
      // Content-Length.
      {"equal Content-Lengths in a list", post + "Content-Length: 5, 5 ,5\r\n\r\nhello" + next, 0},
      {"equal Content-Length fields",
       post + "Content-Length: 5\r\ncontent-length: 005\r\n\r\nhello" + next, 0},
      {"two different Content-Lengths",
       post + "Content-Length: 5\r\nContent-Length: 31\r\n\r\nhello" + smuggled, 400},
      {"different Content-Lengths in a list", post + "Content-Length: 5, 31\r\n\r\nhello" + next,
       400},
      {"empty Content-Length", post + "Content-Length:\r\n\r\n" + next, 400},
      {"empty member of a Content-Length list", post + "Content-Length: 5,\r\n\r\nhello" + next,
       400},
      {"signed Content-Length", post + "Content-Length: +5\r\n\r\nhello" + next, 400},
      {"Content-Length with a unit", post + "Content-Length: 5 bytes\r\n\r\nhello" + next, 400},
      {"Content-Length past 63 bits",
       post + "Content-Length: 18446744073709551621\r\n\r\nhello" + next, 400},
      {"Content-Length and Transfer-Encoding",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
      // Transfer-Encoding.
      {"Transfer-Encoding gzip", post + "Transfer-Encoding: gzip\r\n\r\n" + next, 501},
      {"gzip, chunked: chunked last, gzip not implemented",
       post + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + next, 501},
      {"gzip and chunked on two lines",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next, 501},
      {"chunked, gzip: chunked not last",
       post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + next, 400},
      {"chunked then identity on two lines",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n0\r\n\r\n" + next,
       400},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + next, 400},
      {"empty Transfer-Encoding", post + "Transfer-Encoding:\r\n\r\n" + next, 400},
      // Field lines.
      {"blank before the colon", post + "Content-Length : 31\r\n\r\nhello" + smuggled, 400},
      {"tab before the colon", post + "Content-Length\t: 5\r\n\r\nhello" + next, 400},
      {"NUL in a field name", post + std::string("Content\0Length: 5\r\n\r\nhello", 27) + next,
       400},
      {"control byte in a field name", post + "X\x01Y: 1\r\n\r\n" + next, 400},
      {"separator in a field name", post + "X(Y): 1\r\n\r\n" + next, 400},
      {"empty field name", post + ": 1\r\n\r\n" + next, 400},
      {"folded line", post + "X: a\r\n b\r\n\r\n" + next, 400},
      {"tab-folded line", post + "X: a\r\n\tContent-Length: 5\r\n\r\nhello" + next, 400},
      {"line without a colon", post + "no colon here\r\n\r\n" + next, 400},
      {"field line ended by a bare LF", post + "X: a\nContent-Length: 5\r\n\r\nhello" + next, 400},
      {"CR inside a value", post + "X: a\rContent-Length: 5\r\n\r\nhello" + next, 400},
      {"NUL inside a value", post + std::string("X: a\0b\r\n\r\n", 10) + next, 400},
      {"LF inside the request line", "GET /p HTTP/1.1\nContent-Length: 5\r\n\r\nhello" + next, 400},
      {"CR inside the request line", "GET /p\r HTTP/1.1\r\n\r\n" + next, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome expected;
    // A valid stream has to run both requests: /next running shows that the end of the first body
    // was found to the byte.
    if (c.refusal == 0) {
      expected.run = {"/p " + c.body, "/next "};
    } else {
      // One refusal and an empty list of runs: neither /p itself nor anything behind it may
      // finish, and further bytes must not raise a second refusal.
      expected.invalid = 1;
      expected.refusal = c.refusal;
    }
    // A piece as long as the stream sends it whole. The three ways of feeding must agree, because
    // a check that saw just the bytes of one read would miss, say, a CR at the end of one read and
    // its missing LF in the next.
    ASSERT_EQ(FeedInPieces(c.stream, c.stream.size()), expected);
    ASSERT_EQ(FeedInPieces(c.stream, 1), expected) << "byte by byte";
    // Each offset gets a fresh connection. Stopping at the first mismatch keeps a broken case from
    // printing one failure for each offset.
    for (size_t cut = 1; cut < c.stream.size(); ++cut)
      ASSERT_EQ(FeedSplitAt(c.stream, cut), expected) << "split at " << cut;
  }
}

TEST(HttpRequestReader, ContentLengthListReadsAsOneNumber) {
  ReaderFixture f;
  f.Feed("POST /p HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc");
  // The record holds the single number that the list agreed on, so a handler reading the field
  // gets "3" and not "3, 3". The request is complete after the three bytes of "abc".
  EXPECT_EQ(f.host.GetRequestHeader("CONTENT-LENGTH"), "3");
  EXPECT_TRUE(f.host.complete);
}

TEST(HttpRequestReader, TrailerIsBoundedLikeAHead) {
  // The one field line here is 28 bytes with its CR LF, which is below the limit of 40 used in the
  // loop, so a refusal can come from the trailer alone.
  const std::string head = "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
  // With MaxHeaderSize 40, trailer lines of 41 bytes (the last CR LF
  // included) are accepted and 42 refused, as head lines are.
  for (size_t n : {41u, 42u}) {
    SCOPED_TRACE(n);
    ReaderFixture f;
    f.reader.SetLimits(0, 40);
    // "T: " and the CR LF take 5 bytes, so n - 5 bytes of value make a line of n: 36 for 41 and 37
    // for 42. The second CR LF is the empty line that ends the trailer.
    f.Feed(head + "T: " + std::string(n - 5, 'v') + "\r\n\r\n");
    EXPECT_EQ(f.host.complete, n == 41);
    EXPECT_EQ(f.host.refusal_status, n == 41 ? 0 : 431);
  }
}

TEST(HttpRequestReader, MaxRequestSizeBoundaries) {
  struct Case {
    const char* name;
    std::string bytes;
    bool rejected;
  };
  // "GET / HTTP/1.1" is 14 bytes.
  const Case cases[] = {
      {"line of exactly the limit", "GET / HTTP/1.1\r\n", false},
      {"line one over", "GET /x HTTP/1.1\r\n", true},
      {"16 bytes without CR LF wait", "GET /xx HTTP/1.1", false},
      {"17 bytes without CR LF", "GET /xxx HTTP/1.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderFixture f;
    // The limit is for the line without its CR LF. Until the CR LF has been seen, two more bytes
    // may be buffered, as they could be just that: 14 + 2 = 16 wait, and the 17th proves the line
    // too long.
    f.reader.SetLimits(14, 0);
    f.Feed(c.bytes);
    EXPECT_EQ(f.host.invalid, c.rejected ? 1 : 0);
    if (c.rejected) {
      // For the line that is one over, this includes the CR LF, since the buffer is handed on as
      // it was and not as a parsed line.
      EXPECT_EQ(f.host.file_name, c.bytes) << "the whole buffer is kept for the handler";
      EXPECT_EQ(f.host.refusal_status, 414);
    } else {
      EXPECT_FALSE(f.reader.Refusing());
    }
  }
  // A limit of 10 as in the plain numbers: 12 buffered bytes wait, a 13th is rejected.
  ReaderFixture f;
  f.reader.SetLimits(10, 0);
  // These two feeds also show that the size is checked over all the buffered bytes, not within one
  // read: 12 bytes and then a single one.
  f.Feed(std::string(12, 'a'));
  EXPECT_EQ(f.host.invalid, 0);
  f.Feed("a");
  EXPECT_EQ(f.host.invalid, 1);
}

TEST(HttpRequestReader, MaxHeaderSizeBoundaries) {
  // n must be at least 5, the bytes of "A: " and CR LF; below that n - 5 would wrap round to a
  // huge size.
  auto head_with_lines_of = [](size_t n) {
    std::string line = "A: " + std::string(n - 5, 'v') + "\r\n";  // n bytes incl. CR LF
    return "GET / HTTP/1.1\r\n" + line + "\r\n";
  };
  struct Case {
    size_t lines;  // bytes of header lines before the empty line, CR LF of the last included
    bool rejected;
  };
  // Header lines of n bytes (the last CR LF included) put the terminating
  // CR LF CR LF at position n - 1. With MaxHeaderSize 20, position 20 is
  // accepted and 21 rejected.
  const Case cases[] = {{20, false}, {21, false}, {22, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    ReaderFixture f;
    f.reader.SetLimits(0, 20);
    f.Feed(head_with_lines_of(c.lines));
    EXPECT_EQ(f.host.invalid, c.rejected ? 1 : 0);
    if (c.rejected) {
      EXPECT_EQ(f.host.refusal_status, 431);
    }
    EXPECT_EQ(f.host.finished.size(), c.rejected ? 0u : 1u);
  }
  ReaderFixture f;
  f.reader.SetLimits(0, 20);
  // An unfinished head gets four bytes of room for its terminator, CR LF CR LF, so 20 + 4 = 24
  // wait. The request line in front is 16 bytes with its CR LF and is not counted here.
  f.Feed("GET / HTTP/1.1\r\n" + std::string(24, 'h'));
  EXPECT_EQ(f.host.invalid, 0) << "24 bytes without terminator wait";
  f.Feed("h");
  EXPECT_EQ(f.host.invalid, 1);
}

TEST(HttpRequestReader, InvalidRequestStopsParsing) {
  ReaderFixture f;
  // The good request behind the broken line comes in the same read, so it is already buffered at
  // the refusal and must still not run.
  f.Feed("BROKEN\r\nGET /a HTTP/1.1\r\n\r\n");
  EXPECT_EQ(f.host.invalid, 1);
  EXPECT_EQ(f.host.refusal_status, 400);
  EXPECT_EQ(f.host.file_name, "BROKEN");
  f.Feed("GET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(f.host.invalid, 1);
  EXPECT_TRUE(f.host.triggers.empty()) << "nothing of a refused connection reaches the handlers";
  // Ends the refusal and forgets the old input. If the request for /b were still buffered it would
  // run first and, unanswered, hold back /c, so file_name would read "/b".
  f.reader.ResetConnection();
  f.Feed("GET /c HTTP/1.1\r\n\r\n");
  EXPECT_EQ(f.host.file_name, "/c");
}

TEST(HttpRequestReader, MultipartBoundary) {
  // A quoted boundary is what stands between the quotes, and a lone quote gives nothing. Without
  // quotes the value runs to the end of the field, "; charset=utf-8" included. Type and parameter
  // name match in any case, and a type other than multipart sets no delimiter.
  const std::pair<const char*, const char*> cases[] = {
      {"multipart/form-data; boundary=\"abc def\"", "abc def"},
      {"Multipart/Form-Data; BOUNDARY=xyz; charset=utf-8", "xyz; charset=utf-8"},
      {"multipart/form-data; boundary=\"", ""},
      {"text/plain; boundary=no", ""},
  };
  for (auto& [type, delimiter] : cases) {
    ReaderFixture f;
    f.Feed(std::string("POST / HTTP/1.1\r\nContent-Type: ") + type + "\r\n\r\n");
    EXPECT_EQ(f.host.delimiter, delimiter) << type;
  }
}

// The ceiling holds a request line and a head however they come, with no
// limit set; what counted as a partial head is uncounted once refused.
TEST(HttpRequestReader, LinesAndHeadsAreHeldToTheCeilingWithoutLimits) {
  // The counts belong to the process and not to a reader, so what another test left would spoil
  // the zero checks below.
  ResetPartialHeads();
  const std::string field = "GET / HTTP/1.1\r\nA: ";
  struct Case {
    const char* name;
    std::string bytes;
    int32_t refusal;  // 0: accepted
  };
  // "GET /" and " HTTP/1.1" are 14 bytes, so kHeadCeiling - 14 letters make a line of exactly the
  // ceiling. In the head cases "A: ", the value and one CR LF come to kHeadCeiling + 1 bytes,
  // which puts the terminator at position kHeadCeiling, the last one accepted.
  const Case cases[] = {
      {"line at the ceiling", "GET /" + std::string(kHeadCeiling - 14, 'a') + " HTTP/1.1\r\n\r\n",
       0},
      {"line one over", "GET /" + std::string(kHeadCeiling - 13, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"endless line", "GET /" + std::string(kHeadCeiling, 'a'), 414},
      {"head at the ceiling", field + std::string(kHeadCeiling - 4, 'v') + "\r\n\r\n", 0},
      {"head one over", field + std::string(kHeadCeiling - 3, 'v') + "\r\n\r\n", 431},
      {"endless head", field + std::string(kHeadCeiling + 8, 'v'), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderFixture f;
    // Pieces of 64 KiB make a long head partial across reads, so that it really is counted before
    // it ends or is refused.
    for (size_t at = 0; at < c.bytes.size() && !f.reader.Refusing(); at += 65536)
      f.Feed(std::string_view(c.bytes).substr(at, 65536));
    EXPECT_EQ(f.host.invalid, c.refusal != 0 ? 1 : 0);
    if (c.refusal != 0) {
      EXPECT_EQ(f.host.refusal_status, c.refusal);
    } else {
      EXPECT_EQ(f.host.triggers.size(), 1u);
    }
    // Holds for accepted and refused cases alike: a head stops being counted when it is complete
    // and when it is given up.
    EXPECT_EQ(PartialHeadBytes(), 0u);
    EXPECT_EQ(PartialHeadCount(), 0u);
  }
  // A limit above the ceiling is held to it.
  ReaderFixture f;
  f.reader.SetLimits(UINT32_MAX, UINT32_MAX);
  f.Feed("GET /" + std::string(kHeadCeiling, 'a'));
  EXPECT_EQ(f.host.refusal_status, 414);
}

// Only a head partial across reads is counted, by the storage it holds;
// past the budget the largest partial heads are given up, largest first,
// down to seven eighths of it: another connection's is woken to refuse
// itself, the reader's own refused at once. (Heads above a reader's spare
// input storage, so that each head's storage is its bytes unless it grew.)
TEST(HttpRequestReader, PartialHeadsAreHeldToTheBudgetLargestFirst) {
  ResetPartialHeads();
  // Seven eighths of this is 87 500. Going past 100 000 starts the giving up, and it ends once the
  // sum is at or below 87 500.
  PartialHeadBudget = 100000;
  // n bytes with no CR LF, so the reader is left waiting inside the request line.
  auto partial = [](size_t n) { return "GET /" + std::string(n - 5, 'p'); };
  ReaderFixture whole;
  whole.Feed("GET /TIME HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(PartialHeadCount(), 0u) << "a head that came whole is never counted";

  ReaderFixture a, b, c, d, e;
  for (ReaderFixture* x : {&a, &b, &c, &d, &e})
    x->host.on_wake = [x] { x->reader.Evicted(); };  // as a host without threads does
  a.Feed(partial(30000));
  b.Feed(partial(20000));
  b.Feed(std::string(10000, 'p'));  // 30 000 bytes in the doubled storage of 40 000
  EXPECT_EQ(b.reader.CountedHeadBytes(), 40000) << "the storage counts, not the bytes";
  c.Feed(partial(10000));
  // a holds 30 000, b 40 000 of storage and c 10 000.
  EXPECT_EQ(PartialHeadBytes(), 80000u);
  EXPECT_EQ(PartialHeadCount(), 3u);
  // b is chosen over a although both hold 30 000 bytes, because its storage is larger. Taking its
  // 40 000 off 105 000 gives 65 000, already below 87 500, so no other head has to go.
  d.Feed(partial(25000));  // 105 000: b goes, 65 000 are left
  EXPECT_EQ(b.host.wakes, 1);
  EXPECT_EQ(b.host.refusal_status, 431);
  EXPECT_TRUE(b.reader.Refusing());
  for (ReaderFixture* x : {&a, &c, &d}) EXPECT_EQ(x->host.invalid, 0);
  EXPECT_EQ(PartialHeadBytes(), 65000u);
  EXPECT_EQ(PartialHeadCount(), 3u);

  // A reader that is itself the largest is already running, so waking it would be pointless. Its
  // 60 000 come off again and the other three stay as they were.
  e.Feed(partial(60000));  // 125 000 with e the largest: e refuses itself, unwoken
  EXPECT_EQ(e.host.wakes, 0);
  EXPECT_EQ(e.host.refusal_status, 431);
  EXPECT_EQ(PartialHeadBytes(), 65000u);

  // Takes a's 30 000 off the sum and leaves c and d, 10 000 + 25 000.
  a.Feed(" HTTP/1.1\r\n\r\n");  // a's head ends: no longer counted
  EXPECT_EQ(a.host.triggers.size(), 1u);
  EXPECT_EQ(PartialHeadBytes(), 35000u);
  {
    // Lives in its own block so that its destructor runs before the next check: 35 000 + 9 000,
    // and back to 35 000.
    ReaderFixture gone;
    gone.Feed(partial(9000));
    EXPECT_EQ(PartialHeadBytes(), 44000u);
  }
  EXPECT_EQ(PartialHeadBytes(), 35000u) << "a connection that goes takes its head along";
  // c and d are the last two counted, as b and e gave up their storage when they were refused.
  c.reader.ResetConnection();
  d.reader.ResetConnection();
  EXPECT_EQ(PartialHeadBytes(), 0u);
  EXPECT_EQ(PartialHeadCount(), 0u);
  ResetPartialHeads();
}

// A long partial head grows by a quarter of its bytes (at least one read
// pass of the socket) rather than doubling, so its counted storage stays
// close to what it holds, up to the ceiling.
TEST(HttpRequestReader, LongPartialHeadStorageStaysNearItsBytes) {
  ResetPartialHeads();
  ReaderFixture f;
  // The request line is complete and the field X stays open, so all that follows grows the head
  // and not the line.
  std::string head = "GET /TIME HTTP/1.1\r\nX: ";
  f.Feed(head);
  size_t held = head.size();
  const std::string piece(64 * 1024, 'x');
  // Stops while one more piece would still fit below the ceiling, so that no refusal can come
  // inside the loop.
  while (held + piece.size() < kHeadCeiling) {
    f.Feed(piece);
    held += piece.size();
    const auto counted = static_cast<size_t>(f.reader.CountedHeadBytes());
    const size_t input = f.reader.InputSize();  // the field lines after the request line
    // The count can't be below the bytes held, or memory would be in use that the budget doesn't
    // see.
    ASSERT_GE(counted, input);
    if (input >= 128 * 1024) {
      // The allowed slack is 256 KiB up to an input of 1 MiB and a quarter of the input beyond it,
      // so 512 KiB at 2 MiB. Storage that doubled would soon break this. Shorter inputs are left
      // out because they may still grow by doubling.
      ASSERT_LE(counted, input + std::max<size_t>(256 * 1024, input / 4)) << "at " << held;
    }
  }
  EXPECT_EQ(f.host.invalid, 0);
  // This is the one partial head in the process, so the shared sum must equal the reader's own
  // figure.
  EXPECT_EQ(PartialHeadBytes(), static_cast<uint64_t>(f.reader.CountedHeadBytes()));
  // The loop ended with less than one piece of room, so two more are certain to go past the
  // ceiling.
  f.Feed(piece + piece);  // past the ceiling: refused, and the storage goes with it
  EXPECT_EQ(f.host.refusal_status, 431);
  EXPECT_EQ(PartialHeadBytes(), 0u);
  ResetPartialHeads();
}

// Readers on several threads grow partial heads past a small budget
// together; each refuses on its own thread when woken from another.
TEST(HttpRequestReader, PartialHeadBudgetAcrossThreads) {
  ResetPartialHeads();
  // Small enough that refusals are sure to come: one reader alone would reach 6 + 200 * 512 = 102
  // 406 bytes, more than the whole budget, and there are 32 of them.
  PartialHeadBudget = 64 * 1024;
  constexpr int kThreads = 4;
  constexpr int kReaders = 8;
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&refused] {
      // Held by pointer because the reader keeps a reference to its host and an atomic can't be
      // moved; the addresses must stay the same while the vectors grow.
      std::vector<std::unique_ptr<ReaderFixture>> readers;
      std::vector<std::unique_ptr<std::atomic<bool>>> woken;
      for (int i = 0; i < kReaders; ++i) {
        readers.push_back(std::make_unique<ReaderFixture>());
        woken.push_back(std::make_unique<std::atomic<bool>>(false));
        std::atomic<bool>* flag = woken.back().get();
        // Runs on the thread that went past the budget, so it does no more than set a flag.
        // Calling Evicted from here would change a reader that its own thread may be using at that
        // moment. The callback is in place before the first Feed, from which the head is counted.
        readers.back()->host.on_wake = [flag] { flag->store(true); };
        readers.back()->Feed("GET /");
      }
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < kReaders; ++i) {
          // exchange takes and clears the flag in one step, so a wake that comes in between isn't
          // lost. It is looked at before feeding, so that a reader that was given up doesn't grow
          // once more.
          if (woken[i]->exchange(false)) readers[i]->reader.Evicted();
          if (!readers[i]->reader.Refusing()) readers[i]->Feed(std::string(512, 'x'));
        }
      }
      // Counted inside the thread, while its readers still exist; they are destroyed when the
      // thread's function returns.
      for (auto& r : readers) refused += r->reader.Refusing() ? 1 : 0;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_GT(refused.load(), 0);
  // All readers are gone after the joins, so anything left here would be bytes that were added and
  // never taken off, or taken off twice.
  EXPECT_EQ(PartialHeadBytes(), 0u);
  EXPECT_EQ(PartialHeadCount(), 0u);
  ResetPartialHeads();
}

TEST(HttpRequestReader, MaxBodySizeRefusesABodyHandedToAProvider) {
  struct Case {
    const char* name;
    std::string bytes;
    bool dropped_after_first;  // the provider lets the rest go
    int32_t refusal;
    size_t triggers;
  };
  const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A length is known at the head, so 11 is refused before any trigger. Chunks are added up as
  // they come: the first 6 bytes fit and fire once, the next 6 make 12 and give 413. When the
  // provider lets the rest go, nothing more is stored for it, and the same 12 bytes run to the
  // end.
  const Case cases[] = {
      {"length at the limit", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", false, 0,
       1},
      {"length over the limit, refused at the head",
       "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", false, 413, 0},
      {"chunks past the limit", chunked + "6\r\nabcdef\r\n", false, 413, 1},
      {"chunks past the limit, dropped", chunked + "6\r\nabcdef\r\n", true, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderFixture f;
    f.reader.SetLimits(0, 0, 10);
    f.host.drop_rest = c.dropped_after_first;
    // The case that drops the rest doesn't keep what has already come either.
    f.host.keeps_body = !c.dropped_after_first;
    f.Feed(c.bytes);
    // Goes to the chunked cases alone. It comes as a read of its own, so that the first chunk has
    // fired before the limit is passed.
    if (c.bytes.starts_with(chunked)) f.Feed("6\r\nghijkl\r\n0\r\n\r\n");
    EXPECT_EQ(f.host.refusal_status, c.refusal);
    EXPECT_EQ(f.host.triggers.size(), c.triggers);
  }
}

// Body bytes the provider leaves unread are dropped after each event: a
// long body never holds more than one read, and once the provider lets the
// rest go, no byte reaches the content buffer; ContentIn counts them all.
TEST(HttpRequestReader, UnreadBodyBytesAreDroppedAsTheyCome) {
  for (const bool drop_rest : {false, true}) {
    SCOPED_TRACE(drop_rest ? "rest dropped" : "dropped after each event");
    ReaderFixture f;
    f.host.keeps_body = false;
    f.host.drop_rest = drop_rest;
    // 1 MiB sent in 16 reads of 64 KiB, so a buffer that kept two reads would already show.
    constexpr size_t kBody = 1 << 20;
    constexpr size_t kRead = 64 * 1024;
    f.Feed("POST /u HTTP/1.1\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
    size_t most = 0;
    // Measured inside the trigger, when the buffer is at its fullest; after the event it has been
    // emptied and would always look small.
    f.host.on_trigger = [&] { most = std::max(most, f.host.content.size()); };
    for (size_t sent = 0; sent < kBody; sent += kRead) f.Feed(std::string(kRead, 'b'));
    EXPECT_LE(most, drop_rest ? 0 : kRead);
    // When the rest is let go the bytes never enter the buffer, so there is nothing to drop from
    // it. Otherwise each byte enters once and is dropped once.
    EXPECT_EQ(f.host.dropped, drop_rest ? 0 : kBody);
    EXPECT_EQ(f.host.content_in, static_cast<int64_t>(kBody));
    ASSERT_FALSE(f.host.finished.empty());
    EXPECT_EQ(f.host.finished.back().file_name, "/u");
    // Skipped bytes must leave the reader's own input too, or the memory would merely be held in
    // another place.
    EXPECT_EQ(f.reader.InputSize(), 0u);
  }
  // A provider that reads bodies keeps them.
  ReaderFixture f;
  f.Feed("POST /k HTTP/1.1\r\nContent-Length: 6\r\n\r\nabc");
  f.Feed("def");
  EXPECT_EQ(f.host.finished.back().body, "abcdef");
}

// A response done while its request's body still comes (answered early):
// the rest of the body is read and dropped, unseen, and the request
// pipelined behind it is read as it was sent, however the bytes arrive.
TEST(HttpRequestReader, RestOfABodyAnsweredEarlyIsSkippedBeforeTheNextRequest) {
  // Carries one field of its own, so that anything left over from the first request's fields would
  // show next to it.
  const std::string next = "GET /next HTTP/1.1\r\nX: 1\r\n\r\n";
  const std::string streams[] = {
      "POST /early HTTP/1.1\r\nContent-Length: 20\r\n\r\n01234567890123456789" + next,
      "POST /early HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n5\r\nworld\r\n"
      "0\r\nT: x\r\n\r\n" +
          next,
  };
  for (const std::string& stream : streams) {
    for (size_t cut = 1; cut < stream.size(); ++cut) {
      SCOPED_TRACE(stream.substr(0, 60) + " cut at " + std::to_string(cut));
      ReaderFixture f;
      // The early answer is given once, at the first trigger for /early. Depending on the cut,
      // that trigger comes at the head, in the middle of the body or at its end.
      bool answered = false;
      std::vector<std::string> names;
      f.host.on_trigger = [&] {
        names.push_back(f.host.file_name);
        if (f.host.file_name == "/early" && !answered) {
          answered = true;
          // The whole body was there at the first trigger, so nothing is left to skip and the
          // request is answered in the usual way.
          if (f.host.complete) {
            f.host.response_done = true;
            return;
          }
          // What the provider does when the response is done.
          f.reader.SkipRestOfBody();
          // This happens inside the trigger, in the middle of the reader's own pass, so the reader
          // must go on correctly with its head state cleared under it. Resetting the record here
          // also removes the method, name and fields of /early.
          f.host.ReaderResetRecords();
          f.reader.ClearHeadState();
        } else if (f.host.complete) {
          f.host.response_done = true;
        }
      };
      f.Feed(stream.substr(0, cut));
      f.Feed(stream.substr(cut));
      EXPECT_EQ(f.host.invalid, 0);
      ASSERT_FALSE(f.host.finished.empty());
      const Finished& last = f.host.finished.back();
      EXPECT_EQ(last.file_name, "/next");
      // No Content-Length, Transfer-Encoding or trailer field T from the first request may turn up
      // here.
      EXPECT_EQ(last.fields, "X=1;");
      EXPECT_EQ(last.body, "");
      EXPECT_FALSE(f.reader.DroppingBody());
      // /early fires at least once and /next at least once. The exact number is left open, because
      // it changes with the cut.
      ASSERT_GE(names.size(), 2u);
      EXPECT_EQ(names[0], "/early");
      for (size_t i = 1; i < names.size(); ++i)
        EXPECT_EQ(names[i], "/next") << "no trigger for the skipped part of the body";
    }
  }
}

}  // namespace
}  // namespace zor
