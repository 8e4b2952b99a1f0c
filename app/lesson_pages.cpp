#include "app/lesson_pages.h"

#include <langinfo.h>

#include <limits>

namespace zor {

namespace {

constexpr int32_t kMinSquares = 1;
constexpr int32_t kMaxSquares = 1000;
constexpr int32_t kDefaultSquares = 10;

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

}  // namespace zor
