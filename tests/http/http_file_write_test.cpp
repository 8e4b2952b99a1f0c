// Writing pieces of an open file through the HTTP server component: the same
// bytes, checks and errors as writing the bytes themselves, on every kind of
// transport (from the file where the socket can, read here where it cannot).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "http/support/http_test_server.h"

namespace zor::test {
namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + i / 1009) % 251);
  return s;
}

class HttpFileWriteTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    char name[] = "/tmp/zor_http_file_XXXXXX";
    UniqueFd w(::mkstemp(name));
    path_ = name;
    ASSERT_EQ(::write(w.Get(), content_.data(), content_.size()),
              static_cast<ssize_t>(content_.size()));
    file_ = std::make_shared<const UniqueFd>(::open(name, O_RDONLY | O_CLOEXEC));
    if (GetParam() == Transport::kBlocking) server.Server().SetBlocking(true);
  }
  void TearDown() override { ::unlink(path_.c_str()); }
  RawClient Client() { return RawClient(env.Loop(), server.Port()); }

  HttpTestEnv env;
  TestServer server{env, GetParam() == Transport::kMultiThreaded};
  const std::string content_ = Pattern(40000);
  std::string path_;
  std::shared_ptr<const UniqueFd> file_;
};

INSTANTIATE_TEST_SUITE_P(Transports, HttpFileWriteTest,
                         ::testing::Values(Transport::kMainLoop, Transport::kMultiThreaded,
                                           Transport::kBlocking),
                         [](const auto& p) { return TransportName(p.param); });

std::string Head(size_t length) {
  return "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: " + std::to_string(length) + "\r\n\r\n";
}

// Pieces written one per data-sent event, as the file provider does, come
// out as the file; a write past the announced length or after the answer is
// refused with the texts of a write of bytes.
TEST_P(HttpFileWriteTest, PiecesComeOutAsTheFileWithTheChecksOfAWrite) {
  const int64_t size = static_cast<int64_t>(content_.size());
  auto next_piece = [this, size](TZorHttpServer& c) {
    const int64_t out = c.Response().ContentOut;
    if (out >= size) return;
    c.WriteFile(file_, out, std::min<int64_t>(16000, size - out));
  };
  auto refused = [this](TZorHttpServer& c, int64_t length) {
    try {
      c.WriteFile(file_, 0, length);
      server.seen.Add("no error");
    } catch (const std::exception& e) {
      server.seen.Add(e.what());
    }
  };
  server.on_data = [&](TZorHttpServer& c) {
    if (!c.Request().Complete) return;
    c.Response().SetContentLength(size);
    c.WriteHeader(true);
    server.seen.Add(c.WritesFiles() ? "from the file" : "as bytes");
    refused(c, size + 1);
    next_piece(c);
  };
  server.on_sent = [&](TZorHttpServer& c) {
    next_piece(c);
    if (c.Response().Sent && server.seen.Count("Error! Answer") == 0) refused(c, 1);
  };
  ASSERT_GT(server.Start(), 0);
  RawClient a = Client();
  a.Send("GET /f HTTP/1.1\r\n\r\nGET /f HTTP/1.1\r\n\r\n");
  const std::string expected = Head(content_.size()) + content_;
  EXPECT_TRUE(a.ReadResponses(2, 10000) == expected + expected)
      << "received " << a.Received().size() << " of " << 2 * expected.size();
  EXPECT_EQ(server.seen.Count(GetParam() == Transport::kBlocking ? "as bytes" : "from the file"),
            2u);
  EXPECT_EQ(server.seen.Count("Error! Sending more data out than specified in header."), 2u);
  EXPECT_EQ(server.seen.Count("Error! Answer allready sent for this request."), 1u);
  EXPECT_EQ(server.seen.Count("no error"), 0u);
  // A last data-sent event may still be on its way on a worker: the handlers
  // use this body's lambdas, so the server stops before they go.
  server.Stop();
}

// Before the head is out the bytes are collected like written ones; a span
// the file cannot fill closes the connection rather than leave the client
// waiting for bytes that never come.
TEST_P(HttpFileWriteTest, CollectedSpansAndSpansPastTheEnd) {
  server.on_data = [&](TZorHttpServer& c) {
    if (!c.Request().Complete) return;
    if (c.Request().FileName == "/collected") {
      c.WriteFile(file_, 100, 50);
      c.Write("!");
    } else {
      c.Response().SetContentLength(1000);
      c.WriteHeader(true);
      c.WriteFile(file_, static_cast<int64_t>(content_.size()) - 10, 1000);
    }
  };
  ASSERT_GT(server.Start(), 0);
  RawClient a = Client();
  a.Send("GET /collected HTTP/1.1\r\n\r\n");
  EXPECT_EQ(a.ReadResponses(1), Head(51) + content_.substr(100, 50) + "!");
  RawClient b = Client();
  b.Send("GET /short HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_LE(b.Received().size(), Head(1000).size() + 10);
}

// Whether a file handed over now goes out at once: so with nothing waiting,
// not while bytes the network has not taken wait before it (the file provider
// joins the pieces of a small file only in the first case).
TEST_P(HttpFileWriteTest, FilesGoOutAtOnceOnlyWithNothingWaiting) {
  const std::string large(16 << 20, 'x');  // more than the network takes at once
  server.on_data = [&](TZorHttpServer& c) {
    if (!c.Request().Complete) return;
    c.Response().SetContentLength(static_cast<int64_t>(large.size() + content_.size()));
    c.WriteHeader(true);
    server.seen.Add(c.WritesFilesAtOnce() ? "at once before" : "waits before");
    c.WriteEx(large);
    server.seen.Add(c.WritesFilesAtOnce() ? "at once behind" : "waits behind");
    c.WriteFile(file_, 0, static_cast<int64_t>(content_.size()));
  };
  ASSERT_GT(server.Start(), 0);
  RawClient a = Client();
  a.Send("GET /f HTTP/1.1\r\n\r\n");
  const std::string expected = Head(large.size() + content_.size()) + large + content_;
  EXPECT_TRUE(a.ReadResponses(1, 20000) == expected)
      << "received " << a.Received().size() << " of " << expected.size();
  // A socket that does not send from files never says so.
  const bool files = GetParam() != Transport::kBlocking;
  EXPECT_EQ(server.seen.Count(files ? "at once before" : "waits before"), 1u);
  EXPECT_EQ(server.seen.Count("waits behind"), 1u);
  server.Stop();
}

}  // namespace
}  // namespace zor::test
