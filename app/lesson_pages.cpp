/*
 * Builds the text of the answers the page handlers write: the time of day, the table of squares,
 * the greeting table and the error pages. Functions that return or append text take what they need
 * as arguments and do not touch the server, so a handler sets its headers and writes the result
 * itself. The time text is the one result kept between calls, in a cache per thread. Both time
 * functions share one formatting path, and the squares page reads its row count through the same
 * parser that callers can use directly.
 */
#include "zor/app/lesson_pages.h"

#include <langinfo.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "zor/app/template_engine.h"

namespace zor {

namespace {

constexpr int32_t kMinSquares = 1;
constexpr int32_t kMaxSquares = 1000;
constexpr int32_t kDefaultSquares = 10;

// The greeting page's texts, as GBK bytes.
// "<html><body>{hello}，这是使用Mirel Template输出的页面 <br><table border=1>
//  <th>列1</th><th>列2</th><!--BEGIN list --><tr><td>{a1}</td><td>{a2}</td></tr>
//  <!--END list --></table></html>", one line.
constexpr std::string_view kHelloTemplate =
    "<html><body>{hello}\xA3\xAC\xD5\xE2\xCA\xC7\xCA\xB9\xD3\xC3Mirel Template"
    "\xCA\xE4\xB3\xF6\xB5\xC4\xD2\xB3\xC3\xE6 <br><table border=1>"
    "<th>\xC1\xD0"
    "1</th><th>\xC1\xD0"
    "2</th>"
    "<!--BEGIN list --><tr><td>{a1}</td><td>{a2}</td></tr><!--END list --></table></html>";
constexpr std::string_view kHelloGreeting = "\xB4\xF3\xBC\xD2\xBA\xC3";  // 大家好
// The literal is split before the digit because a hex escape takes in every hex digit that
// follows: \xDD and 1 in one piece would be read as the single escape \xDD1.
constexpr std::string_view kHelloCell1 =
    "\xB5\xA5\xD4\xAA\xB8\xF1\xCA\xFD\xBE\xDD"
    "1,";  // 单元格数据1,
constexpr std::string_view kHelloCell2 =
    "\xB5\xA5\xD4\xAA\xB8\xF1\xCA\xFD\xBE\xDD"
    "2,";  // 单元格数据2,
constexpr int kHelloRows = 9;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The pointer may refer to storage that a later nl_langinfo or setlocale call overwrites, so
// anything kept longer has to be a copy.
const char* TimeFormat() {
  const char* format = nl_langinfo(T_FMT);
  return format != nullptr ? format : "";
}

// Appends the time of day in the given format of the LC_TIME locale.
void AppendTime(std::string& out, const char* format, const std::tm& local_time) {
  // Some locales leave T_FMT empty; two-digit 24-hour time is the fallback.
  if (*format == '\0') format = "%H:%M:%S";
  char text[128];
  size_t length = std::strftime(text, sizeof text, format, &local_time);
  // strftime answers 0 when the text does not fit, and the buffer's contents are then unspecified;
  // the short fixed format replaces them.
  if (length == 0) length = std::strftime(text, sizeof text, "%H:%M:%S", &local_time);
  out.append(text, length);
}

// An int64_t needs at most 20 characters with its sign, so 24 are enough. to_chars writes no
// terminating null, hence the explicit length.
void AppendNumber(std::string& out, int64_t n) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, static_cast<size_t>(r.ptr - digits));
}

}  // namespace

std::string LongTimeText(const std::tm& local_time) {
  std::string text;
  AppendTime(text, TimeFormat(), local_time);
  return text;
}

const std::string& CurrentTimeText() {
  // The text only changes with the second: the time zone conversion and the
  // formatting were most of the work of a time page request.
  struct Cache {
    std::time_t second = 0;
    // Tells a cache never filled from one filled at second 0.
    bool made = false;
    std::string format;
    std::string text;
  };
  thread_local Cache cache;
  const std::time_t now = std::time(nullptr);
  const char* format = TimeFormat();
  // The format is compared by content with the cached copy, so a locale change within the same
  // second also rebuilds the text.
  if (!cache.made || now != cache.second || cache.format != format) {
    std::tm local{};
    localtime_r(&now, &local);
    cache.text.assign(kTimePrefix);
    AppendTime(cache.text, format, local);
    cache.format.assign(format);
    cache.second = now;
    cache.made = true;
  }
  return cache.text;
}

// Zero stands for both a refused text and a real 0. For example " -12 " gives -12, while "12a",
// "+" and "1 2" give 0.
int32_t SquareCountOf(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  const size_t digits_start = pos;
  int64_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos++] - '0');
    // Checked after each digit, so value cannot overflow 64 bits. The limit is one above the
    // largest int32_t because 2147483648 is still valid after a minus sign; without the sign, the
    // check further down refuses it.
    if (value > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return 0;
  }
  if (pos == digits_start) return 0;
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  if (pos != text.size()) return 0;
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(value);
}

void AppendSquarePage(std::string& out, std::string_view cnt) {
  constexpr std::string_view kWarning = "Wrong \"cnt\" parameter.Using default value of 10.<br>";
  constexpr std::string_view kSquareOf = "Square of ";
  constexpr std::string_view kEquals = " = ";
  constexpr std::string_view kBreak = "<br>";
  out.append("<html><body>Here comes a table of square values ... <br>");
  // A missing, malformed or zero cnt ends up as 0, below the minimum, and so takes the same
  // warning path as 1001.
  int32_t count = cnt.empty() ? 0 : SquareCountOf(cnt);
  if (count < kMinSquares || count > kMaxSquares) {
    out.append(kWarning);
    count = kDefaultSquares;
  }
  // A row is at most its texts and 4 + 7 digits; it is put together on the
  // stack and appended at once.
  char row[64];
  // The longest row, for 1000, takes 10 + 4 + 3 + 7 + 4 = 28 bytes. The to_chars results below are
  // not checked for errors, so they rely on this bound and on kMaxSquares.
  static_assert(kSquareOf.size() + kEquals.size() + kBreak.size() + 4 + 7 <= sizeof row);
  // 30 bytes a row covers the longest one, and 32 covers the 29 bytes of closing text, so the loop
  // does not reallocate out.
  out.reserve(out.size() + static_cast<size_t>(count) * 30 + 32);
  for (int32_t i = 1; i <= count; ++i) {
    char* end = row;
    end = std::copy(kSquareOf.begin(), kSquareOf.end(), end);
    end = std::to_chars(end, row + sizeof row, i).ptr;
    end = std::copy(kEquals.begin(), kEquals.end(), end);
    end = std::to_chars(end, row + sizeof row, static_cast<int64_t>(i) * i).ptr;
    end = std::copy(kBreak.begin(), kBreak.end(), end);
    out.append(row, static_cast<size_t>(end - row));
  }
  out.append("......... done.</body></html>");
}

std::string HelloPage() {
  TTemplate page;
  page.LoadTemplate(kHelloTemplate);
  page.SetValue("hello", std::string(kHelloGreeting));
  // Both cells are set before AppendBlock in each pass; with n = 3 their texts end in "1,3" and
  // "2,3".
  for (int n = 1; n <= kHelloRows; ++n) {
    std::string cell1(kHelloCell1);
    AppendNumber(cell1, n);
    page.SetBlockValue("a1", std::move(cell1));
    std::string cell2(kHelloCell2);
    AppendNumber(cell2, n);
    page.SetBlockValue("a2", std::move(cell2));
    page.AppendBlock("list");
  }
  return page.Render();
}

std::string NotFoundPage(std::string_view path) {
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>404 Not Found</title></head>"
      "<body><h1>404 Not Found</h1><p>There is no file ";
  // The path comes from the request, so it is escaped before it joins the markup.
  AppendHtmlEscaped(page, path);
  page += " here.</p></body></html>\n";
  return page;
}

// The status text is escaped once, and the joined title, such as "400 Bad Request", serves both
// the title element and the heading.
std::string ErrorPage(int32_t status_code, std::string_view status_text) {
  std::string title = std::to_string(status_code);
  title += ' ';
  AppendHtmlEscaped(title, status_text);
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title +
         "</title></head><body><h1>" + title +
         "</h1><p>The server could not read this request.</p></body></html>\n";
}

}  // namespace zor
