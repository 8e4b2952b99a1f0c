#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zor/model/http_header.h"

namespace zor {
namespace {

// A head built in reused storage must carry exactly the fields HeaderText
// gives: the same order, empty values left out, cookies on lines of their own.
TEST(HttpHeaderAppendText, GivesWhatHeaderTextGivesBehindWhatIsThere) {
  struct Case {
    const char* name;
    std::function<void(TZorServerResponse&)> fill;
  };
  const Case cases[] = {
      {"no fields", [](TZorServerResponse&) {}},
      {"fields in the order first set, values replaced",
       [](TZorServerResponse& r) {
         r.SetHeader("Content-Type", "text/html");
         r.SetContentLength(123456789012);
         r.SetHeader("CONTENT-TYPE", "text/plain");
       }},
      {"an empty value is left out",
       [](TZorServerResponse& r) {
         r.SetHeader("X-Empty", "");
         r.SetHeader("X-Full", "1");
       }},
      {"cookies",
       [](TZorServerResponse& r) {
         r.SetHeader("Set-Cookie", "a=1");
         r.SetHeader("Set-Cookie", "b=2");
         r.SetHeader("X-After", "z");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TZorServerResponse r;
    c.fill(r);
    std::string out = "HTTP/1.1 200 OK\r\n";
    r.AppendHeaderText(out);
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\n" + r.HeaderText());
  }
}

}  // namespace
}  // namespace zor
