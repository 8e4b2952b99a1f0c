/*
 * Escapes text for HTML in one pass, byte by byte, so multibyte UTF-8 passes through unchanged.
 */
#include "zor/http/html_text.h"

namespace zor {

// Text must not view out, whose growth may move its storage. Already escaped input is escaped
// again: "&lt;" becomes "&amp;lt;".
void AppendHtmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace zor
