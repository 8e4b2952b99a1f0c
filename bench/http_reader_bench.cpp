// The HTTP request framing, side by side: the in-place reader fed a stream of
// pipelined requests whole, in 16-byte pieces and one byte at a time, and a
// plain copy-and-split parser of the same stream as the reference. Each
// reports requests per second; compare the rows of one run.
#include <benchmark/benchmark.h>

#include <map>
#include <sstream>
#include <string>

#include "zor/http/http_request_reader.h"

namespace {

// Feeds the same pipelined stream to the request reader and to a plain parser, and reports both as
// rates. RunReader places bytes in the host's pending buffer and calls DataReceived; ReaderRawRead
// hands them over, and the reader's callbacks set the completion flag and raise the count. The
// stream is built on first use, before any timed loop starts.
const std::string& Stream() {
  static const std::string s = [] {
    std::string one =
        "GET /SQUARE?cnt=12 HTTP/1.1\r\n"
        "Host: 127.0.0.1:8000\r\n"
        "User-Agent: bench/1.0\r\n"
        "Accept: text/html,application/xhtml+xml\r\n"
        "Accept-Language: en-US,en;q=0.5\r\n"
        "Accept-Encoding: gzip, deflate\r\n"
        "Connection: keep-alive\r\n\r\n";
    std::string all;
    // One request is 206 bytes, so the stream holds 64 * 206 = 13184 bytes.
    for (int i = 0; i < 64; ++i) all += one;
    return all;
  }();
  return s;
}

// Keeps what a request record would keep, reusing its storage.
class CountingHost : public zor::HttpReaderHost {
 public:
  std::string pending;
  size_t requests = 0;
  bool complete = false;
  std::string method, file_name, query, last_name, last_value;

  // Appends, so bytes already in input stay in front of the new ones; clearing pending keeps a
  // piece from being delivered twice.
  void ReaderRawRead(std::string& input) override {
    input += pending;
    pending.clear();
  }
  bool ReaderHasCryptPlugin() override { return false; }
  void ReaderNeedMoreData() override {}
  // Counts a report only while complete is set, so reports for a partial request add nothing.
  void ReaderFireDataReceived() override {
    if (complete) ++requests;
  }
  void ReaderInvalidRequest(const zor::HttpRefusal&) override {}
  bool ReaderKeepsUnreadBody(bool&) override { return false; }
  void ReaderDropContent() override {}
  void ReaderCountsPartialHead() override {}
  void ReaderWakeEvicted() override {}
  void ReaderResetRecords() override { complete = false; }
  void ReaderAppendContent(std::string_view) override {}
  bool RequestComplete() override { return false; }
  // This host sends no responses, so none is ever outstanding between pipelined requests.
  bool ResponseDone() override { return true; }
  void SetRequestFileName(std::string_view v) override { file_name.assign(v); }
  void SetRequestMethod(std::string_view v) override { method.assign(v); }
  void SetRequestQuery(std::string_view v) override { query.assign(v); }
  void ClearRequestQuery() override { query.clear(); }
  void SetRequestClose(bool) override {}
  void SetRequestStarted(bool) override {}
  void SetRequestActive(bool) override {}
  void SetRequestComplete(bool v) override { complete = v; }
  void AddRequestContentIn(int64_t) override {}
  // Each field overwrites the one before, so the cost is two copies into reused strings, with no
  // map as in the reference.
  void SetRequestHeader(std::string_view n, std::string_view v) override {
    last_name.assign(n);
    last_value.assign(v);
  }
  void SetRequestFormDelimiter(std::string_view) override {}
  void ApplyRequestFixup() override {}
};

// Host and reader outlive the iterations. The stream ends on a request boundary, so each pass
// starts at a fresh request line. piece must not be 0, or the inner loop would never advance.
void RunReader(benchmark::State& state, size_t piece) {
  const std::string& stream = Stream();
  CountingHost host;
  zor::HttpRequestReader reader(host);
  size_t total = 0;
  for (auto _ : state) {
    host.requests = 0;
    for (size_t off = 0; off < stream.size(); off += piece) {
      // append stops at the end of the stream, so a short last piece is fine. With piece 16 this
      // makes 13184 / 16 = 824 calls, and as 206 is no multiple of 16, most requests end inside a
      // piece.
      host.pending.append(stream, off, piece);
      reader.DataReceived();
    }
    benchmark::DoNotOptimize(host.requests);
    total += host.requests;
  }
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

void BM_ReaderWhole(benchmark::State& state) { RunReader(state, Stream().size()); }
void BM_ReaderPieces16(benchmark::State& state) { RunReader(state, 16); }
void BM_ReaderBytewise(benchmark::State& state) { RunReader(state, 1); }

// The reference: copies each head out, splits it into lines through a string
// stream and keeps the fields in a map.
void BM_CopyAndSplitParser(benchmark::State& state) {
  const std::string& stream = Stream();
  size_t total = 0;
  for (auto _ : state) {
    size_t pos = 0;
    size_t requests = 0;
    while (pos < stream.size()) {
      const size_t end = stream.find("\r\n\r\n", pos);
      if (end == std::string::npos) break;
      // The head excludes the blank line: the first spans bytes 0 to 201, end is 202 and pos moves
      // on to 206.
      std::string head = stream.substr(pos, end - pos);
      pos = end + 4;
      std::istringstream lines(head);
      std::string line;
      std::getline(lines, line);
      std::istringstream request_line(line);
      std::string method, target, protocol;
      request_line >> method >> target >> protocol;
      std::map<std::string, std::string> fields;
      while (std::getline(lines, line)) {
        // getline leaves the '\r' of each CRLF on the line; the last line has none, because the
        // head was cut before it.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        fields[line.substr(0, colon)] = line.substr(colon + 1);
      }
      benchmark::DoNotOptimize(fields);
      ++requests;
    }
    total += requests;
  }
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ReaderWhole);
BENCHMARK(BM_ReaderPieces16);
BENCHMARK(BM_ReaderBytewise);
BENCHMARK(BM_CopyAndSplitParser);

}  // namespace

BENCHMARK_MAIN();
