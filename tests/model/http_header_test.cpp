/*
 * Checks the HTTP header records: setting and reading fields, parsing a header text and writing
 * one out, clearing a record, and the named texts and objects of its Info. Tables dominate: a
 * fresh record is filled for a case, then its text and getters are compared with literals. Clear
 * hands storage back to the thread for the next record, so the reuse tests depend on the order in
 * which two records are cleared and filled. The memory limit and the log switches are globals, set
 * before the calls that depend on them.
 */
#include "zor/model/http_header.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "model/support/temp_dir.h"
#include "zor/log/log_files.h"
#include "zor/model/convert_error.h"
#include "zor/platform/ascii_text.h"

namespace zor {
namespace {

using model_test::TempDirTest;

// The first call fixes both the spelling and the place of a field; the two later calls find it
// without regard to case and replace only the value. Four calls therefore leave two fields.
TEST(HttpHeaderFields, NamesMatchWithoutCaseAndKeepTheirFirstSpelling) {
  TZorServerResponse r;
  r.SetHeader("Content-Type", "text/html");
  r.SetHeader("CONTENT-TYPE", "text/plain");
  r.SetHeaderUpper("CONTENT-TYPE", "text/css");
  r.SetHeader("x-Extra", "1");
  EXPECT_EQ(r.FieldCount(), 2);
  EXPECT_EQ(r.FieldName(0), "Content-Type");
  EXPECT_EQ(r.FieldValue(0), "text/css");
  EXPECT_EQ(r.GetHeader("CONTENT-TYPE"), "text/css");
  EXPECT_EQ(r.ContentType(), "text/css");
  // GetHeader wants the upper-case name.
  EXPECT_EQ(r.GetHeader("Content-Type"), "");
  EXPECT_EQ(r.GetHeader("X-EXTRA"), "1");
  EXPECT_EQ(r.HeaderText(), "Content-Type: text/css\r\nx-Extra: 1\r\n");

  // A field set first by the framework goes out in upper case, whatever case
  // later writers use.
  r.SetHeaderUpper("CONNECTION", "close");
  r.SetHeader("Connection", "keep-alive");
  EXPECT_EQ(r.FieldName(2), "CONNECTION");
  EXPECT_EQ(r.FieldValue(2), "keep-alive");
  // Index 3 is one past the last field and -1 lies before the first; both answer with an empty
  // string instead of failing.
  EXPECT_EQ(r.FieldName(3), "");
  EXPECT_EQ(r.FieldValue(-1), "");
}

// FieldCount and the written text may differ: a field with an empty value keeps its index but
// gives no line, so the count cannot be used to predict the number of lines.
TEST(HttpHeaderFields, EmptyValueIsCountedButNotWritten) {
  TZorRequest r;
  r.SetHeader("A", "");
  r.SetHeader("B", "2");
  EXPECT_EQ(r.FieldCount(), 2);
  EXPECT_EQ(r.HeaderText(), "B: 2\r\n");
}

TEST(HttpHeaderFields, ContentLength) {
  TZorServerResponse r;
  // A record without the field answers 0, the same as one whose field is empty (the last row
  // below), so a caller cannot tell the two apart by the number.
  EXPECT_EQ(r.ContentLength(), 0);
  r.SetContentLength(24);
  EXPECT_EQ(r.HeaderText(), "CONTENT-LENGTH: 24\r\n");

  struct Case {
    const char* value;
    // The marker is -99 because -1 is a legal result in the table and could not stand for an
    // error.
    int64_t length;  // -99: conversion error
  };
  // Blanks, tabs and CR around the number are dropped, a sign is accepted, and the full 64-bit
  // range is readable. 9223372036854775808 is one more than INT64_MAX and must raise the error,
  // not wrap to a negative length. Trailing letters, inner blanks and hex are refused as a whole;
  // no leading digits are salvaged.
  const Case cases[] = {
      {"42", 42},
      {" \t42\r ", 42},
      {"0", 0},
      {"-1", -1},
      {"+7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", -99},
      {"abc", -99},
      {"12abc", -99},
      {"1 2", -99},
      {"0x10", -99},
      {"-", -99},
      {"", 0},
  };
  for (const Case& c : cases) {
    TZorRequest q;
    q.SetHeader("Content-Length", c.value);
    if (c.length == -99) {
      EXPECT_THROW(q.ContentLength(), EConvertError) << c.value;
      // The conversion happens on reading, so a bad value is stored without complaint and its text
      // can still be fetched after the error.
      EXPECT_EQ(q.GetHeader("CONTENT-LENGTH"), c.value) << "the record stays as it was";
    } else {
      EXPECT_EQ(q.ContentLength(), c.length) << c.value;
    }
  }
}

TEST(HttpHeaderCookies, EachCookieFieldAddsToCookiesAndGoesOutOnItsOwnLine) {
  TZorRequest q;
  q.SetHeader("Host", "h");
  q.SetHeader("Cookie", "a=1");
  q.SetHeader("cookie", "b=2");
  EXPECT_TRUE(q.HasCookies());
  EXPECT_EQ(q.Cookies().Text(), "a=1;b=2");
  EXPECT_EQ(q.GetHeader("COOKIE"), "a=1;b=2");
  EXPECT_EQ(q.Cookies().Value("B"), "2");
  // Host plus one field for each Cookie line makes three. Unlike a plain field, which keeps its
  // first spelling, a cookie field is named in upper case whatever the caller wrote.
  EXPECT_EQ(q.FieldCount(), 3);
  EXPECT_EQ(q.FieldName(1), "COOKIE");
  EXPECT_EQ(q.FieldValue(2), "b=2");
  EXPECT_EQ(q.HeaderText(), "Host: h\r\nCOOKIE: a=1\r\nCOOKIE: b=2\r\n");

  // One field with several cookies, and then one more.
  TZorRequest two;
  // A single value holding several cookies is split when written: "x=1; y=2" gives two lines, and
  // the blank after the semicolon is not carried into the second. The cookie set afterwards
  // follows them.
  two.SetHeaderUpper("COOKIE", "x=1; y=2");
  two.SetHeader("Cookie", "z=3");
  EXPECT_EQ(two.HeaderText(), "COOKIE: x=1\r\nCOOKIE: y=2\r\nCOOKIE: z=3\r\n");

  // The response's cookie field is Set-Cookie; Cookie there is a plain field.
  TZorServerResponse r;
  r.SetHeader("Cookie", "c=2");
  r.SetHeader("Set-Cookie", "s=1");
  EXPECT_EQ(r.HeaderText(), "Cookie: c=2\r\nSET-COOKIE: s=1\r\n");
  EXPECT_EQ(r.GetHeader("SET-COOKIE"), "s=1");

  // Asking for the field by name has to stay free of side effects, because HasCookies is how
  // callers learn whether a request brought cookies.
  TZorRequest none;
  EXPECT_EQ(none.GetHeader("COOKIE"), "");
  EXPECT_FALSE(none.HasCookies()) << "reading the field does not create Cookies";
}

// A response's cookie is not taken apart: each value is one cookie with its
// attributes, a field of its own among the others, in the order set.
TEST(HttpHeaderCookies, EachSetCookieValueIsKeptWholeAsAFieldOfItsOwn) {
  struct Case {
    const char* name;
    std::function<void(TZorServerResponse&)> fill;
    std::string text;
    std::string joined;  // GetHeader of SET-COOKIE
    int32_t count;
  };
  // Cookie names are not compared, so "a=3" stands beside "a=1; Secure" and does not replace it.
  // GetHeader joins the values with a bare ";", which looks like the separator before an
  // attribute, so the joined text cannot be split back into cookies reliably. In the last case the
  // status line gives no field, hence a count of 2.
  const Case cases[] = {
      {"attributes stay with their cookie",
       [](TZorServerResponse& r) { r.SetHeader("Set-Cookie", "id=1; Path=/; HttpOnly"); },
       "SET-COOKIE: id=1; Path=/; HttpOnly\r\n", "id=1; Path=/; HttpOnly", 1},
      {"several cookies, each on its line, among the fields in order",
       [](TZorServerResponse& r) {
         r.SetHeader("set-cookie", "a=1; Secure");
         r.SetHeader("X-Mid", "m");
         r.SetHeaderUpper("SET-COOKIE", "b=2");
         r.SetHeader("Set-Cookie", "a=3");
       },
       "SET-COOKIE: a=1; Secure\r\nX-Mid: m\r\nSET-COOKIE: b=2\r\nSET-COOKIE: a=3\r\n",
       "a=1; Secure;b=2;a=3", 4},
      {"from a header text",
       [](TZorServerResponse& r) {
         r.SetHeaderText("HTTP/1.1 200 OK\r\nSet-Cookie: s=1; Max-Age=60\r\nSet-Cookie: t=2\r\n");
       },
       "SET-COOKIE: s=1; Max-Age=60\r\nSET-COOKIE: t=2\r\n", "s=1; Max-Age=60;t=2", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TZorServerResponse r;
    c.fill(r);
    EXPECT_EQ(r.HeaderText(), c.text);
    // AppendHeaderText starts here from an empty string, so it must give the same bytes as
    // HeaderText; the two ways of writing have to agree on cookies as well as on plain fields.
    std::string appended;
    r.AppendHeaderText(appended);
    EXPECT_EQ(appended, c.text);
    EXPECT_EQ(r.GetHeader("SET-COOKIE"), c.joined);
    EXPECT_EQ(r.FieldCount(), c.count);
    // Holds for the whole table because each case sets a cookie first, in varying case.
    EXPECT_EQ(r.FieldName(0), "SET-COOKIE");
    EXPECT_FALSE(r.HasCookies()) << "nothing is parsed into Cookies";
    // Cookie fields have to go with the rest: if Clear missed them, a reused response would send
    // one client's cookies to another.
    r.Clear();
    EXPECT_EQ(r.HeaderText(), "");
    EXPECT_EQ(r.GetHeader("SET-COOKIE"), "");
  }
}

TEST(HttpHeaderText, SetterReadsLinesUpToAnEmptyBareLfLine) {
  struct Case {
    const char* text;
    const char* fields;  // HeaderText afterwards
  };
  // A line ends at LF, and a CR before it is trimmed. "\n\n" makes an empty line and stops the
  // reading, but in "\r\n\r\n" the middle line still holds a CR, so it is merely skipped for
  // having no colon and B is read. Names and values are trimmed and split at the first colon:
  // "A:1:2" gives the value "1:2". An empty name is accepted, and a lone CR inside a value stays
  // there.
  const Case cases[] = {
      {"A: 1\n\nB: 2", "A: 1\r\n"},
      {"A: 1\r\n\r\nB: 2", "A: 1\r\nB: 2\r\n"},
      {"A: 1\nB: 2\n", "A: 1\r\nB: 2\r\n"},
      {"\nA: 1", ""},
      {"  X-Y \t:  v w \r\n", "X-Y: v w\r\n"},
      {"no colon here\nA:1:2\n:bare\n", "A: 1:2\r\n: bare\r\n"},
      {"a: 1\r\nA: 2\r\n", "a: 2\r\n"},
      {"A: 1\r\rB: 2", "A: 1\r\rB: 2\r\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    TZorRequest q;
    q.SetHeaderText(c.text);
    EXPECT_EQ(q.HeaderText(), c.fields) << c.text;
  }
  // The setter adds to what is there.
  TZorRequest q;
  // "swap" finds "Swap" without regard to case, so the new value lands in the old place under the
  // old spelling.
  q.SetHeader("Keep", "k");
  q.SetHeader("Swap", "old");
  q.SetHeaderText("swap: new");
  EXPECT_EQ(q.HeaderText(), "Keep: k\r\nSwap: new\r\n");
}

TEST(HttpHeaderText, RequestLine) {
  struct Case {
    const char* text;
    const char* method;
    const char* file_name;
    const char* query;
    const char* fields;
  };
  // The version is matched in upper case and with major number 1, so "HTTP/2.0" and "http/1.1"
  // leave method and path empty, while the fields below such a line are still read. The query
  // starts at the first "?", which makes "b?c" the query of "/a?b?c". In the last row the version
  // at the end wins over the colon: the line counts as a request line with the method "A:" and
  // gives no field.
  const Case cases[] = {
      {"GET /a/b?x=1&y=2 HTTP/1.1\r\nHost: h", "GET", "/a/b", "x=1&y=2", "Host: h\r\n"},
      {"post /p HTTP/1.0", "POST", "/p", "", ""},
      {"GET /s?q HTTPS/1.1\r\n", "GET", "/s", "q", ""},
      {"GET /a?b?c HTTP/1.1", "GET", "/a", "b?c", ""},
      {"GET /p HTTP/2.0\r\nA: 1", "", "", "", "A: 1\r\n"},
      {"GET /p http/1.1", "", "", "", ""},
      {"GET HTTP/1.1", "GET", "", "", ""},
      {"HTTP/1.1", "", "", "", ""},
      {"A: HTTP/1.1", "A:", "", "", ""},
  };
  for (const Case& c : cases) {
    TZorRequest q;
    q.SetHeaderText(c.text);
    EXPECT_EQ(q.Method(), c.method) << c.text;
    EXPECT_EQ(q.FileName, c.file_name) << c.text;
    // A request line without a query may leave the record with no query object; the comparison
    // then uses an empty string.
    EXPECT_EQ(q.HasQuery() ? q.Query().Text() : "", c.query) << c.text;
    EXPECT_EQ(q.HeaderText(), c.fields) << c.text;
  }
  // FileName already set stays; a request line without "?" clears the query.
  TZorRequest q;
  // As a result, a second request line read into a record that was not cleared leaves the old path
  // beside the new query.
  q.FileName = "/kept";
  q.Query().SetText("old=1");
  q.SetHeaderText("GET /new HTTP/1.1");
  EXPECT_EQ(q.FileName, "/kept");
  EXPECT_EQ(q.Query().Text(), "");
}

TEST(HttpHeaderText, StatusLine) {
  struct Case {
    const char* text;
    int32_t code;
    const char* reason;
    const char* fields;
  };
  // Here the version is matched without regard to case, unlike in a request line. The code is the
  // text between the first and second blank: with no second blank, with letters, with a number too
  // large for 32 bits, or with nothing between two blanks, the code becomes 0 and the reason
  // empty. A line that is just "HTTP/1.1", or a status line that is not the first line, changes
  // neither.
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nServer: s", 404, "Not Found", "Server: s\r\n"},
      {"HTTP/1.1 404", 0, "", ""},
      {"http/1.0 200 OK", 200, "OK", ""},
      {"HTTPS/1.1 301 Moved Permanently", 301, "Moved Permanently", ""},
      {"HTTP/1.1 abc Bad", 0, "", ""},
      {"HTTP/1.1 99999999999 Big", 0, "", ""},
      {"HTTP/1.1  OK", 0, "", ""},
      {"HTTP/1.1", 7, "seven", ""},
      {"X: 1\r\nHTTP/1.1 500 E", 7, "seven", "X: 1\r\n"},
  };
  for (const Case& c : cases) {
    TZorResponse r;
    // The preset 7 and "seven" separate two outcomes that would look alike on a fresh record: a
    // line that was not taken as a status line keeps them, and a malformed one resets them to 0
    // and "".
    r.StatusCode = 7;
    r.StatusText = "seven";
    r.SetHeaderText(c.text);
    EXPECT_EQ(r.StatusCode, c.code) << c.text;
    EXPECT_EQ(r.StatusText, c.reason) << c.text;
    EXPECT_EQ(r.HeaderText(), c.fields) << c.text;
  }
}

TEST(HttpRecords, MethodIsStoredUpperCase) {
  TZorRequest q;
  q.SetMethod("gEt");
  EXPECT_EQ(q.Method(), "GET");
  // Only ASCII letters are raised; the byte E4 must pass through unchanged, whatever the locale
  // would make of it. The escape ends before the x, which is no hex digit.
  q.SetMethod("m\xe4x");
  EXPECT_EQ(q.Method(), "M\xe4X");
}

class HttpHeaderCookieLines : public TempDirTest {};

// A request may carry many Cookie lines, and a long cookie text lives in a
// temporary file: each line must be added at its end, not have the whole text
// written out again (that made the work grow with the square of the lines).
TEST_F(HttpHeaderCookieLines, EachLineIsAppendedToTheOneTemporaryFile) {
  // The first cookies are 23 bytes long, so the joined text grows 23, 47, 71 and passes 64 at the
  // third line. The remaining lines are then added to a text that already lies in a file.
  FormDataMemoryLimit = 64;
  TZorRequest q;
  std::string joined;
  std::string file;
  for (int i = 0; i < 40; ++i) {
    const std::string cookie = "c" + std::to_string(i) + "=" + std::string(20, 'v');
    q.SetHeader("Cookie", cookie);
    joined += (joined.empty() ? "" : ";") + cookie;
    // Until the limit is passed there is no file to compare. From then on the name seen first must
    // stay, since a new name would mean the whole text had been written out again.
    if (q.Cookies().TempFileSize() == 0) continue;
    if (file.empty()) file = q.Cookies().TempFileName();
    ASSERT_EQ(q.Cookies().TempFileName(), file) << "the file was made anew at line " << i;
  }
  ASSERT_FALSE(file.empty());
  // The joined text is compared before ItemCount, because counting makes Cookies parse the list,
  // and parsing brings the text back from the file.
  EXPECT_EQ(q.GetHeader("COOKIE"), joined);
  EXPECT_EQ(q.Cookies().ItemCount(), 40);
  EXPECT_EQ(q.Cookies().Value("C39"), std::string(20, 'v'));

  // Cookies read between two lines: the next line must not repeat the values
  // already taken apart.
  TZorRequest r;
  r.SetHeader("Cookie", "a=1");
  EXPECT_EQ(r.Cookies().Value("a"), "1");
  r.SetHeader("Cookie", "b=2");
  // The count would be 2 if the second parse went over the joined text while the entry from the
  // first parse was still there.
  EXPECT_EQ(r.Cookies().ValueCount("a"), 1);
  EXPECT_EQ(r.Cookies().Value("b"), "2");
  EXPECT_EQ(r.GetHeader("COOKIE"), "a=1;b=2");
}

class HttpRecordsClear : public TempDirTest {};

TEST_F(HttpRecordsClear, ServerRequestClearKeepsActiveAndDropsSubObjects) {
  TZorServerRequest q;
  // Each flag is raised first, so one that Clear forgets would show; Active is the exception that
  // has to survive.
  q.Started = q.Active = q.Complete = q.Accepted = q.Close = true;
  q.ContentIn = 12;
  q.SetMethod("GET");
  q.FileName = "/f";
  q.SetHeader("Cookie", "c=1");
  q.SetHeader("Host", "h");
  q.Info().SetText("fname", "/data/f");
  q.Query().SetText("a=1");
  // 20000 bytes are more than the form values keep in memory, which gives the request exactly one
  // temporary file to lose.
  q.FormValues().SetText(std::string(20000, 'x'));
  EXPECT_EQ(Files().size(), 1u);

  q.Clear();
  EXPECT_TRUE(q.Active);
  EXPECT_FALSE(q.Started || q.Complete || q.Accepted || q.Close);
  EXPECT_EQ(q.ContentIn, 0);
  EXPECT_EQ(q.Method(), "");
  EXPECT_EQ(q.FileName, "");
  EXPECT_EQ(q.FieldCount(), 0);
  EXPECT_FALSE(q.HasInfo() || q.HasQuery() || q.HasFormValues() || q.HasCookies());
  EXPECT_TRUE(Files().empty()) << "the form's temporary file goes with it";
  // This has to follow the HasInfo check, as calling Info() creates the object again.
  EXPECT_EQ(q.Info().Text("fname"), "") << "Info is created anew";
}

// Clearing must lead back to the state of a new response, which is 200 and "OK" rather than zero
// and an empty text; otherwise a reused response would go out with the status of the one before.
TEST_F(HttpRecordsClear, ServerResponseStartsAndClearsToOk) {
  TZorServerResponse r;
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.StatusText, "OK");
  EXPECT_FALSE(r.HeaderSent || r.Sent || r.Done);
  EXPECT_EQ(r.ContentOut, 0);
  r.StatusCode = 404;
  r.StatusText = "Not Found";
  r.HeaderSent = r.Sent = r.Done = true;
  r.ContentOut = 5;
  r.SetHeader("Set-Cookie", "a=1");
  r.SetContentLength(5);
  r.Clear();
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.StatusText, "OK");
  EXPECT_FALSE(r.HeaderSent || r.Sent || r.Done || r.HasCookies());
  EXPECT_EQ(r.ContentOut, 0);
  EXPECT_EQ(r.HeaderText(), "");
}

// A cleared record gives its field storage back to the thread, and the next
// record filled on the thread reuses it: the first record, still held (as a
// handler may keep a reference to it), shows none of the second's fields,
// and fields set on it again land in storage of its own.
TEST(HttpRecordsFieldStore, ClearGivesTheStoreBackAndAKeptRecordStaysApart) {
  TZorServerRequest kept;
  TZorServerRequest next;
  EXPECT_FALSE(kept.HoldsFieldStore()) << "a new record holds no field storage";
  kept.AddWireField("Host", "a");
  kept.SetHeader("X-Kept", "1");
  kept.SetMethod("post");
  kept.Info().SetText("mark", "kept");
  kept.AddWireField("Cookie", "k=1");
  // Without this the two checks after Clear would prove nothing, since a new record holds no
  // storage either.
  ASSERT_TRUE(kept.HoldsFieldStore() && kept.HoldsParts());
  kept.Clear();
  EXPECT_FALSE(kept.HoldsFieldStore() || kept.HoldsParts());
  EXPECT_TRUE(kept.HeaderCleared());
  EXPECT_EQ(kept.Method(), "");

  // Filling starts only after the other record was cleared; that order lets this record pick up
  // the storage just given back.
  next.AddWireField("Host", "b");
  next.SetHeader("X-Next", "2");
  next.SetMethod("get");
  next.Query().SetText("q=1");
  next.AddWireField("Cookie", "n=2");
  // The cleared record is read through its various getters while another record uses its former
  // storage. Each has to answer as for an empty record and must not reach the new owner's data.
  EXPECT_EQ(kept.Method(), "");
  EXPECT_FALSE(kept.HasInfo() || kept.HasQuery() || kept.HasCookies());
  EXPECT_EQ(kept.GetHeader("COOKIE"), "");
  EXPECT_EQ(kept.FieldCount(), 0);
  EXPECT_EQ(kept.GetHeader("HOST"), "");
  EXPECT_EQ(kept.HeaderText(), "");
  std::string appended;
  kept.AppendHeaderText(appended);
  EXPECT_EQ(appended, "");

  kept.SetHeader("X-Again", "3");
  EXPECT_EQ(kept.HeaderText(), "X-Again: 3\r\n");
  EXPECT_EQ(next.HeaderText(), "Host: b\r\nX-Next: 2\r\nCOOKIE: n=2\r\n");
  // The check runs in the other direction too: clearing this record must leave the field set again
  // on the first one alone.
  next.Clear();
  EXPECT_EQ(kept.GetHeader("X-AGAIN"), "3");
  EXPECT_EQ(next.FieldCount(), 0);
  EXPECT_EQ(next.Method(), "");
  EXPECT_FALSE(next.HasQuery());
}

// A cleared store goes back to the thread with its first block of entries
// and a few value holders; records filled after it, with fewer or more
// fields than before and values shorter or longer than a kept holder's room,
// show exactly their own fields.
TEST(HttpRecordsFieldStore, ReusedStoreShowsOnlyTheNewFields) {
  std::mt19937 random(3);
  // The count runs from 0 to 39, so a round with few fields can follow one with many. The names
  // carry the round number, which makes a field left over from an earlier round visible as a wrong
  // line.
  for (int round = 0; round < 40; ++round) {
    TZorServerResponse r;
    const int count = static_cast<int>(random() % 40);
    std::string expected;
    std::vector<std::pair<std::string, std::string>> fields;
    for (int i = 0; i < count; ++i) {
      std::string name = "X-F" + std::to_string(round) + "-" + std::to_string(i);
      // Lengths run from 1 to 300. Zero is left out because an empty value would not be written
      // and the expected text would no longer match.
      const std::string value(1 + random() % 300, static_cast<char>('a' + i % 26));
      if (random() % 2) {
        r.SetHeader(name, value);
      } else {
        // SetHeaderUpper is handed a name already in upper case, and the expected line uses that
        // spelling.
        name = AsciiUpper(name);
        r.SetHeaderUpper(name, value);
      }
      expected += name + ": " + value + "\r\n";
      fields.emplace_back(AsciiUpper(name), value);
    }
    EXPECT_EQ(r.HeaderText(), expected) << round;
    for (const auto& [upper, value] : fields) EXPECT_EQ(r.GetHeader(upper), value) << upper;
    r.Clear();
    EXPECT_EQ(r.HeaderText(), "");
    EXPECT_EQ(r.FieldCount(), 0);
  }
}

// ---- TZorInfo ----

class Tracked : public TZorInfoObject {
 public:
  Tracked(int* destroyed, bool throw_on_dispose)
      : destroyed_(destroyed), throw_(throw_on_dispose) {}
  // Counting here and not in Dispose shows that the object was really freed, even when its Dispose
  // threw. The counter belongs to the test and must outlive the object.
  ~Tracked() override { ++*destroyed_; }
  void Dispose() override {
    if (throw_) throw std::runtime_error("dispose failed");
  }

 private:
  int* destroyed_;
  bool throw_;
};

class InfoTest : public TempDirTest {
 protected:
  // Logging stops before the base class cleans up, because the log files lie in its directory. The
  // switches are globals and would otherwise carry over into later tests.
  void TearDown() override {
    LogModuleStop();
    LogExceptions = false;
    LogInfo = false;
    TempDirTest::TearDown();
  }
};

TEST_F(InfoTest, TextValuesByNameWithoutCase) {
  TZorInfo info;
  EXPECT_FALSE(info.HasText("fname"));
  info.SetText("fname", "/a");
  info.SetText("FNAME", "/b");
  EXPECT_EQ(info.Text("FName"), "/b");
  EXPECT_TRUE(info.HasText("fname"));
  // A missing name reads as an empty text; HasText or TextRef tells the two apart.
  EXPECT_EQ(info.Text("other"), "");
  info.Clear();
  EXPECT_FALSE(info.HasText("fname"));
}

// Texts and objects past the first few kept in the record: random names in
// random case against a map by upper-cased name; an object set again under a
// name in another case replaces (and destroys) the one there.
TEST_F(InfoTest, ManyNamesMatchAMapByUpperCaseName) {
  std::mt19937 random(7);
  TZorInfo info;
  std::map<std::string, std::string> texts;
  std::map<std::string, int> objects;  // upper name -> objects made under it
  int destroyed = 0;
  int made = 0;
  // Twelve numbers in two spellings give 24 names but only 12 keys, so replacing under another
  // case happens often. Texts and objects draw from the same names and must not disturb each
  // other.
  const auto name = [&random] {
    std::string n = "n" + std::to_string(random() % 12);
    if (random() % 2) n[0] = 'N';
    return n;
  };
  for (int step = 0; step < 3000; ++step) {
    const std::string n = name();
    switch (random() % 4) {
      case 0: {
        const std::string v = std::to_string(step) + std::string(random() % 30, 'v');
        info.SetText(n, v);
        texts[AsciiUpper(n)] = v;
        break;
      }
      case 1:
        info.SetObj(n, std::make_unique<Tracked>(&destroyed, false));
        ++made;
        objects[AsciiUpper(n)] = 1;
        break;
      case 2:
        ASSERT_EQ(info.HasText(n), texts.contains(AsciiUpper(n))) << n;
        // The map is asked with contains first, because operator[] would insert the missing key
        // and spoil the later comparisons.
        ASSERT_EQ(info.Text(n), texts.contains(AsciiUpper(n)) ? texts[AsciiUpper(n)] : "") << n;
        ASSERT_EQ(info.Obj(n) != nullptr, objects.contains(AsciiUpper(n))) << n;
        if (const std::string* ref = info.TextRef(n))
          ASSERT_EQ(*ref, texts[AsciiUpper(n)]) << n;
        else
          ASSERT_FALSE(texts.contains(AsciiUpper(n))) << n;
        break;
      default:
        // A clear comes about once in 200 steps (one in four, then one in fifty), which leaves the
        // record time to fill up in between.
        if (random() % 50 == 0) {
          info.Clear();
          texts.clear();
          objects.clear();
        }
    }
    // Objects still alive must equal the names that hold one. Checking after each step catches an
    // object freed late or twice at the step where it happens.
    ASSERT_EQ(made - destroyed, static_cast<int>(objects.size())) << step;
  }
  info.Clear();
  EXPECT_EQ(destroyed, made);
}

TEST_F(InfoTest, ClearDisposesOwnedObjectsEvenWhenDisposeFails) {
  int destroyed = 0;
  {
    TZorInfo info;
    info.SetObj("good", std::make_unique<Tracked>(&destroyed, false));
    info.SetObj("bad", std::make_unique<Tracked>(&destroyed, true));
    EXPECT_NE(info.Obj("GOOD"), nullptr);
    EXPECT_EQ(info.Obj("none"), nullptr);
    info.Clear();
    EXPECT_EQ(destroyed, 2) << "the failing object is destroyed too";
    EXPECT_EQ(info.Obj("good"), nullptr);

    // Replacing an object disposes of the old one; the record owns the new.
    info.SetObj("x", std::make_unique<Tracked>(&destroyed, false));
    // "X" names the same entry as "x", so the earlier object goes at once and the count moves from
    // 2 to 3. Setting null afterwards removes the entry and frees its object, giving 4.
    info.SetObj("X", std::make_unique<Tracked>(&destroyed, false));
    EXPECT_EQ(destroyed, 3);
    info.SetObj("x", nullptr);
    EXPECT_EQ(destroyed, 4);
    // This one is left for the destructor, which must swallow the exception: one escaping from a
    // destructor would end the program.
    info.SetObj("y", std::make_unique<Tracked>(&destroyed, true));
  }
  EXPECT_EQ(destroyed, 5) << "destruction clears";
}

// A request's Info is emptied with the request (its storage is kept for the
// next one): the objects are disposed of at once, and the next request on
// the thread, which gets the same storage, sees none of the texts, short or
// long.
TEST_F(InfoTest, ARequestsInfoIsEmptiedWithTheRequest) {
  int destroyed = 0;
  TZorServerRequest first;
  first.Info().SetText("fname", "/data/" + std::string(100, 'f'));
  first.Info().SetText("long", std::string(5000, 'l'));
  first.Info().SetObj("fcursor", std::make_unique<Tracked>(&destroyed, false));
  first.Clear();
  // The object goes during Clear and not when the storage is next used, so whatever it holds is
  // released with its request.
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(first.HasInfo());
  TZorServerRequest next;
  next.FileName = "/x";
  EXPECT_FALSE(next.HasInfo());
  EXPECT_EQ(next.Info().TextRef("fname"), nullptr);
  EXPECT_FALSE(next.Info().HasText("long"));
  EXPECT_EQ(next.Info().Obj("fcursor"), nullptr);
  next.Info().SetText("fname", "/data/g");
  EXPECT_EQ(next.Info().Text("FNAME"), "/data/g");
  EXPECT_EQ(first.Info().Text("fname"), "") << "each record has its own Info";
}

TEST_F(InfoTest, FailingDisposeIsLoggedUnderInfoWhenSwitchedOn) {
  struct Case {
    bool exceptions;
    bool info;
    bool logged;
  };
  // Either switch is enough to log the failure; with both off it is swallowed silently, though
  // LogActive is on.
  const Case cases[] = {{false, false, false}, {true, false, true}, {false, true, true}};
  for (const Case& c : cases) {
    LogModuleStart();
    SetLogFolder(Dir().string() + "/");
    LogActive = true;
    LogExceptions = c.exceptions;
    LogInfo = c.info;
    const std::string file = LogFileName("INFO");
    int destroyed = 0;
    {
      TZorInfo info;
      info.SetObj("bad", std::make_unique<Tracked>(&destroyed, true));
    }
    EXPECT_EQ(destroyed, 1);
    // The file is read right after this, so the pending lines have to be written out first. When
    // nothing was logged there may be no file, and the stream then gives an empty text, as the
    // first case expects.
    LogFlush();
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    EXPECT_EQ(text.find("TZorInfo.Clear Obj(bad)") != std::string::npos, c.logged) << text;
    EXPECT_EQ(text.find("dispose failed") != std::string::npos, c.logged) << text;
    LogModuleStop();
    // The next case uses the same folder and would otherwise find this case's lines in its log.
    std::filesystem::remove(file);
  }
}

}  // namespace
}  // namespace zor
