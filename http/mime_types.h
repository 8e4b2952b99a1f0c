// The content type of a file by the extension of its name: one table of the
// framework, for every provider that serves files. Any thread; the table is
// constant.
#pragma once

#include <string_view>

namespace zor {

// The type sent for a name whose extension is not in the table.
inline constexpr std::string_view kDefaultContentType = "application/octet-stream";

// The content type for file_name by the text after its last "." (compared
// without regard to ASCII letter case); a "." inside a folder name does not
// count, and a name without an extension gets kDefaultContentType. Text types
// carry "; charset=utf-8": without it a browser guesses the encoding of a
// UTF-8 page, stylesheet or script, and often guesses wrong.
std::string_view ContentTypeOf(std::string_view file_name);

}  // namespace zor
