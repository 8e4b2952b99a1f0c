// The server copy's own request and response records across keep-alive
// requests: an idle connection keeps them cleared, and the next request (on
// the same or another connection) finds records that show nothing of the one
// before; a handler that looks at them after a response sees them cleared.
// Each case runs on the main loop and on virtual threads.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/http/support/http_test_server.h"
#include "zor/http/http_server.h"

namespace zor::test {
namespace {

class HttpRecordsTest : public ::testing::TestWithParam<bool> {
 protected:
  HttpTestEnv env;
  TestServer server{env, GetParam()};
  RawClient Client() { return RawClient(env.Loop(), server.Port()); }
};

INSTANTIATE_TEST_SUITE_P(Modes, HttpRecordsTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "MultiThreaded" : "MainLoop"; });

// Everything of the records a request could leave behind.
std::string Leftovers(TZorHttpServer& c) {
  TZorServerRequest& q = c.Request();
  TZorServerResponse& r = c.Response();
  std::string s = "fields=" + std::to_string(q.FieldCount()) + " x=" + q.GetHeader("X-MARK") +
                  " info=" + (q.HasInfo() ? q.Info().Text("mark") : "-") +
                  " query=" + (q.HasQuery() ? q.Query().Text() : "-") +
                  " cookies=" + (q.HasCookies() ? "1" : "0") +
                  " accepted=" + (q.Accepted ? "1" : "0") + " in=" + std::to_string(q.ContentIn);
  s += " | status=" + std::to_string(r.StatusCode) + " " + r.StatusText +
       " rfields=" + std::to_string(r.FieldCount()) + " out=" + std::to_string(r.ContentOut) +
       (r.HeaderSent || r.Sent || r.Done ? " flags" : "");
  return s;
}

// At its first step each request notes what its records held before the
// handler touched them, beyond what the reader put in, then leaves as much
// behind as it can: an Info value, a response field, another status.
void MarkEveryRequest(TestServer& s) {
  s.on_data = [&s](TZorHttpServer& c) {
    TZorServerRequest& q = c.Request();
    if (!q.Complete) return;
    s.seen.Add(q.FileName + " info=" + (q.HasInfo() ? q.Info().Text("mark") : "-") +
               " rfields=" + std::to_string(c.Response().FieldCount()) +
               " status=" + std::to_string(c.Response().StatusCode));
    q.Info().SetText("mark", q.FileName);
    c.Response().StatusCode = 201;
    c.Response().StatusText = "Made";
    c.Response().SetHeader("X-Left", q.FileName);
    c.Write(q.FileName);
  };
}

TEST_P(HttpRecordsTest, KeepAliveRequestsFindNothingOfTheOneBefore) {
  MarkEveryRequest(server);
  ASSERT_GT(server.Start(), 0);
  RawClient a = Client();
  a.Send("GET /one?q=1 HTTP/1.1\r\nX-Mark: one\r\nCookie: c=1\r\nContent-Length: 2\r\n\r\nab");
  a.ReadResponses(1);
  // Idle in between, then again on the same connection and on another one,
  // which takes the records the first gave back.
  a.Send("GET /two HTTP/1.1\r\n\r\n");
  a.ReadResponses(2);
  RawClient b = Client();
  b.Send("GET /three HTTP/1.1\r\n\r\n");
  b.ReadResponses(1);

  EXPECT_EQ(a.Received(),
            "HTTP/1.1 201 Made\r\nX-Left: /one\r\nCONTENT-LENGTH: 4\r\n\r\n/one"
            "HTTP/1.1 201 Made\r\nX-Left: /two\r\nCONTENT-LENGTH: 4\r\n\r\n/two");
  EXPECT_EQ(b.Received(), "HTTP/1.1 201 Made\r\nX-Left: /three\r\nCONTENT-LENGTH: 6\r\n\r\n/three");
  const auto seen = server.seen.Copy();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "/one info=- rfields=0 status=200");
  EXPECT_EQ(seen[1], "/two info=- rfields=0 status=200");
  EXPECT_EQ(seen[2], "/three info=- rfields=0 status=200");
}

TEST_P(HttpRecordsTest, HandlersAfterTheResponseSeeClearedRecords) {
  MarkEveryRequest(server);
  std::mutex m;
  std::string at_disconnect;
  std::string ready_after_done;
  server.Server().OnReadyToSend() = [&](TZorConnection* sender) {
    auto& c = *static_cast<TZorHttpServer*>(sender);
    std::lock_guard<std::mutex> lock(m);
    if (c.Response().Done) ready_after_done = "done";
  };
  server.Server().OnDisconnect() = [&](TZorConnection* sender) {
    auto& c = *static_cast<TZorHttpServer*>(sender);
    std::lock_guard<std::mutex> lock(m);
    at_disconnect = Leftovers(c);
    // What a disconnect handler leaves is dropped with the connection.
    c.Request().Info().SetText("late", "x");
  };
  ASSERT_GT(server.Start(), 0);
  {
    RawClient a = Client();
    a.Send("GET /one HTTP/1.1\r\nX-Mark: one\r\n\r\n");
    a.ReadResponses(1);
  }
  ASSERT_TRUE(PumpUntil(env.Loop(), [&] {
    std::lock_guard<std::mutex> lock(m);
    return !at_disconnect.empty();
  }));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(ready_after_done, "done") << "the records are given back only after the events";
  EXPECT_EQ(at_disconnect,
            "fields=0 x= info=- query=- cookies=0 accepted=0 in=0 | status=200 OK rfields=0 out=0");
}

// A handler keeps a reference to its connection's records across requests
// while another connection is served in between: the reference stays that
// connection's own, and never shows the other connection's request.
TEST_P(HttpRecordsTest, AKeptRecordStaysWithItsConnection) {
  std::mutex m;
  TZorServerRequest* kept_request = nullptr;
  TZorServerResponse* kept_response = nullptr;
  server.on_data = [&](TZorHttpServer& c) {
    TZorServerRequest& q = c.Request();
    if (!q.Complete) return;
    std::lock_guard<std::mutex> lock(m);
    if (q.FileName == "/a1") {
      kept_request = &q;
      kept_response = &c.Response();
    } else if (q.FileName == "/b") {
      server.seen.Add(std::string("b uses the kept records: ") +
                      (&q == kept_request || &c.Response() == kept_response ? "yes" : "no"));
    } else if (q.FileName == "/a2") {
      server.seen.Add(std::string("a2 has the kept records: ") +
                      (&q == kept_request && &c.Response() == kept_response ? "yes" : "no"));
    }
    c.Write(q.FileName);
  };
  ASSERT_GT(server.Start(), 0);
  RawClient a = Client();
  a.Send("GET /a1 HTTP/1.1\r\n\r\n");
  a.ReadResponses(1);
  RawClient b = Client();
  b.Send("GET /b HTTP/1.1\r\n\r\n");
  b.ReadResponses(1);
  a.Send("GET /a2 HTTP/1.1\r\n\r\n");
  a.ReadResponses(2);
  EXPECT_EQ(server.seen.Copy(), (std::vector<std::string>{"b uses the kept records: no",
                                                          "a2 has the kept records: yes"}));
}

// On the main loop, where the test's thread may look at the copy itself.
class HttpRecordsMainLoopTest : public ::testing::Test {
 protected:
  HttpTestEnv env;
  TestServer server{env, false};
  RawClient Client() { return RawClient(env.Loop(), server.Port()); }
};

TEST_F(HttpRecordsMainLoopTest, AnIdleConnectionKeepsItsClearedRecords) {
  TZorHttpServer* copy = nullptr;
  server.on_data = [&](TZorHttpServer& c) {
    copy = &c;
    if (c.Request().Complete) c.Write("x");
  };
  ASSERT_GT(server.Start(), 0);
  RawClient a = Client();
  a.Send("GET /one HTTP/1.1\r\nX-Mark: one\r\n\r\n");
  a.ReadResponses(1);
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->HoldsRecords());
  EXPECT_FALSE(copy->Request().HoldsFieldStore()) << "the fields' storage went back to the thread";
  EXPECT_FALSE(copy->Response().HoldsFieldStore());
  EXPECT_EQ(Leftovers(*copy),
            "fields=0 x= info=- query=- cookies=0 accepted=0 in=0 | status=200 OK rfields=0 out=0");
  EXPECT_FALSE(a.PeerClosed());
}

}  // namespace
}  // namespace zor::test
