// The HTTP server's send path end to end: pieces of an announced body, a
// handler that stops writing, a body of unknown length and a large collected
// body, each with MultiThreaded off and on. Bytes the socket holds back for a
// body's next piece would reach the client only after the kernel's 200 ms,
// so every response here must arrive well before that.
#include <gtest/gtest.h>

#include <string>

#include "zor/http/http_server.h"
#include "zor/platform/clock.h"
#include "tests/http/support/http_test_server.h"

namespace zor::test {
namespace {

constexpr int64_t kPiece = 16000;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

class HttpSendPathTest : public ::testing::TestWithParam<bool> {
 protected:
  HttpTestEnv env;
  TestServer server{env, GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Modes, HttpSendPathTest, ::testing::Values(false, true),
                         [](const auto& p) {
                           return p.param ? "MultiThreaded" : "MainLoop";
                         });

// The next piece of the announced body, one per event, as the file
// provider sends a file.
void WriteNextPiece(TZorHttpServer& c) {
  TZorServerResponse& r = c.Response();
  const int64_t left = r.ContentLength() - r.ContentOut;
  if (left <= 0) return;
  const int64_t n = std::min(kPiece, left);
  c.WriteEx(
      Pattern(static_cast<size_t>(r.ContentOut + n)).substr(static_cast<size_t>(r.ContentOut)));
}

TEST_P(HttpSendPathTest, EveryResponseArrivesWholeAndAtOnce) {
  server.on_data = [](TZorHttpServer& c) {
    if (!c.Request().Complete) return;
    const std::string path = c.Request().FileName;
    if (path == "/pieces") {
      c.Response().SetContentLength(2 * kPiece + kPiece / 2);
      c.WriteHeader(true);
      WriteNextPiece(c);
    } else if (path == "/stops") {
      c.Response().SetContentLength(100);
      c.Write(std::string(60, 'a'));  // and nothing more
    } else if (path == "/unknown") {
      c.WriteHeader("HTTP/1.1 200 OK\r\nX-A: b\r\n", true);
      c.Write("abc");
    } else if (path == "/collected") {
      const std::string big = Pattern(300000);
      for (size_t at = 0; at < big.size(); at += 100000) c.Write(big.substr(at, 100000));
    }
  };
  server.on_sent = [](TZorHttpServer& c) {
    if (c.Request().FileName == "/pieces") WriteNextPiece(c);
  };
  ASSERT_GT(server.Start(), 0);
  struct Case {
    const char* path;
    std::string expected;
    bool timed;
  };
  const Case cases[] = {
      {"/pieces", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 40000\r\n\r\n" + Pattern(40000), true},
      {"/stops", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 100\r\n\r\n" + std::string(60, 'a'), true},
      {"/unknown", "HTTP/1.1 200 OK\r\nX-A: b\r\n\r\nabc", true},
      {"/collected", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 300000\r\n\r\n" + Pattern(300000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RawClient a(env.Loop(), server.Port());
    ASSERT_TRUE(a.Connected());
    const uint64_t t0 = GetTickCount64();
    a.Send(std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n");
    a.ReadUntil([&](const std::string& got) { return got.size() >= c.expected.size(); });
    const uint64_t elapsed = GetTickCount64() - t0;
    EXPECT_TRUE(a.Received() == c.expected)
        << "received " << a.Received().size() << " of " << c.expected.size() << " bytes";
    if (c.timed) {
      EXPECT_LT(elapsed, 150u) << "bytes were held back";
    }
    EXPECT_FALSE(a.PeerClosed());
  }
}

// A keep-alive connection serves one response after the other, each with its
// head built afresh in the same storage.
TEST_P(HttpSendPathTest, HeadsOfSuccessiveResponsesDoNotCarryOver) {
  server.on_data = [](TZorHttpServer& c) {
    if (!c.Request().Complete) return;
    if (c.Request().FileName == "/long") {
      c.WriteHeader("HTTP/1.1 404 Not Found\r\nX-Long: " + std::string(700, 'h') + "\r\n" +
                        "Content-Length: 1\r\n",
                    false);
      c.Write("n");
    } else {
      c.Write(c.Request().FileName);
    }
  };
  ASSERT_GT(server.Start(), 0);
  RawClient a(env.Loop(), server.Port());
  a.Send("GET /a HTTP/1.1\r\n\r\nGET /long HTTP/1.1\r\n\r\nGET /bc HTTP/1.1\r\n\r\n");
  EXPECT_EQ(a.ReadResponses(3),
            "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 2\r\n\r\n/a"
            "HTTP/1.1 404 Not Found\r\nX-Long: " +
                std::string(700, 'h') +
                "\r\nContent-Length: 1\r\n\r\nn"
                "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 3\r\n\r\n/bc");
}

}  // namespace
}  // namespace zor::test
