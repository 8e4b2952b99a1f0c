// stream_report [--port N] [--multithreaded] [--log DIR]: GET /numbers?count=N
// answers the lines "1" to "N" (text/plain), written piece by piece, each
// piece once the one before has gone out: however large N, the program holds
// one piece of the body at a time. --log DIR writes a line per report to
// DIR/stream_report.REPORT.log.
#include <zor/http/http_server.h>
#include <zor/log/log_files.h>
#include <zor/runtime/runtime.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr int64_t kMaxCount = 1000000000;
constexpr size_t kPieceSize = 16000;

zor::TZorHttpServer& Http(zor::TZorConnection* sender) {
  return *static_cast<zor::TZorHttpServer*>(sender);
}

// The count asked for, or 0 when the text is no number from 1 to kMaxCount.
int64_t CountOf(const std::string& text) {
  int64_t count = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return count >= 1 && count <= kMaxCount ? count : 0;
}

// [guide:stream-length]
// Bytes of the lines "1\n" to "n\n": the body's length, known before any of
// it is made.
int64_t LinesLength(int64_t n) {
  int64_t length = 0;
  for (int64_t first = 1, digits = 1; first <= n; first *= 10, ++digits)
    length += (std::min(n, first * 10 - 1) - first + 1) * (digits + 1);
  return length;
}

// The lines in the first bytes of the body, bytes ending a line: read back
// from the response's counters, so the request needs no state of its own.
int64_t LinesIn(int64_t bytes) {
  int64_t lines = 0;
  for (int64_t first = 1, digits = 1; bytes > 0; first *= 10, ++digits) {
    const int64_t block = 9 * first * (digits + 1);  // every number of that many digits
    if (bytes < block) return lines + bytes / (digits + 1);
    lines += 9 * first;
    bytes -= block;
  }
  return lines;
}
// [/guide:stream-length]

// [guide:stream-piece]
// The data-received event of the request (its first piece) and every
// data-sent event after it (the next piece, once everything written so far
// has gone out): the response's ContentLength says where the body ends, its
// ContentOut how much of it is out.
void NextPiece(zor::TZorConnection* sender) {
  zor::TZorHttpServer& http = Http(sender);
  zor::TZorServerResponse& response = http.Response();
  if (!http.Request().Complete || response.Sent) return;
  if (!response.HeaderSent) {
    const int64_t count = CountOf(http.Request().Query().Value("count"));
    if (count == 0) {  // a short answer: collected, sent when this event ends
      response.StatusCode = 400;
      response.StatusText = "Bad Request";
      http.Write("count must be a number from 1 to 1000000000\n");
      return;
    }
    zor::Log("numbers 1 to " + std::to_string(count), "REPORT");
    response.SetHeaderUpper("CONTENT-TYPE", "text/plain; charset=utf-8");
    response.SetContentLength(LinesLength(count));  // the head leaves with the first piece
  }
  const int64_t last = LinesIn(response.ContentLength());
  std::string piece;
  piece.reserve(kPieceSize + 16);
  for (int64_t n = LinesIn(response.ContentOut) + 1; n <= last && piece.size() < kPieceSize; ++n)
    piece += std::to_string(n) + '\n';
  http.WriteEx(piece);
}
// [/guide:stream-piece]

}  // namespace

int main(int argc, char** argv) {
  std::string port = "8080", log_folder;
  bool multithreaded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = argv[++i];
    } else if (arg == "--log" && i + 1 < argc) {
      log_folder = argv[++i];
    } else if (arg == "--multithreaded") {
      multithreaded = true;
    } else {
      std::fprintf(stderr, "usage: stream_report [--port N] [--multithreaded] [--log DIR]\n");
      return 2;
    }
  }

  zor::Runtime runtime;
  // [guide:logs]
  if (!log_folder.empty()) {
    zor::SetLogFolder(log_folder + "/");  // instead of "LOG" beside the program
    zor::LogExceptions = true;            // the framework's own reports of kind "ERROR"
    zor::LogActive = true;                // the master switch: off, every Log returns at once
  }
  // [/guide:logs]
  zor::TZorHttpServer server;
  server.ServerPort = port;
  server.SetMultiThreaded(multithreaded);
  server.SetRequestTimeouts(zor::kHeadTimeoutS, zor::kKeepAliveTimeoutS);
  server.OnRequestNotAccepted() = [](zor::TZorConnection* sender) {
    zor::TZorHttpServer& http = Http(sender);
    if (http.Request().Complete && !http.Response().HeaderSent) {
      http.Response().StatusCode = 404;
      http.Response().StatusText = "Not Found";
      http.Write("Not Found: ask for /numbers?count=N\n");
    }
  };
  // [guide:stream-provider]
  zor::TZorDataProvider numbers;
  numbers.SetServer(&server);
  numbers.OnCheckRequest = [](zor::TZorConnection* sender) {
    const zor::TZorServerRequest& request = Http(sender).Request();
    if ((request.Method() == "GET" || request.Method() == "HEAD") && request.FileName == "/numbers")
      Http(sender).Accept();
  };
  numbers.OnDataReceived = NextPiece;
  numbers.OnDataSent = NextPiece;
  // [/guide:stream-provider]

  // [guide:listen-error]
  // Multithreaded, the listener opens on its own thread and a failure (the
  // port in use, say) comes here instead of out of Listen; set, it is the
  // one report in every mode. Stop from any thread ends Run, or the next Run.
  std::atomic<bool> listen_failed{false};
  server.OnListenError() = [&](zor::TZorConnection*, const std::exception& e) {
    std::fprintf(stderr, "stream_report: %s\n", e.what());
    listen_failed = true;
    runtime.Stop();
  };
  runtime.Serve(server);
  server.Listen();
  const int code = runtime.Run();
  return listen_failed ? 1 : code;
  // [/guide:listen-error]
}
