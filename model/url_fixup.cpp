#include "zor/model/url_fixup.h"

#include "zor/model/convert_error.h"
#include "zor/platform/ascii_text.h"

namespace zor {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string DecodeUrl(std::string_view text, bool strict) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
      ++i;
      continue;
    }
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    const int high = i + 1 < n ? HexValue(text[i + 1]) : -1;
    const int low = (high >= 0 && i + 2 < n) ? HexValue(text[i + 2]) : -1;
    if (high >= 0 && low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 3;
      continue;
    }
    if (strict) throw EConvertError("Error decoding URL: " + std::string(text));
    // A bad escape is kept as it stands: "%" and the next byte, or "%", one
    // digit and the byte after it; only the bytes that exist.
    const size_t keep = high >= 0 ? 3 : 2;
    const size_t end = std::min(n, i + keep);
    out.append(text.substr(i, end - i));
    i = end;
  }
  return out;
}

void ApplyFixup(const TZorServerRequestFixup& settings, TZorRequest& request) {
  if (settings.RemovePrefix && request.FileName.size() > 8) {
    const std::string upper = AsciiUpper(std::string_view(request.FileName).substr(0, 8));
    size_t prefix = 0;
    if (upper == "HTTPS://") {
      prefix = 8;
    } else if (upper.starts_with("HTTP://")) {
      prefix = 7;
    }
    if (prefix > 0) {
      const size_t slash = request.FileName.find('/', prefix);
      request.FileName =
          slash == std::string::npos ? std::string() : request.FileName.substr(slash);
    }
  }
  if (settings.DecodeFileName && !request.FileName.empty()) {
    request.FileName = DecodeUrl(request.FileName, false);
  }
  // A query that was never set has no text to decode; asking for it would
  // create it.
  if (settings.DecodeQuery && request.HasQuery()) {
    TZorHttpValues& query = request.Query();
    const std::string text = query.Text();
    if (!text.empty()) {
      const int32_t count = query.ItemCount();
      if (count > 0) {
        for (int32_t i = 0; i < count; ++i) {
          query.SetItemName(i, DecodeUrl(query.ItemName(i), false));
          // Only a value that decoding changes is stored: storing an empty
          // value would drop the name's last value instead.
          const std::string value = query.ItemValue(i);
          std::string decoded = DecodeUrl(value, false);
          if (decoded != value) query.SetItemValue(i, decoded);
        }
      } else {
        query.SetText(DecodeUrl(text, false));
      }
    }
  }
  if (settings.UpperCaseFileName) {
    request.FileName = AsciiUpper(request.FileName);
  }
}

}  // namespace zor
