// The HTTP server end to end: a TZorHttpServer on a loopback port, raw client
// sockets, each case run with MultiThreaded off (main loop) and on (virtual
// threads on the pool).
#include "zor/http/http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "zor/conn/server.h"
#include "zor/conn/timeouts.h"
#include "tests/http/support/http_test_server.h"
#include "zor/threads/thread_pool.h"

namespace zor::test {
namespace {

// Flattens the request state of one event into a line that tests compare as a whole, e.g. "GET /a
// q=x=1&y=2 close=0 started=1 complete=1 in=0". The first "q=" is this function's own label, and
// Query() is touched only when HasQuery() says there is one.
std::string Describe(TZorHttpServer& c) {
  TZorServerRequest& r = c.Request();
  return r.Method() + " " + r.FileName + " q=" + (r.HasQuery() ? r.Query().Text() : "") +
         " close=" + (r.Close ? "1" : "0") + " started=" + (r.Started ? "1" : "0") +
         " complete=" + (r.Complete ? "1" : "0") + " in=" + std::to_string(r.ContentIn);
}

// Runs each case once per threading mode, taken from GetParam(). The env member must stay declared
// before server: server's initializer uses it, and since members are destroyed in reverse order,
// env also outlives the server.
class HttpServerTest : public ::testing::TestWithParam<bool> {
 protected:
  HttpTestEnv env;
  TestServer server{env, GetParam()};
  int Start() { return server.Start(); }
  // Call Start() first, because the client connects to the port the listening server reports.
  RawClient Client() { return RawClient(env.Loop(), server.Port()); }
};

INSTANTIATE_TEST_SUITE_P(Modes, HttpServerTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "MultiThreaded" : "MainLoop"; });

// Answers "<path>" once the request is complete.
void EchoPathWhenComplete(TestServer& s) {
  // The lambda holds s by reference and records each event, complete or not, before any answer is
  // written. A test that has read an answer can therefore rely on its entry being in seen.
  s.on_data = [&s](TZorHttpServer& c) {
    s.seen.Add(Describe(c));
    // Waiting for Complete gives one answer per request, even when a body spreads the request over
    // several events.
    if (c.Request().Complete) c.Write(c.Request().FileName);
  };
}

// Pins the exact bytes of the generated head for the combinations of protocol version and
// Connection header, and whether the connection stays open after each. Whole strings are compared,
// so header order, letter case and spacing all count.
TEST_P(HttpServerTest, HeadsByteForByte) {
  EchoPathWhenComplete(server);
  ASSERT_GT(Start(), 0);
  RawClient a = Client();
  a.Send("GET /abcde HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(a.ReadResponses(1), "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 6\r\n\r\n/abcde");
  EXPECT_FALSE(a.PeerClosed()) << "an HTTP/1.1 connection stays open";

  RawClient b = Client();
  b.Send("GET /x HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(b.WaitClosed());
  // Comparing after the close also proves that nothing follows the body.
  EXPECT_EQ(b.Received(), "HTTP/1.0 200 OK\r\nCONTENT-LENGTH: 2\r\nCONNECTION: close\r\n\r\n/x");

  RawClient c = Client();
  // A kept-alive HTTP/1.0 connection is told so: its client would wait for
  // a close otherwise.
  c.Send("GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
         "GET /l HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(c.ReadResponses(2),
            "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 2\r\nCONNECTION: keep-alive\r\n\r\n/k"
            "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 2\r\nCONNECTION: keep-alive\r\n\r\n/l");
  EXPECT_FALSE(c.PeerClosed());
  // The version in the status line goes with the fate of the connection, not with the request's
  // version: this HTTP/1.1 request asks for a close and is answered as HTTP/1.0, while the kept
  // HTTP/1.0 requests above are answered as HTTP/1.1.
  RawClient d = Client();
  d.Send("GET /c HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(d.WaitClosed());
  EXPECT_EQ(d.Received(), "HTTP/1.0 200 OK\r\nCONTENT-LENGTH: 2\r\nCONNECTION: close\r\n\r\n/c");
}

TEST_P(HttpServerTest, RequestLinesReachTheHandler) {
  EchoPathWhenComplete(server);
  Start();
  RawClient a = Client();
  // Two oddities in one send: a lower-case method, which the handler must see as "GET", and a
  // target with a space in it, of which only "/a" may reach FileName.
  a.Send("get /a?x=1&y=2 HTTP/1.1\r\n\r\nGET /a b HTTP/1.1\r\n\r\n");
  a.ReadResponses(2);
  // Both answers have been read by now, and the handler records before it writes, so the copy
  // holds both entries.
  const auto seen = server.seen.Copy();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "GET /a q=x=1&y=2 close=0 started=1 complete=1 in=0");
  EXPECT_EQ(seen[1], "GET /a q= close=0 started=1 complete=1 in=0") << "the target ends at a space";
}

// All three requests leave in a single send, so the server may find them together in one read and
// must still split them and answer in turn.
TEST_P(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  EchoPathWhenComplete(server);
  Start();
  RawClient a = Client();
  a.Send("GET /first HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\nGET /third HTTP/1.1\r\n\r\n");
  EXPECT_EQ(a.ReadResponses(3),
            "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 6\r\n\r\n/first"
            "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 7\r\n\r\n/second"
            "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 6\r\n\r\n/third");
}

TEST_P(HttpServerTest, BodyInPartsFiresThreeEvents) {
  server.on_data = [this](TZorHttpServer& c) {
    // Read() hands over what has come in since the previous event, while ContentIn keeps the
    // running total: the last event reads the 6 bytes "efghij" but reports in=10.
    server.seen.Add(Describe(c) + " body=" + c.Read());
    if (c.Request().Complete) c.Write("done");
  };
  Start();
  RawClient a = Client();
  a.Send("POST /f HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
  // Each part is sent only after the event of the part before it. Without these waits the kernel
  // could join the parts into one read, and fewer than three events would fire.
  PumpUntil(env.Loop(), [this] { return server.seen.Count("POST") == 1; });
  a.Send("abcd");
  PumpUntil(env.Loop(), [this] { return server.seen.Count("POST") == 2; });
  a.Send("efghij");
  a.ReadResponses(1);
  const auto seen = server.seen.Copy();
  ASSERT_EQ(seen.size(), 3u);
  // The head alone fires an event, with no body yet. Started is set on this first event only, and
  // Complete turns 1 once all 10 announced bytes are in.
  EXPECT_EQ(seen[0], "POST /f q= close=0 started=1 complete=0 in=0 body=");
  EXPECT_EQ(seen[1], "POST /f q= close=0 started=0 complete=0 in=4 body=abcd");
  EXPECT_EQ(seen[2], "POST /f q= close=0 started=0 complete=1 in=10 body=efghij");
}

TEST_P(HttpServerTest, ChunkedBodies) {
  // The handler may run on a connection's thread while the test body clears the string, so both
  // take this lock.
  std::mutex m;
  std::string body;
  server.on_data = [&](TZorHttpServer& c) {
    std::lock_guard<std::mutex> lock(m);
    body += c.Read();
    // ContentIn counts decoded bytes and not the chunk framing: 4 + 5 gives 9, and "Wikipedia/9"
    // is the 11 bytes announced in the answer.
    if (c.Request().Complete) c.Write(body + "/" + std::to_string(c.Request().ContentIn));
  };
  Start();
  RawClient a = Client();
  a.Send("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n");
  EXPECT_EQ(a.ReadResponses(1), "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 11\r\n\r\nWikipedia/9");

  {
    std::lock_guard<std::mutex> lock(m);
    body.clear();
  }
  RawClient b = Client();
  // The chunk-size line is cut after its first digit. What has arrived so far is a valid but
  // unfinished size, so the server has to wait for the rest of the line before judging it.
  b.Send("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1");
  // The predicate is never true, so this simply pumps the loop for 50 ms and gives the server time
  // to take in the lone "1" as a read of its own.
  PumpUntil(env.Loop(), [] { return false; }, 50);
  b.Send("g\r\n" + std::string(16, 'q') + "\r\n0\r\n\r\n");  // "1g" is no size
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_EQ(b.Received(), "") << "refused, with no handler of OnInvalidRequest to answer";
}

TEST_P(HttpServerTest, SizeLimitsAtTheirBoundaries) {
  // "GET /ab HTTP/1.1" is exactly 16 characters and passes, so the limit itself is still allowed.
  // The limits are set before Start(), so they are in force for each connection the test makes.
  server.Server().MaxRequestSize = 16;  // "GET /abc HTTP/1.1" is 17
  server.Server().MaxHeaderSize = 20;
  EchoPathWhenComplete(server);
  std::atomic<int> invalid{0};
  server.Server().OnInvalidRequest() = [&](TZorConnection* sender) {
    ++invalid;
    static_cast<TZorHttpServer*>(sender)->Write("bad");
  };
  Start();
  struct Case {
    const char* name;
    std::string request;
    bool rejected;
    // Stays empty for accepted cases, where it is not looked at.
    const char* status_line = "";  // of the refusal
  };
  // Each case breaks at most one limit. The "/h" request line has 15 characters, and "A: " with 16
  // digits makes a 19-character header; together they exceed 20 and still pass, so the request
  // line does not count toward MaxHeaderSize. "HELLO" is short enough for both limits and fails on
  // its form alone.
  const Case cases[] = {
      {"line at the limit", "GET /ab HTTP/1.1\r\n\r\n", false},
      {"line one over", "GET /abc HTTP/1.1\r\n\r\n", true, "HTTP/1.1 414 URI Too Long"},
      // Header lines of 21 bytes put the terminating CR LF CR LF at position 20.
      {"head at the limit", "GET /h HTTP/1.1\r\nA: 1234567890123456\r\n\r\n", false},
      {"head one over", "GET /h HTTP/1.1\r\nA: 12345678901234567\r\n\r\n", true,
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"no HTTP in the line", "HELLO\r\n\r\n", true, "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on across the cases, so each case compares with its value just before its
    // own request.
    const int before = invalid;
    RawClient a = Client();
    a.Send(c.request);
    if (c.rejected) {
      EXPECT_TRUE(a.WaitClosed());
      EXPECT_EQ(invalid, before + 1);
      // The handler's answer goes out with the refusal's status and a
      // Content-Length, before the close.
      EXPECT_EQ(a.Received(), std::string(c.status_line) + "\r\nCONTENT-LENGTH: 3\r\n\r\nbad");
    } else {
      EXPECT_EQ(CountResponses(a.ReadResponses(1)), 1u);
      EXPECT_EQ(invalid, before);
    }
  }
}

// Body bytes reach a provider that reads them only once the request is
// Complete when it declares ReadsBody; otherwise what it left unread after
// each event is gone, and past MaxBodySize a body handed on is refused with
// 413 for OnInvalidRequest to answer.
TEST_P(HttpServerTest, BodiesAreKeptOnlyForAProviderThatReadsThem) {
  // Reads only at the end, on purpose: whatever came with earlier events is left unread, which is
  // the situation ReadsBody decides about.
  server.on_data = [this](TZorHttpServer& c) {
    server.seen.Add("in=" + std::to_string(c.Request().ContentIn));
    if (c.Request().Complete) c.Write("[" + c.Read() + "]");
  };
  server.Server().OnInvalidRequest() = [](TZorConnection* sender) {
    auto* http = static_cast<TZorHttpServer*>(sender);
    http->Write(std::to_string(http->Response().StatusCode));
  };
  // Both 8-byte posts below sit exactly on this limit and must be accepted; a body of 9 or more is
  // refused.
  server.Server().MaxBodySize = 8;
  Start();
  // The body in two reads, each awaited by its event.
  auto send_in_two = [this](RawClient& client, const std::string& head, const std::string& first,
                            const std::string& second) {
    // The count is taken before sending because seen keeps the events of earlier clients too. One
    // event more means the first part has been handled, so the second cannot merge with it.
    const size_t events = server.seen.Count("in=");
    client.Send(head + first);
    PumpUntil(env.Loop(), [&] { return server.seen.Count("in=") > events; });
    client.Send(second);
  };
  const std::string post = "POST /p HTTP/1.1\r\nContent-Length: 8\r\n\r\n";
  RawClient a = Client();
  send_in_two(a, post, "abcd", "efgh");
  EXPECT_EQ(a.ReadResponses(1), "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 6\r\n\r\n[efgh]")
      << "read only once complete, without ReadsBody: what came before is dropped";

  // The same two parts now come out as "[abcdefgh]", 10 bytes, where the client before got only
  // "[efgh]", 6 bytes.
  server.Provider().ReadsBody = true;
  RawClient b = Client();
  send_in_two(b, post, "abcd", "efgh");
  EXPECT_EQ(b.ReadResponses(1), "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 10\r\n\r\n[abcdefgh]");

  RawClient c = Client();
  // A chunked body announces no total, so the excess shows only as it arrives: the first 5 bytes
  // fit under 8, and the second chunk brings the sum to 10.
  send_in_two(c, "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nabcde\r\n",
              "5\r\nfghij\r\n0\r\n\r\n");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(c.Received(), "HTTP/1.1 413 Content Too Large\r\nCONTENT-LENGTH: 3\r\n\r\n413");

  RawClient d = Client();
  // No body byte is ever sent here. The announced length of 9 is enough for the refusal, which
  // therefore has to come from the head alone.
  d.Send("POST /p HTTP/1.1\r\nContent-Length: 9\r\n\r\n");
  EXPECT_TRUE(d.WaitClosed());
  EXPECT_EQ(d.Received(), "HTTP/1.1 413 Content Too Large\r\nCONTENT-LENGTH: 3\r\n\r\n413");
}

// A response that goes out before its request's body has ended: the rest
// of the body is read and dropped, and the request pipelined behind it on
// the kept connection is answered.
TEST_P(HttpServerTest, RequestBehindABodyAnsweredEarlyIsAnswered) {
  // HeaderSent keeps the later body events of "/early" from writing a second answer, which would
  // raise an error in the handler. Other paths wait for Complete as usual.
  server.on_data = [](TZorHttpServer& c) {
    if (c.Request().FileName == "/early" && !c.Response().HeaderSent) {
      c.Response().SetContentLength(5);
      c.Write("early");
    } else if (c.Request().FileName != "/early" && c.Request().Complete) {
      c.Write(c.Request().FileName);
    }
  };
  Start();
  for (const char* framing : {"Content-Length: 200000", "Transfer-Encoding: chunked"}) {
    SCOPED_TRACE(framing);
    // The first letter tells the two framings apart: 'T' for Transfer-Encoding, 'C' for
    // Content-Length.
    const bool chunked = framing[0] == 'T';
    RawClient a = Client();
    // A chunked head alone fires no event: its first chunk does.
    a.Send(std::string("POST /early HTTP/1.1\r\n") + framing + "\r\n\r\n" +
           (chunked ? "5\r\nhello\r\n" : ""));
    EXPECT_EQ(a.ReadResponses(1), "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5\r\n\r\nearly");
    // Four pieces of 50000 bytes make up the announced 200000. In the chunked run each piece is
    // one chunk, and c350 is 50000 in hexadecimal. All of it is sent after the answer has arrived,
    // so the server has to discard it without losing its place in the stream.
    for (int i = 0; i < 4; ++i) {
      const std::string piece(50000, static_cast<char>('a' + i));
      a.Send(chunked ? "c350\r\n" + piece + "\r\n" : piece);
    }
    // The next request travels right behind the end of the body, in the same send. If the server
    // dropped one byte too many or too few, "/next" would not be recognised.
    a.Send(std::string(chunked ? "0\r\n\r\n" : "") + "GET /next HTTP/1.1\r\n\r\n");
    // ReadResponses returns everything received on the connection so far, so the early answer is
    // part of the expected text again.
    EXPECT_EQ(a.ReadResponses(2),
              "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5\r\n\r\nearly"
              "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5\r\n\r\n/next");
    EXPECT_FALSE(a.PeerClosed());
  }
}

// Past the budget of all partial heads, the connection with the largest is
// refused (431) and closed on its own thread, while the others go on.
TEST_P(HttpServerTest, LargestPartialHeadGoesPastTheBudget) {
  // The count of partial heads is shared by all connections of the program, so it is cleared
  // before the test and again after it.
  ResetPartialHeads();
  PartialHeadBudget = 64 * 1024;
  EchoPathWhenComplete(server);
  server.Server().OnInvalidRequest() = [](TZorConnection* sender) {
    auto* http = static_cast<TZorHttpServer*>(sender);
    http->Write(std::to_string(http->Response().StatusCode));
  };
  Start();
  RawClient big = Client();
  // The head is left without its closing blank line, so its bytes stay counted as partial. The
  // waits after this send and the next fix the order of arrival: 40000, then 50000, both still
  // under the budget of 65536.
  big.Send("GET /big HTTP/1.1\r\nX: " + std::string(40000, 'b'));
  PumpUntil(env.Loop(), [] { return PartialHeadBytes() >= 40000; });
  RawClient small = Client();
  small.Send("GET /small HTTP/1.1\r\nX: " + std::string(10000, 's'));
  PumpUntil(env.Loop(), [] { return PartialHeadBytes() >= 50000; });
  RawClient last = Client();
  // This client's bytes are the ones that exceed the budget, yet the connection to go is the one
  // holding the most, so the newcomer and the small one must survive.
  last.Send("GET /last HTTP/1.1\r\nX: " + std::string(20000, 'l'));  // 70 000: big goes
  EXPECT_TRUE(big.WaitClosed());
  EXPECT_EQ(big.Received(),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nCONTENT-LENGTH: 3\r\n\r\n431");
  small.Send("\r\n\r\n");
  last.Send("\r\n\r\n");
  EXPECT_EQ(small.ReadResponses(1), "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 6\r\n\r\n/small");
  EXPECT_EQ(last.ReadResponses(1), "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5\r\n\r\n/last");
  // Heads that were completed and the one that was refused must all have been taken off the count;
  // a leftover would eat into the budget of later connections.
  EXPECT_EQ(PartialHeadBytes(), 0u);
  ResetPartialHeads();
}

// The refusal's answer carries its status and reaches a client that sends
// more after it: the close lingers instead of resetting the connection.
TEST_P(HttpServerTest, RefusalReachesAClientThatSendsMore) {
  server.Server().OnInvalidRequest() = [](TZorConnection* sender) {
    auto* c = static_cast<TZorHttpServer*>(sender);
    c->Write(std::to_string(c->Response().StatusCode));
  };
  // Anything recorded here would mean that a request reached the data handler, so the list has to
  // stay empty to the end.
  server.on_data = [this](TZorHttpServer& c) { server.seen.Add(c.Request().FileName); };
  Start();
  RawClient a = Client();
  // The transfer coding is refused with 501. Without a usable coding the end of the body is
  // unknown, so the GET behind it must not be taken for a request.
  a.Send("POST /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET /p HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(a.WaitClosed());
  EXPECT_EQ(a.Received(), "HTTP/1.1 501 Not Implemented\r\nCONTENT-LENGTH: 3\r\n\r\n501");
  EXPECT_FALSE(a.WasReset());
  a.Send(std::string(16384, 'x'));
  // The predicate stores the value it reads, since a second read would find it cleared. When all
  // is well no error turns up and the wait lasts its full 300 ms.
  int error = 0;  // reading it clears it
  PumpUntil(
      env.Loop(), [&] { return (error = a.SocketError()) != 0; }, 300);
  EXPECT_EQ(error, 0) << "input after the refusal is dropped, not reset";
  EXPECT_TRUE(server.seen.Copy().empty()) << "nothing of the refused stream was run";
}

// Misuses the write calls inside the handler and checks two things: the text of each error, and
// that the response bytes on the wire stay correct despite it. All four requests share one
// connection, so a damaged response would also spoil those after it.
TEST_P(HttpServerTest, ComponentWriteErrors) {
  server.on_data = [this](TZorHttpServer& c) {
    const std::string path = c.Request().FileName;
    // The exception is caught inside the handler and only its text is recorded. If it escaped, the
    // connection would be ended and the requests behind it never answered.
    auto expect_error = [&](const std::function<void()>& f) {
      try {
        f();
        server.seen.Add(path + ": no error");
      } catch (const std::exception& e) {
        server.seen.Add(path + ": " + e.what());
      }
    };
    if (path == "/twice") {
      c.Response().SetContentLength(2);
      c.Write("ok");
      expect_error([&] { c.Write("x"); });
    } else if (path == "/heads") {
      // A length of 0 makes the head the whole response, so the next request can follow without
      // any Write.
      c.Response().SetContentLength(0);
      c.WriteHeader(true);
      expect_error([&] { c.WriteHeader(true); });
    } else if (path == "/over") {
      // 60 + 50 would be 110 of 100 announced bytes, so the middle write throws. The final 40
      // bytes then fit exactly, which shows that the rejected write neither sent anything nor
      // moved the count.
      c.Response().SetContentLength(100);
      c.Write(std::string(60, 'a'));
      expect_error([&] { c.Write(std::string(50, 'b')); });
      c.Write(std::string(40, 'c'));
    } else if (path == "/collected") {
      // No length is set, so both writes are collected and sent under one computed length: 17 + 8
      // = 25.
      c.Write("Current time is: ");
      c.Write("12:00:00");
    }
  };
  Start();
  RawClient a = Client();
  a.Send("GET /twice HTTP/1.1\r\n\r\nGET /heads HTTP/1.1\r\n\r\nGET /over HTTP/1.1\r\n\r\n"
         "GET /collected HTTP/1.1\r\n\r\n");
  EXPECT_EQ(a.ReadResponses(4),
            "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 2\r\n\r\nok"
            "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 0\r\n\r\n"
            "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 100\r\n\r\n" +
                std::string(60, 'a') + std::string(40, 'c') +
                "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 25\r\n\r\nCurrent time is: 12:00:00");
  const auto seen = server.seen.Copy();
  ASSERT_EQ(seen.size(), 3u);
  // The spelling is part of the component's message and has to match it letter for letter.
  EXPECT_EQ(seen[0], "/twice: Error! Answer allready sent for this request.");
  EXPECT_EQ(seen[1], "/heads: Error! Sending multiple headers for one request.");
  EXPECT_EQ(seen[2], "/over: Error! Sending more data out than specified in header.");
}

TEST_P(HttpServerTest, HeadFromHeaderText) {
  server.on_data = [](TZorHttpServer& c) {
    if (!c.Request().Complete) return;
    if (c.Request().FileName == "/missing") {
      // The text carries its own status line and Content-Length, and the server adds only the
      // blank line that ends the head. The 3 bytes written next fill the announced length.
      c.WriteHeader("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nX-Note: a\r\n", false);
      c.Write("abc");
    } else {
      // No head at all: the body alone, then the close.
      c.WriteHeader(std::string(), true);
      c.Write("raw");
    }
  };
  Start();
  RawClient a = Client();
  a.Send("GET /missing HTTP/1.1\r\n\r\n");
  EXPECT_EQ(a.ReadResponses(1), "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nX-Note: a\r\n\r\nabc");
  RawClient b = Client();
  b.Send("GET /raw HTTP/1.1\r\n\r\n");
  // With no head there is no response to count, so the client waits for the three body bytes
  // instead.
  b.ReadUntil([](const std::string& got) { return got.size() >= 3; });
  EXPECT_EQ(b.Received(), "raw");
}

TEST_P(HttpServerTest, IdleConnectionsTimeOut) {
  server.Server().Timeout().AfterConnect = 1;
  EchoPathWhenComplete(server);
  Start();
  RawClient idle = Client();
  RawClient busy = Client();
  busy.Send("GET /x HTTP/1.1\r\n\r\n");
  busy.ReadResponses(1);
  // The clock starts after the other client's exchange, when part of the idle connection's time
  // has already run. The lower bound is therefore looser than the time-out itself.
  const uint64_t t0 = GetTickCount64();
  EXPECT_TRUE(idle.WaitClosed(5000));
  EXPECT_GE(GetTickCount64() - t0, 500u) << "not before the time-out";
  // Zero connections means the answered one has timed out too, not just the one that never sent
  // anything.
  EXPECT_TRUE(PumpUntil(env.Loop(), [] { return TZorConnection::ServerConnectionCount() == 0; }));
}

TEST_P(HttpServerTest, PeerClosingMidResponseOrAtOnce) {
  // A large streamed answer the client walks away from.
  server.on_data = [](TZorHttpServer& c) {
    if (!c.Request().Complete) return;
    // Announces 8 MB and sends the first of eight 1 MB writes; each data-sent event adds another
    // until Sent is true. The client leaves after a little over 100000 bytes, with the answer
    // still under way.
    c.Response().SetContentLength(8 << 20);
    c.Write(std::string(1 << 20, 'z'));
  };
  server.on_sent = [](TZorHttpServer& c) {
    if (!c.Response().Sent) c.Write(std::string(1 << 20, 'z'));
  };
  Start();
  {
    RawClient a = Client();
    a.Send("GET /big HTTP/1.1\r\n\r\n");
    a.ReadUntil([](const std::string& s) { return s.size() > 100000; });
    a.Abort();
  }
  // These connections close without sending a byte, so the server may find the peer gone before it
  // has handled any data.
  for (int i = 0; i < 20; ++i) {
    RawClient b = Client();
    b.Close();
  }
  EXPECT_TRUE(PumpUntil(env.Loop(), [] { return TZorConnection::ServerConnectionCount() == 0; }));
  // The server still answers.
  server.on_data = nullptr;
  // The handlers are swapped only after the connection count has dropped to zero, when no counted
  // connection is left to call them.
  server.on_sent = nullptr;
  EchoPathWhenComplete(server);
  RawClient c = Client();
  c.Send("GET /alive HTTP/1.1\r\n\r\n");
  EXPECT_EQ(CountResponses(c.ReadResponses(1)), 1u);
}

TEST_P(HttpServerTest, ConnectionLimitRefusesTheNextConnection) {
  EchoPathWhenComplete(server);
  Start();
  // The limit is a program-wide setting, so the old value must be put back for the tests that
  // follow. The checks in between are EXPECTs, which do not leave the function on failure, so the
  // last line is still reached.
  const int32_t saved = TotalConnectionLimit;
  TotalConnectionLimit = 2;
  RawClient a = Client();
  RawClient b = Client();
  a.Send("GET /a HTTP/1.1\r\n\r\n");
  b.Send("GET /b HTTP/1.1\r\n\r\n");
  // Reading both answers first makes sure the two connections are accepted and counted before the
  // third one arrives.
  a.ReadResponses(1);
  b.ReadResponses(1);
  EXPECT_EQ(TZorConnection::ServerConnectionCount(), 2);
  RawClient c = Client();
  c.Send("GET /c HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(c.WaitClosed()) << "refused and closed";
  EXPECT_EQ(c.Received(), "");
  TotalConnectionLimit = saved;
}

// An orderly stop: each connection still waiting for its answer is closed and reports OnDisconnect
// exactly once. The next test is the counterpart, where the listening server is destroyed and the
// same event must not fire.
TEST_P(HttpServerTest, StopListenWithBusyConnections) {
  std::atomic<int> disconnects{0};
  server.Server().OnDisconnect() = [&](TZorConnection*) { ++disconnects; };
  server.on_data = [this](TZorHttpServer&) { server.seen.Add("busy"); };  // never answers
  Start();
  std::vector<RawClient> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(Client());
    clients.back().Send("GET /wait HTTP/1.1\r\n\r\n");
  }
  // Waits until all five requests have reached the handler, so the stop meets active connections
  // and not some that are still being accepted.
  PumpUntil(env.Loop(), [this] { return server.seen.Count("busy") == 5; });
  server.Stop();
  for (RawClient& c : clients) EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(disconnects, 5);
  EXPECT_EQ(TZorConnection::ServerConnectionCount(), 0);
}

TEST_P(HttpServerTest, DestroyingTheListeningServerDropsConnectionsSilently) {
  std::atomic<int> disconnects{0};
  server.Server().OnDisconnect() = [&](TZorConnection*) { ++disconnects; };
  server.on_data = [this](TZorHttpServer&) { server.seen.Add("busy"); };
  Start();
  std::vector<RawClient> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Client());
    clients.back().Send("GET /wait HTTP/1.1\r\n\r\n");
  }
  // The connections must be active at this point; otherwise a count of zero disconnects would
  // prove nothing.
  PumpUntil(env.Loop(), [this] { return server.seen.Count("busy") == 3; });
  server.DestroyListening();
  for (RawClient& c : clients) EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(disconnects, 0) << "no event reaches a server that is going away";
  EXPECT_EQ(PoolCounts().threads, 0u) << "every connection's thread has ended";
}

TEST_P(HttpServerTest, ListenOnAPortInUse) {
  UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  // The port is left at 0, so the kernel picks a free one. getsockname reads it back, and the
  // listening socket keeps it occupied until the test ends.
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(taken.Get(), 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(taken.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
  server.Server().ServerPort = std::to_string(ntohs(sa.sin_port));
  const std::string expected = "Error #10048 in \"Bind\": Address or Port already in use";
  // The failure surfaces differently in each mode. On the main loop Listen() itself throws; with
  // MultiThreaded it returns, and the error arrives later through OnListenError.
  if (!GetParam()) {
    try {
      server.Server().Listen();
      ADD_FAILURE() << "listened on a port in use";
    } catch (const EZorConnection& e) {
      EXPECT_EQ(e.Message(), expected);
    }
  } else {
    std::mutex m;
    std::string error;
    server.Server().OnListenError() = [&](TZorConnection*, const std::exception& e) {
      std::lock_guard<std::mutex> lock(m);
      error = e.what();
    };
    server.Server().Listen();
    // The lock is taken anew at each check and released in between, so the handler gets its chance
    // to store the text from another thread.
    PumpUntil(env.Loop(), [&] {
      std::lock_guard<std::mutex> lock(m);
      return !error.empty();
    });
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(error, expected);
  }
}

TEST_P(HttpServerTest, ManyConnectionsAtOnceKeepTheirOwnOrder) {
  EchoPathWhenComplete(server);
  Start();
  constexpr int kClients = 24;
  constexpr int kRounds = 10;
  std::vector<RawClient> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Client());
  // All 240 requests are sent before any answer is read, interleaved over the clients. Each path
  // names its client and round, such as "/c3r7", so an answer that is out of order or on the wrong
  // connection shows up in the comparison.
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kClients; ++i)
      clients[i].Send("GET /c" + std::to_string(i) + "r" + std::to_string(r) + " HTTP/1.1\r\n\r\n");
  }
  for (int i = 0; i < kClients; ++i) {
    std::string expected;
    for (int r = 0; r < kRounds; ++r) {
      const std::string path = "/c" + std::to_string(i) + "r" + std::to_string(r);
      expected += "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: " + std::to_string(path.size()) + "\r\n\r\n" + path;
    }
    EXPECT_EQ(clients[i].ReadResponses(kRounds), expected) << "client " << i;
  }
}

// Alternates the two ways a connection ends. Odd rounds use HTTP/1.0, where the server closes
// after its answer; even rounds use HTTP/1.1, where the client goes away first. The count must
// return to zero after both.
TEST_P(HttpServerTest, ThousandsOfConnectionsLeaveNothingBehind) {
  EchoPathWhenComplete(server);
  Start();
  for (int i = 0; i < 2000; ++i) {
    RawClient a = Client();
    a.Send(i % 2 ? "GET /n HTTP/1.0\r\n\r\n" : "GET /n HTTP/1.1\r\n\r\n");
    if (i % 2) {
      ASSERT_TRUE(a.WaitClosed());
    } else {
      ASSERT_EQ(CountResponses(a.ReadResponses(1)), 1u);
    }
  }
  EXPECT_TRUE(PumpUntil(env.Loop(), [] { return TZorConnection::ServerConnectionCount() == 0; }));
}

TEST_P(HttpServerTest, SettingsRefusedWhileListening) {
  // A plug-in that changes nothing: received and outgoing bytes are copied straight through, so a
  // response must look the same with it as without.
  class Plugin : public TZorCryptPlugin {
   public:
    int AfterConnect(uintptr_t&, std::string&, const std::string&, bool, bool) override { return 2; }
    int BeforeDisconnect(uintptr_t&, std::string&) override { return 2; }
    void AfterDisconnect(uintptr_t&) override {}
    int DataReceived(uintptr_t&, const std::string& r, std::string& p, std::string&) override {
      p = r;
      return 2;
    }
    int DataToSend(uintptr_t&, const std::string& p, std::string& s) override {
      s = p;
      return 2;
    }
  };
  Plugin plugin;
  Start();
  TZorHttpServer& s = server.Server();
  try {
    // ADD_FAILURE is reached only if the setter did not throw.
    s.SetBlocking(true);
    ADD_FAILURE();
  } catch (const EZorConnection& e) {
    EXPECT_STREQ(e.what(), "Can not change Blocking when Server is listening.");
  }
  try {
    s.SetCryptPlugin(&plugin);
    ADD_FAILURE();
  } catch (const EZorConnection& e) {
    EXPECT_STREQ(e.what(), "Can not change CryptPlugin when Server is listening.");
  }
  // A refused change must also leave the old setting in place.
  EXPECT_FALSE(s.Blocking());
  EXPECT_EQ(s.CryptPlugin(), nullptr);
  server.Stop();
  // Stopping alone keeps the provider, so the null found after the next line is the effect of the
  // change of plug-in.
  ASSERT_NE(s.Provider(), nullptr);
  s.SetCryptPlugin(&plugin);
  EXPECT_EQ(s.Provider(), nullptr) << "a change while stopped drops the provider";
  // The pass-through plug-in sits on every connection now.
  EchoPathWhenComplete(server);
  Start();
  RawClient a = Client();
  a.Send("GET /through HTTP/1.1\r\n\r\n");
  EXPECT_EQ(a.ReadResponses(1), "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 8\r\n\r\n/through");
  server.Stop();
  // The plug-in is a local of this test, while the server belongs to the fixture and lives longer.
  // It has to be detached before the function returns, or the server would keep a dangling
  // pointer.
  s.SetCryptPlugin(nullptr);
}

// The request time-outs: off by default (Timeout() is the program's), set
// together on the listener, and taken by each connection's copy.
TEST(HttpServerComponent, RequestTimeoutsAreSetTogetherAndCopied) {
  TZorHttpServer untouched;
  untouched.Timeout().AfterDataIn = 7;
  // Neither value is positive, so both time-outs count as off; the -3 is stored as 0.
  untouched.SetRequestTimeouts(0, -3);
  EXPECT_EQ(untouched.HeadTimeout(), 0);
  EXPECT_EQ(untouched.KeepAliveTimeout(), 0);
  EXPECT_EQ(untouched.Timeout().AfterDataIn, 7) << "both off leave the program's time-out alone";

  TZorHttpServer listener;
  // The head time-out also becomes the time-out after connecting, and AfterDataIn is set to
  // kTimeoutUnchanged.
  listener.SetRequestTimeouts(kHeadTimeoutS, kKeepAliveTimeoutS);
  EXPECT_EQ(listener.Timeout().AfterConnect, kHeadTimeoutS);
  EXPECT_EQ(listener.Timeout().AfterDataIn, kTimeoutUnchanged);
  TZorHttpServer copy;
  copy.CopyFrom(listener);
  EXPECT_EQ(copy.HeadTimeout(), kHeadTimeoutS);
  EXPECT_EQ(copy.KeepAliveTimeout(), kKeepAliveTimeoutS);
  EXPECT_EQ(copy.Timeout().AfterConnect, kHeadTimeoutS);
}

TEST(HttpServerComponent, ForeignProviderIsNotRecognized) {
  class OddServer : public TZorHttpServer {
   public:
    TZorConnectionProvider* CreateProvider() override {
      // Creates a plain socket provider where the HTTP component expects its own kind. It is made
      // once, and later calls return the same object.
      if (provider_ == nullptr) provider_ = new TZorSocketServerProvider();
      return provider_;
    }
  };
  OddServer s;
  // The foreign provider must exist before the calls below, since each of them is expected to find
  // it and reject it.
  s.CreateProvider();
  // Pairs each call with its full message, which names the method, so a check copied from one
  // method to another with the wrong name would fail here.
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"TZorHttpServer.SetParams: Connection Provider not recognized.", [&] { s.SetParams(); }},
      {"TZorHttpServer.SetTriggers: Connection Provider not recognized.", [&] { s.SetTriggers(); }},
      {"TZorHttpServer.ClearTriggers: Connection Provider not recognized.", [&] { s.ClearTriggers(); }},
      {"TZorHttpServer.SetRequest: Connection Provider not recognized.", [&] { s.SetRequest(nullptr); }},
      {"TZorHttpServer.SetResponse: Connection Provider not recognized.", [&] { s.SetResponse(nullptr); }},
  };
  for (auto& [text, call] : calls) {
    try {
      call();
      ADD_FAILURE() << text;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
}

TEST_P(HttpServerTest, AFailingHandlerEndsOnlyItsConnection) {
  std::atomic<int> exceptions{0};
  server.Server().OnException() = [&](TZorConnection*, const std::exception&) { ++exceptions; };
  server.on_data = [](TZorHttpServer& c) {
    if (c.Request().FileName == "/boom") throw std::runtime_error("handler failed");
    if (c.Request().Complete) c.Write("fine");
  };
  Start();
  // Connected before the failing client and used only after that one has been closed, so it shows
  // that an existing connection survives another one's exception.
  RawClient calm = Client();
  RawClient boom = Client();
  boom.Send("GET /boom HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(boom.WaitClosed());
  EXPECT_EQ(boom.Received(), "");
  calm.Send("GET /calm HTTP/1.1\r\n\r\n");
  EXPECT_EQ(calm.ReadResponses(1), "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 4\r\n\r\nfine");
  if (!GetParam()) {
    EXPECT_EQ(exceptions, 1) << "reported to OnException on the main loop";
  }
  // The one connection left is the calm one, still open after its answer; the failed one must no
  // longer be counted.
  EXPECT_TRUE(PumpUntil(env.Loop(), [] { return TZorConnection::ServerConnectionCount() == 1; }));
}

// The blocking socket class, in both threading modes.
TEST_P(HttpServerTest, BlockingSockets) {
  // Has to come before Start(), because the setter throws while the server is listening.
  server.Server().SetBlocking(true);
  EchoPathWhenComplete(server);
  ASSERT_GT(Start(), 0);
  RawClient a = Client();
  a.Send("GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n");
  EXPECT_EQ(a.ReadResponses(2),
            "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 4\r\n\r\n/one"
            "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 4\r\n\r\n/two");
  RawClient b = Client();
  b.Send("GET /x HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_EQ(b.Received(), "HTTP/1.0 200 OK\r\nCONTENT-LENGTH: 2\r\nCONNECTION: close\r\n\r\n/x");
}

}  // namespace
}  // namespace zor::test
