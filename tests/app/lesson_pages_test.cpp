/*
 * Compares the texts behind the lesson's pages with expectations built separately: the table of
 * squares, the current-time line, the GBK greeting page and the error pages. Small helpers put the
 * expected text together, so a change of wording or bytes in the program shows up as a mismatch.
 * The time tests depend on state outside the test, namely the process locale and the running
 * clock, and so they restore the first and poll the second.
 */
#include "zor/app/lesson_pages.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <chrono>
#include <clocale>
#include <ctime>
#include <regex>
#include <string>
#include <thread>

namespace zor {
namespace {

// Starts from an empty buffer, so the result is exactly what AppendSquarePage adds for this count.
std::string SquarePage(std::string_view cnt) {
  std::string page;
  AppendSquarePage(page, cnt);
  return page;
}

// Builds the expected table body; Rows(2) gives "Square of 1 = 1<br>Square of 2 = 4<br>". One
// factor is widened to 64 bits so that the product is not computed in int.
std::string Rows(int count) {
  std::string rows;
  for (int i = 1; i <= count; ++i)
    rows += "Square of " + std::to_string(i) + " = " + std::to_string(int64_t{i} * i) + "<br>";
  return rows;
}

constexpr const char* kHead = "<html><body>Here comes a table of square values ... <br>";
// Goes between kHead and the rows, and is present just when the count was refused.
constexpr const char* kWarning = "Wrong \"cnt\" parameter.Using default value of 10.<br>";
constexpr const char* kTail = "......... done.</body></html>";

TEST(SquarePageTest, IsAppendedAfterWhatTheBufferHolds) {
  const std::string page3 =
      "<html><body>Here comes a table of square values ... <br>"
      "Square of 1 = 1<br>Square of 2 = 4<br>Square of 3 = 9<br>"
      "......... done.</body></html>";
  std::string buffer = "kept";
  AppendSquarePage(buffer, "3");
  EXPECT_EQ(buffer, "kept" + page3);
  // A buffer reused for a smaller page after a larger one holds only that.
  buffer.clear();
  // The large page leaves the string with plenty of capacity and old bytes behind its end; none of
  // them may show in the small page that follows.
  AppendSquarePage(buffer, "1000");
  buffer.clear();
  AppendSquarePage(buffer, "3");
  EXPECT_EQ(buffer, page3);
}

TEST(SquarePageTest, CountsOutsideTheRangeGiveTheWarningAndTen) {
  struct Case {
    std::string cnt;
    int rows;
    bool warning;
  };
  // Blanks around the number, a plus sign and leading zeros are accepted, while trailing letters,
  // fractions and hex are not. 4294967297 is 2^32 + 1 and would become a valid 1 if the conversion
  // wrapped. "%35" would read as 5 if it were percent-decoded here.
  const Case cases[] = {
      {"", 10, true},           {"1", 1, false},           {"1000", 1000, false},
      {"1001", 10, true},       {"0", 10, true},           {"-5", 10, true},
      {"abc", 10, true},        {"%35", 10, true},         {"12abc", 10, true},
      {"4", 4, false},          {" 7 ", 7, false},         {"+4", 4, false},
      {"0007", 7, false},       {"2147483647", 10, true},  {"2147483648", 10, true},
      {"4294967297", 10, true}, {"-2147483648", 10, true}, {"-", 10, true},
      {"3.5", 10, true},        {"0x10", 10, true},
  };
  for (const Case& c : cases) {
    const std::string expected =
        std::string(kHead) + (c.warning ? kWarning : "") + Rows(c.rows) + kTail;
    EXPECT_EQ(SquarePage(c.cnt), expected) << "cnt \"" << c.cnt << "\"";
  }
  EXPECT_TRUE(SquarePage("1000").ends_with("Square of 1000 = 1000000<br>" + std::string(kTail)));
}

TEST(SquarePageTest, CountConversionKeepsToSigned32Bits) {
  EXPECT_EQ(SquareCountOf("2147483647"), 2147483647);
  EXPECT_EQ(SquareCountOf("-2147483648"), INT32_MIN);
  // One past the largest value gives 0 instead of wrapping. As 0 lies outside 1 to 1000, the page
  // then falls back to the warning and ten rows.
  EXPECT_EQ(SquareCountOf("2147483648"), 0);
  EXPECT_EQ(SquareCountOf("-2147483649"), 0);
  EXPECT_EQ(SquareCountOf("99999999999999999999999"), 0);
  EXPECT_EQ(SquareCountOf("\t-12 "), -12);
  EXPECT_EQ(SquareCountOf("1 2"), 0);
}

TEST(TimeTextTest, CLocaleGivesTwoDigitTwentyFourHourTime) {
  // Copied into a string at once, because a later setlocale call may overwrite the text the
  // returned pointer refers to.
  const std::string saved = std::setlocale(LC_TIME, nullptr);
  std::setlocale(LC_TIME, "C");
  std::tm afternoon{};
  afternoon.tm_hour = 14;
  afternoon.tm_min = 5;
  afternoon.tm_sec = 9;
  std::tm morning{};
  morning.tm_hour = 7;
  morning.tm_min = 0;
  morning.tm_sec = 3;
  EXPECT_EQ(LongTimeText(afternoon), "14:05:09");
  EXPECT_EQ(LongTimeText(morning), "07:00:03");
  const std::string now = CurrentTimeText();
  // The seconds pattern begins with [0-6] because tm_sec can reach 60 in a leap second.
  EXPECT_TRUE(
      std::regex_match(now, std::regex("Current time is: [0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
      << now;
  // The locale belongs to the whole process, so leaving "C" in place would affect tests that run
  // later.
  std::setlocale(LC_TIME, saved.c_str());
}

TEST(TimeTextTest, KeptTextFollowsTheClockAcrossASecond) {
  // Calls spread over a change of the second: each must give the text of the
  // second it was made in, so a kept text must not outlive its second.
  std::string previous;
  int changes = 0;
  const std::time_t start = std::time(nullptr);
  // Ends at the first change of text, or after about three seconds if none is seen.
  while (changes < 1 && std::time(nullptr) < start + 3) {
    const std::time_t before = std::time(nullptr);
    const std::string text = CurrentTimeText();
    const std::time_t after = std::time(nullptr);
    // With different readings before and after, either second could be the right one, so this
    // round proves nothing.
    if (before != after) continue;  // the second changed during the call
    std::tm local{};
    localtime_r(&before, &local);
    ASSERT_EQ(text, std::string(kTimePrefix) + LongTimeText(local));
    // On the first round previous is empty, and that must not count as a change.
    if (!previous.empty() && text != previous) ++changes;
    previous = text;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Shows that the loop really crossed a second and did not just run out of time.
  EXPECT_EQ(changes, 1);
}

// The page's bytes from its UTF-8 text through the C library's converter, so
// that the expectation does not share the program's escaped bytes.
std::string Gbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  // Failures come back as ordinary text that cannot match the page, so the comparison in the
  // caller fails and shows the reason.
  if (cd == reinterpret_cast<iconv_t>(-1)) return "iconv_open failed";
  // Large enough for any input: a GBK character takes at most two bytes, and a UTF-8 character at
  // least one.
  std::string out(utf8.size() * 2, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* to = out.data();
  size_t out_left = out.size();
  const size_t rc = iconv(cd, &in, &in_left, &to, &out_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || in_left != 0) return "iconv failed";
  // out_left counts the bytes iconv did not use, so this cuts the zero padding off the end.
  out.resize(out.size() - out_left);
  return out;
}

TEST(HelloPageTest, IsTheGbkPageWithNineRows) {
  std::string rows;
  for (int n = 1; n <= 9; ++n)
    rows += "<tr><td>单元格数据1," + std::to_string(n) + "</td><td>单元格数据2," +
            std::to_string(n) + "</td></tr>";
  const std::string expected =
      Gbk("<html><body>大家好，这是使用Mirel Template输出的页面 <br><table border=1><th>列1</th>"
          "<th>列2</th>" +
          rows + "</table></html>");
  const std::string page = HelloPage();
  EXPECT_EQ(page.size(), 589u);
  EXPECT_EQ(page, expected);
}

TEST(ErrorPagesTest, PathsAreShownAsTextOnly) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  };
  // The ampersand in "/&amp;" is escaped once more: the input is taken as plain text, never as
  // markup that is already escaped.
  const Case cases[] = {
      {"/plain.txt", "/plain.txt"},
      {"/<script>alert(1)</script>", "/&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"/a&b\"c'd", "/a&amp;b&quot;c&#39;d"},
      {"/&amp;", "/&amp;amp;"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The leading "x" shows that the function appends and keeps what the string held.
    std::string out = "x";
    AppendHtmlEscaped(out, c.text);
    EXPECT_EQ(out, "x" + std::string(c.escaped)) << c.text;
    const std::string page = NotFoundPage(c.text);
    EXPECT_NE(page.find("404 Not Found"), std::string::npos);
    // The escaped path must stand between blanks. For the empty path this looks for two blanks in
    // a row.
    EXPECT_NE(page.find(" " + std::string(c.escaped) + " "), std::string::npos) << page;
  }
  EXPECT_EQ(NotFoundPage("/<x>").find("<x>"), std::string::npos);
  const std::string page = ErrorPage(414, "URI Too Long");
  EXPECT_NE(page.find("<title>414 URI Too Long</title>"), std::string::npos) << page;
}

}  // namespace
}  // namespace zor
