#include "app/lesson_pages.h"

#include <langinfo.h>

#include <limits>

#include "app/template_engine.h"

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
constexpr std::string_view kHelloCell1 =
    "\xB5\xA5\xD4\xAA\xB8\xF1\xCA\xFD\xBE\xDD"
    "1,";  // 单元格数据1,
constexpr std::string_view kHelloCell2 =
    "\xB5\xA5\xD4\xAA\xB8\xF1\xCA\xFD\xBE\xDD"
    "2,";  // 单元格数据2,
constexpr int kHelloRows = 9;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string LongTimeText(const std::tm& local_time) {
  // Some locales leave T_FMT empty; two-digit 24-hour time is the fallback.
  const char* format = nl_langinfo(T_FMT);
  if (format == nullptr || *format == '\0') format = "%H:%M:%S";
  char text[128];
  size_t length = std::strftime(text, sizeof text, format, &local_time);
  if (length == 0) length = std::strftime(text, sizeof text, "%H:%M:%S", &local_time);
  return std::string(text, length);
}

std::string CurrentTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string text(kTimePrefix);
  text += LongTimeText(local);
  return text;
}

int32_t SquareCountOf(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  const size_t digits_start = pos;
  int64_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos++] - '0');
    if (value > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return 0;
  }
  if (pos == digits_start) return 0;
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  if (pos != text.size()) return 0;
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(value);
}

std::vector<std::string> SquarePagePieces(std::string_view cnt) {
  std::vector<std::string> pieces = {"<html><body>",
                                     "Here comes a table of square values ... <br>"};
  int32_t count = cnt.empty() ? 0 : SquareCountOf(cnt);
  if (count < kMinSquares || count > kMaxSquares) {
    pieces.emplace_back("Wrong \"cnt\" parameter.");
    pieces.emplace_back("Using default value of 10.<br>");
    count = kDefaultSquares;
  }
  pieces.reserve(pieces.size() + 3 * static_cast<size_t>(count) + 2);
  for (int32_t i = 1; i <= count; ++i) {
    pieces.push_back("Square of " + std::to_string(i) + " = ");
    pieces.push_back(std::to_string(static_cast<int64_t>(i) * i));
    pieces.emplace_back("<br>");
  }
  pieces.emplace_back("......... done.");
  pieces.emplace_back("</body></html>");
  return pieces;
}

std::string HelloPage() {
  TTemplate page;
  page.LoadTemplate(kHelloTemplate);
  page.SetValue("hello", std::string(kHelloGreeting));
  for (int n = 1; n <= kHelloRows; ++n) {
    page.SetBlockValue("a1", std::string(kHelloCell1) + std::to_string(n));
    page.SetBlockValue("a2", std::string(kHelloCell2) + std::to_string(n));
    page.AppendBlock("list");
  }
  return page.Render();
}

}  // namespace zor
