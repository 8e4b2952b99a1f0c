// Text from a request shown in an HTML page. Any thread; no state.
#pragma once

#include <string>
#include <string_view>

namespace zor {

// Appends text with the five characters that HTML gives a meaning (& < > " ')
// written as character references, so that a request path, a form value or
// a file name shown in a page is only ever text.
void AppendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace zor
