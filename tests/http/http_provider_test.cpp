// The HTTP writer against real clients' needs, on every transport: a HEAD
// request gets GET's head and no body, a client that expects 100-continue is
// told to send its body (once, and only when nothing has decided the
// answer), a cookie goes out whole, and a body after an empty head is
// followed by the close.
#include "zor/http/http_provider.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/http/support/http_test_server.h"
#include "zor/http/http_server.h"

namespace zor::test {
namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The head production sends, field by field: status line version by the
// close flag, the fields in the order set, an emptied field left out.
TEST(HttpResponseHead, StatusLineFieldsAndEnd) {
  struct Case {
    const char* name;
    bool close;
    int32_t code;
    const char* text;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string head;
  };
  const Case cases[] = {
      {"keep-alive",
       false,
       200,
       "OK",
       {{"CONTENT-LENGTH", "5"}},
       "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5\r\n\r\n"},
      {"closing",
       true,
       404,
       "Not Found",
       {{"CONTENT-LENGTH", "0"}, {"CONNECTION", "close"}},
       "HTTP/1.0 404 Not Found\r\nCONTENT-LENGTH: 0\r\nCONNECTION: close\r\n\r\n"},
      {"no fields", false, 204, "No Content", {}, "HTTP/1.1 204 No Content\r\n\r\n"},
      {"emptied field",
       false,
       500,
       "Internal Server Error",
       {{"X-A", "1"}, {"X-A", ""}, {"X-B", "2"}},
       "HTTP/1.1 500 Internal Server Error\r\nX-B: 2\r\n\r\n"},
  };
  for (const Case& c : cases) {
    TZorServerResponse response;
    response.StatusCode = c.code;
    response.StatusText = c.text;
    for (const auto& [name, value] : c.fields) response.SetHeaderUpper(name, value);
    std::string head = "kept:";
    AppendResponseHead(head, c.close, response);
    EXPECT_EQ(head, "kept:" + c.head) << c.name;
  }
}

class HttpProviderTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (GetParam() == Transport::kBlocking) server.Server().SetBlocking(true);
  }
  RawClient Client() { return RawClient(env.Loop(), server.Port()); }
  // The body read so far by the handler (handlers may run on a worker).
  std::string TakeBody(TZorHttpServer& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ += c.Read();
    return body_;
  }
  // Between cases: what the handler saw and read is forgotten.
  void Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    body_.clear();
    std::lock_guard<std::mutex> seen_lock(server.seen.mutex);
    server.seen.log.clear();
  }

  HttpTestEnv env;
  TestServer server{env, GetParam() == Transport::kMultiThreaded};

 private:
  std::mutex mutex_;
  std::string body_;
};

INSTANTIATE_TEST_SUITE_P(Transports, HttpProviderTest,
                         ::testing::Values(Transport::kMainLoop, Transport::kMultiThreaded,
                                           Transport::kBlocking),
                         [](const auto& p) { return TransportName(p.param); });

std::string Head(size_t length, std::string_view more = "") {
  return "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: " + std::to_string(length) + "\r\n" +
         std::string(more) + "\r\n";
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 991) % 26);
  return s;
}

// ---- HEAD ----

class HttpHeadTest : public HttpProviderTest {
 protected:
  void SetUp() override {
    HttpProviderTest::SetUp();
    char name[] = "/tmp/zor_http_head_XXXXXX";
    UniqueFd w(::mkstemp(name));
    path_ = name;
    ASSERT_EQ(::write(w.Get(), file_.data(), file_.size()), static_cast<ssize_t>(file_.size()));
    fd_ = std::make_shared<const UniqueFd>(::open(name, O_RDONLY | O_CLOEXEC));
    Serve();
  }
  // The handlers reach this fixture: the server stops (its connection
  // threads ended) before the fixture's own members go.
  void TearDown() override {
    server.Stop();
    ::unlink(path_.c_str());
  }

  // The handlers know nothing of HEAD. "/page" is written without a
  // Content-Length; "/four" gets a head with its Content-Length and then its
  // body in the same event; "/file" and "/empty" are served as the file
  // provider serves a file: the head with its Content-Length from the check,
  // then one piece per data-received and data-sent event, at ContentOut.
  void Serve() {
    server.Provider().OnCheckRequest = [this](TZorConnection* sender) {
      auto& c = *static_cast<TZorHttpServer*>(sender);
      c.Accept();
      const int64_t size = FileSize(c);
      if (size < 0) return;
      c.Response().SetContentLength(size);
      c.WriteHeader(true);
    };
    auto piece = [this](TZorHttpServer& c) {
      const int64_t size = FileSize(c);
      const int64_t out = c.Response().ContentOut;
      if (size < 0 || out >= size) return;
      server.seen.Add("piece " + c.Request().Method());
      c.WriteFile(fd_, out, std::min<int64_t>(16000, size - out));
    };
    server.on_data = [this, piece](TZorHttpServer& c) {
      server.seen.Add("data " + c.Request().Method());
      if (c.Request().FileName == "/page") {
        if (c.Request().Complete) c.Write("the page");
      } else if (c.Request().FileName == "/four") {
        c.Response().SetContentLength(4);
        c.Response().SetHeader("X-Kind", "four");
        c.WriteHeader(true);
        c.Write("fo");
        c.WriteEx("ur");
      } else {
        piece(c);
      }
    };
    server.on_sent = piece;
  }
  int64_t FileSize(TZorHttpServer& c) const {
    if (c.Request().FileName == "/file") return static_cast<int64_t>(file_.size());
    return c.Request().FileName == "/empty" ? 0 : -1;
  }

  const std::string file_ = Pattern(40000);
  std::string path_;
  std::shared_ptr<const UniqueFd> fd_;
};

INSTANTIATE_TEST_SUITE_P(Transports, HttpHeadTest,
                         ::testing::Values(Transport::kMainLoop, Transport::kMultiThreaded,
                                           Transport::kBlocking),
                         [](const auto& p) { return TransportName(p.param); });

// HEAD and then GET for the same resource on one connection: the HEAD
// response is GET's head alone, so the GET response follows right behind it
// (a body byte too many would show in front of the second head). A file
// served from the check gets no data-received event and writes no piece for
// HEAD.
TEST_P(HttpHeadTest, HeadGetsTheHeadOfGetAndNoBody) {
  struct Case {
    const char* path;
    std::string head;  // of both responses
    std::string body;  // of the GET response
    size_t data_events_of_head;
  };
  const Case cases[] = {
      {"/page", Head(8), "the page", 1},
      {"/four", Head(4, "X-Kind: four\r\n"), "four", 1},
      {"/file", Head(file_.size()), file_, 0},
      {"/empty", Head(0), "", 0},
  };
  ASSERT_GT(server.Start(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Forget();
    RawClient a = Client();
    a.Send(std::string("HEAD ") + c.path + " HTTP/1.1\r\n\r\nGET " + c.path + " HTTP/1.1\r\n\r\n");
    const std::string expected = c.head + c.head + c.body;
    a.ReadUntil([&](const std::string& s) { return s.size() >= expected.size(); }, 10000);
    EXPECT_TRUE(a.Received() == expected)
        << "received " << a.Received().size() << " bytes of " << expected.size() << ":\n"
        << a.Received().substr(0, 200);
    EXPECT_FALSE(a.PeerClosed());
    EXPECT_EQ(server.seen.Count("data HEAD"), c.data_events_of_head);
    EXPECT_EQ(server.seen.Count("piece HEAD"), 0u);
    // A kept-alive HTTP/1.0 HEAD is answered the same way.
    RawClient b = Client();
    b.Send(std::string("HEAD ") + c.path + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET " +
           c.path + " HTTP/1.1\r\n\r\n");
    const std::string head10 =
        c.head.substr(0, c.head.size() - 2) + "CONNECTION: keep-alive\r\n\r\n";
    const std::string expected10 = head10 + c.head + c.body;
    b.ReadUntil([&](const std::string& s) { return s.size() >= expected10.size(); }, 10000);
    EXPECT_TRUE(b.Received() == expected10) << b.Received().substr(0, 200);
  }
}

// ---- Expect: 100-continue ----

struct ExpectCase {
  const char* name;
  std::string head;
  std::string body;        // sent once the first dispatch was seen
  bool wait_for_continue;  // the body is sent only after the 100 came
  std::string expected;    // the whole stream
  bool closes;
};

// The handler answers "/now" at once and everything else, once complete,
// with the body it read.
TEST_P(HttpProviderTest, ContinueIsSentOnceUnlessTheAnswerIsDecided) {
  server.on_data = [this](TZorHttpServer& c) {
    server.seen.Add("data " + c.Request().FileName);
    const std::string body = TakeBody(c);
    if (c.Request().FileName == "/now") {
      if (!c.Response().HeaderSent) c.Write("now");
      return;
    }
    if (c.Request().Complete) c.Write(body);
  };
  server.Provider().OnCheckRequest = [](TZorConnection* sender) {
    auto& c = *static_cast<TZorHttpServer*>(sender);
    if (c.Request().FileName != "/refused") c.Accept();
  };
  const std::string cont(kContinue);
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const ExpectCase cases[] = {
      {"asked, the body waits for it",
       "POST /a HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", "hello", true,
       cont + Head(5) + "hello", false},
      {"the value compared without case",
       "POST /a HTTP/1.1\r\nContent-Length: 2\r\nEXPECT: 100-Continue\r\n\r\n", "hi", true,
       cont + Head(2) + "hi", false},
      {"a chunked body", "POST /a HTTP/1.1\r\n" + chunked + "Expect: 100-continue\r\n\r\n",
       "a\r\n0123456789\r\n0\r\n\r\n", true, cont + Head(10) + "0123456789", false},
      {"the body came with the head",
       "POST /a HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc", "", false,
       Head(3) + "abc", false},
      {"the body started with the head",
       "POST /a HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\na", "bc", false,
       Head(3) + "abc", false},
      {"no body", "GET /a HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", "", false, Head(0), false},
      {"HTTP/1.0", "POST /a HTTP/1.0\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n", "hi",
       false, "HTTP/1.0 200 OK\r\nCONTENT-LENGTH: 2\r\nCONNECTION: close\r\n\r\nhi", true},
      {"the handler answered at once",
       "POST /now HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", "", false,
       Head(3) + "now", false},
      {"the request was refused",
       "POST /refused HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", "", false, "",
       true},
      {"another expectation",
       "POST /a HTTP/1.1\r\nContent-Length: 5\r\nExpect: something-else\r\n\r\n", "", false,
       "HTTP/1.0 417 Expectation Failed\r\nCONTENT-LENGTH: 0\r\nCONNECTION: close\r\n\r\n", true},
  };
  ASSERT_GT(server.Start(), 0);
  for (const ExpectCase& c : cases) {
    SCOPED_TRACE(c.name);
    Forget();
    RawClient a = Client();
    a.Send(c.head);
    if (c.wait_for_continue) {
      a.ReadUntil([](const std::string& s) { return s.find("100 Continue") != std::string::npos; });
      EXPECT_EQ(a.Received(), std::string(kContinue));
      // Half of the body, and the reader waits for the rest once more: the
      // 100 is not sent again.
      const size_t seen = server.seen.Count("data");
      a.Send(c.body.substr(0, c.body.size() / 2));
      PumpUntil(env.Loop(), [&] { return server.seen.Count("data") > seen; });
      a.Send(c.body.substr(c.body.size() / 2));
    } else if (!c.body.empty()) {
      // The first dispatch has run: whatever the reader then decides about
      // the 100 is written before the body is read.
      PumpUntil(env.Loop(), [this] { return server.seen.Count("data") > 0; });
    }
    if (!c.body.empty() && !c.wait_for_continue) a.Send(c.body);
    if (c.closes)
      a.WaitClosed();
    else
      a.ReadUntil([&](const std::string& s) { return s.size() >= c.expected.size(); });
    EXPECT_EQ(a.Received(), c.expected);
    EXPECT_EQ(a.PeerClosed(), c.closes);
    if (std::string(c.name) == "another expectation") {
      EXPECT_EQ(server.seen.Count("data"), 0u) << "the request is never dispatched";
    }
  }
}

// ---- Set-Cookie ----

// Each cookie the handler sets goes out whole, attributes and all, on a line
// of its own, whichever way it was set.
TEST_P(HttpProviderTest, EachCookieGoesOutWholeOnItsOwnLine) {
  server.on_data = [](TZorHttpServer& c) {
    if (!c.Request().Complete) return;
    c.Response().SetHeader("Set-Cookie", "id=1; Path=/; HttpOnly");
    c.Response().SetHeaderUpper("SET-COOKIE", "theme=dark; Max-Age=60; Secure");
    c.WriteHeader("Set-Cookie: lang=en; SameSite=Lax\r\nCONTENT-LENGTH: 2\r\n", false);
    c.Write("ok");
  };
  ASSERT_GT(server.Start(), 0);
  RawClient a = Client();
  a.Send("GET /c HTTP/1.1\r\n\r\n");
  EXPECT_EQ(a.ReadResponses(1),
            "HTTP/1.1 200 OK\r\n"
            "SET-COOKIE: id=1; Path=/; HttpOnly\r\n"
            "SET-COOKIE: theme=dark; Max-Age=60; Secure\r\n"
            "SET-COOKIE: lang=en; SameSite=Lax\r\n"
            "CONTENT-LENGTH: 2\r\n\r\nok");
}

// ---- A body after an empty head ----

// The body alone goes out, however many events write it, and the connection
// closes once a data-sent event brings no more; with no body at all, once the
// event that wrote the empty head ends.
TEST_P(HttpProviderTest, BodyAfterAnEmptyHeadIsFollowedByTheClose) {
  const std::string raw = "HTTP/1.0 200 OK\r\n\r\n";
  struct Case {
    const char* name;
    int parts;  // written one per event: data-received, then data-sent
  };
  const Case cases[] = {{"no body", 0}, {"in one event", 1}, {"in three events", 3}};
  std::atomic<int> parts{0};
  server.on_data = [&](TZorHttpServer& c) {
    if (!c.Request().Complete) return;
    c.WriteHeader("", true);
    if (parts > 0) c.Write(raw + "part 1;");
  };
  server.on_sent = [&](TZorHttpServer& c) {
    const int64_t written = c.Response().ContentOut;
    const int64_t one = static_cast<int64_t>(raw.size() + 7);
    const int64_t next = written == one ? 2 : written == one + 7 ? 3 : 0;
    if (next > 0 && next <= parts) c.Write("part " + std::to_string(next) + ";");
  };
  ASSERT_GT(server.Start(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parts = c.parts;
    RawClient a = Client();
    a.Send("GET /raw HTTP/1.1\r\n\r\n");
    std::string expected = c.parts > 0 ? raw : "";
    for (int i = 1; i <= c.parts; ++i) expected += "part " + std::to_string(i) + ";";
    EXPECT_TRUE(a.WaitClosed()) << "the close after the body never came";
    EXPECT_EQ(a.Received(), expected);
  }
}

}  // namespace
}  // namespace zor::test
