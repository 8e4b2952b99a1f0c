/*
 * Checks how a TForm1 wires its HTTP server to four data providers, and how ApplyOptions turns a
 * LessonOptions value into server settings. Each test builds its own form and reads the outcome
 * back through the form's members, so settings do not carry over between tests. The last two tests
 * call the form's refusal handlers directly with a TZorHttpServer created on the spot, then look
 * at the Response and Request the handler leaves behind.
 */
#include "zor/app/form1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zor/conn/timeouts.h"

namespace zor {
namespace {

TEST(Form1Test, ProvidersAreOfferedRequestsPagesFirstFilesLast) {
  TForm1 form;
  // The pointer is dereferenced on the next line, so the test has to stop here if it is null.
  ASSERT_NE(form.ZorHttpServer1->Links(), nullptr);
  const TZorDataServerLinkList& links = *form.ZorHttpServer1->Links();
  std::vector<std::string> order;
  std::vector<int32_t> check_orders;
  for (int i = 0; i < links.Count(); ++i) {
    order.push_back(links.Link(i)->Name());
    check_orders.push_back(links.Link(i)->CheckOrder());
  }
  // Three links share check order 0, so the numbers alone do not settle their sequence: 4, 2, 1 is
  // pinned by name. The 900 puts ZorDataProvider3 behind them.
  EXPECT_EQ(order, (std::vector<std::string>{"ZorDataProvider4", "ZorDataProvider2",
                                             "ZorDataProvider1", "ZorDataProvider3"}));
  EXPECT_EQ(check_orders, (std::vector<int32_t>{0, 0, 0, 900}));
  const TZorDataProvider* files = form.ZorDataProvider3;
  // A braced list in a range-for needs one element type, hence the cast of ZorDataProvider3, whose
  // pointer type differs from the others.
  for (TZorDataProvider* provider :
       {form.ZorDataProvider1, form.ZorDataProvider2,
        static_cast<TZorDataProvider*>(form.ZorDataProvider3), form.ZorDataProvider4}) {
    EXPECT_EQ(provider->Server(), form.ZorHttpServer1) << provider->Name();
    EXPECT_TRUE(provider->OnCheckRequest) << provider->Name();
    EXPECT_TRUE(provider->OnDataReceived) << provider->Name();
    // Only the file provider sends more after its first piece has gone out.
    EXPECT_EQ(static_cast<bool>(provider->OnDataSent), provider == files) << provider->Name();
  }
}

TEST(Form1Test, ServerKeepsTheLessonsDefaultsUnlessToldOtherwise) {
  TForm1 lesson;
  EXPECT_EQ(lesson.ZorHttpServer1->ServerPort, "8000");
  EXPECT_FALSE(lesson.ZorHttpServer1->MultiThreaded());
  EXPECT_FALSE(lesson.ZorHttpServer1->Blocking());
  // ApplyOptions has not run on this form, so the listen-error handler is still unset; the tuned
  // form below gets one.
  EXPECT_FALSE(lesson.ZorHttpServer1->OnListenError());

  TForm1 tuned;
  LessonOptions options;
  options.port = "8123";
  options.multithreaded = true;
  options.blocking = true;
  tuned.ApplyOptions(options);
  EXPECT_EQ(tuned.ZorHttpServer1->ServerPort, "8123");
  EXPECT_TRUE(tuned.ZorHttpServer1->MultiThreaded());
  EXPECT_TRUE(tuned.ZorHttpServer1->Blocking());
  // Its listener opens the port on a thread of its own: a failure is reported
  // through the form instead of out of FormCreate.
  EXPECT_TRUE(tuned.ZorHttpServer1->OnListenError());
}

TEST(Form1Test, BlockingAloneServesMultithreaded) {
  // --blocking is the all-core blocking mode: its events must not all run on
  // the main thread, so the server is multithreaded as well.
  TForm1 form;
  LessonOptions options;
  options.blocking = true;
  form.ApplyOptions(options);
  EXPECT_TRUE(form.ZorHttpServer1->Blocking());
  // options.multithreaded was left at its default of false, so the true seen here comes from
  // ApplyOptions deriving it from blocking.
  EXPECT_TRUE(form.ZorHttpServer1->MultiThreaded());
  EXPECT_TRUE(form.ZorHttpServer1->OnListenError());
}

TEST(Form1Test, OptionsReachTheServerAndTheFileProvider) {
  TForm1 form;
  LessonOptions options;
  options.address = "::1";
  options.data = "/srv/www";
  // The two limits differ on purpose: 8192 and 4096 would show up in the wrong member if they were
  // swapped.
  options.max_header_size = 8192;
  options.max_request_size = 4096;
  form.ApplyOptions(options);
  EXPECT_EQ(form.ZorHttpServer1->ServerAddr.str(), "::1");
  EXPECT_EQ(form.DataFolder(), "/srv/www");
  EXPECT_EQ(form.ZorHttpServer1->MaxHeaderSize, 8192u);
  EXPECT_EQ(form.ZorHttpServer1->MaxRequestSize, 4096u);
  // Refusals are answered, and the user learns where it listens.
  EXPECT_TRUE(form.ZorHttpServer1->OnRequestNotAccepted());
  EXPECT_TRUE(form.ZorHttpServer1->OnInvalidRequest());
  EXPECT_TRUE(form.ZorHttpServer1->OnListenStart());
}

TEST(Form1Test, TimeoutsAreOnByDefaultAndOffWithZero) {
  TForm1 form;
  form.ApplyOptions(LessonOptions{});
  TZorTimeout& on = form.ZorHttpServer1->Timeout();
  EXPECT_EQ(on.AfterConnecting, 60);
  EXPECT_EQ(on.AfterConnect, 60);
  // The expected value is kTimeoutUnchanged and not 60, because restarting the limit at each
  // arriving piece would let a slow sender push it back again and again.
  EXPECT_EQ(on.AfterDataIn, kTimeoutUnchanged) << "a first head must be a deadline";
  EXPECT_EQ(on.AfterDataOut, 0) << "bytes going out keep a download alive";
  EXPECT_EQ(on.AfterDataSent, kTimeoutUnchanged);
  EXPECT_EQ(form.ZorHttpServer1->HeadTimeout(), 60);
  EXPECT_EQ(form.ZorHttpServer1->KeepAliveTimeout(), 75);

  TForm1 off_form;
  LessonOptions off;
  // One zero goes to both limits; the default-constructed options above gave 60 and 75.
  off.head_timeout = off.keep_alive_timeout = 0;
  off_form.ApplyOptions(off);
  TZorTimeout& none = off_form.ZorHttpServer1->Timeout();
  EXPECT_EQ(none.AfterConnect, 0);
  // With the head limit off this is a plain 0, where the form with limits has kTimeoutUnchanged,
  // so the value depends on the option.
  EXPECT_EQ(none.AfterDataIn, 0);
  EXPECT_EQ(off_form.ZorHttpServer1->HeadTimeout(), 0);
  EXPECT_EQ(off_form.ZorHttpServer1->KeepAliveTimeout(), 0);
}

// The answers to refusals, on a server without a connection (its writes go
// nowhere): the status, the type and the close they set up.
TEST(Form1Test, InvalidRequestKeepsTheReadersStatusAndCloses) {
  // The reader_ fields are what the response holds before the handler runs; status and text are
  // what it must hold afterwards.
  struct Case {
    int32_t reader_status;
    const char* reader_text;
    int32_t status;
    const char* text;
  };
  // Error statuses pass through with their text. 200 and 0 are no refusals, so the handler
  // replaces both with 400 Bad Request.
  const Case cases[] = {
      {200, "OK", 400, "Bad Request"},
      {414, "URI Too Long", 414, "URI Too Long"},
      {431, "Request Header Fields Too Large", 431, "Request Header Fields Too Large"},
      {413, "Content Too Large", 413, "Content Too Large"},
      {501, "Not Implemented", 501, "Not Implemented"},
      {0, "", 400, "Bad Request"},
  };
  TForm1 form;
  for (const Case& c : cases) {
    // A fresh connection for each case, so that a Close flag or content type set by an earlier
    // case cannot satisfy a later one.
    TZorHttpServer connection;
    connection.Response().StatusCode = c.reader_status;
    connection.Response().StatusText = c.reader_text;
    form.ZorHttpServer1InvalidRequest(&connection);
    EXPECT_EQ(connection.Response().StatusCode, c.status) << c.reader_status;
    EXPECT_EQ(connection.Response().StatusText, c.text) << c.reader_status;
    EXPECT_EQ(connection.Response().ContentType(), "text/html; charset=utf-8");
    EXPECT_TRUE(connection.Request().Close) << "the head must announce the close";
  }
}

TEST(Form1Test, NotFoundWaitsForTheWholeRequest) {
  TForm1 form;
  TZorHttpServer connection;
  connection.Request().FileName = "/missing";
  connection.Request().Complete = false;
  form.ZorHttpServer1RequestNotAccepted(&connection);
  // 200 is the status of a response nobody has touched, so it proves that the first call left
  // without answering.
  EXPECT_EQ(connection.Response().StatusCode, 200) << "answered before the body was in";
  connection.Request().Complete = true;
  // The same connection is handed in again, now complete: the handler must cope with repeated
  // calls and answer on the one that finds the request whole.
  form.ZorHttpServer1RequestNotAccepted(&connection);
  EXPECT_EQ(connection.Response().StatusCode, 404);
  EXPECT_EQ(connection.Response().StatusText, "Not Found");
  EXPECT_EQ(connection.Response().ContentType(), "text/html; charset=utf-8");
  // Unlike an invalid request, this one was read to its end, so the connection can take another
  // request.
  EXPECT_FALSE(connection.Request().Close) << "a 404 keeps the connection";
}

}  // namespace
}  // namespace zor
