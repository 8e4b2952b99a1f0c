// Internal to model/: the byte-level text helpers the records share.
#pragma once

#include <string>
#include <string_view>

namespace zor::model_detail {

// Names are compared after upper-casing ASCII letters only ('a'..'z'); other
// bytes, letters outside ASCII included, keep their case.
inline char AsciiUpperChar(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

inline std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpperChar(c);
  return out;
}

inline bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) < 33; }

// Trims leading and trailing bytes below 33 (blanks and control characters).
inline std::string_view TrimControl(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsBlankOrControl(s[b])) ++b;
  while (e > b && IsBlankOrControl(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace zor::model_detail
