// The byte-level text helpers every layer shares: trimming blanks and control
// characters, upper-casing, and case-blind comparison. Only the ASCII letters
// 'a'..'z' and 'A'..'Z' have a case here; every other byte, letters outside
// ASCII included, keeps its value. Pure functions: any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace zor {

// Works for any character type (names of the lists are char or wide).
template <class C>
  requires std::is_integral_v<C>
constexpr C AsciiUpper(C c) {
  return (c >= C('a') && c <= C('z')) ? static_cast<C>(c - C('a') + C('A')) : c;
}

inline std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

// Bytes 0..32: the blank and every control character.
constexpr bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 32; }

// `s` without its leading and trailing bytes 0..32.
constexpr std::string_view TrimControls(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsBlankOrControl(s[b])) ++b;
  while (e > b && IsBlankOrControl(s[e - 1])) --e;
  return s.substr(b, e - b);
}

constexpr bool EqualsNoCase(char a, char b) { return AsciiUpper(a) == AsciiUpper(b); }

constexpr bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!EqualsNoCase(a[i], b[i])) return false;
  return true;
}

// The hot-path form: `upper` is given in upper case already (a field name
// constant), so only `text` is upper-cased.
constexpr bool EqualsUpper(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (AsciiUpper(text[i]) != upper[i]) return false;
  return true;
}

constexpr bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Position of `upper` (given in upper case) in `text` compared case-blind,
// npos when it is not there.
constexpr size_t FindUpper(std::string_view text, std::string_view upper) {
  if (upper.size() > text.size()) return std::string_view::npos;
  const size_t last = text.size() - upper.size();
  for (size_t i = 0; i <= last; ++i)
    if (EqualsUpper(text.substr(i, upper.size()), upper)) return i;
  return std::string_view::npos;
}

}  // namespace zor
