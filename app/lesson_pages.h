// The texts the lesson's page handlers write, kept apart from the server so
// that they can be checked byte for byte. Any thread; the only state is the
// time text each thread keeps for the current second.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "zor/http/html_text.h"

namespace zor {

inline constexpr std::string_view kTimePrefix = "Current time is: ";

// The time of day in the long time format of the LC_TIME locale (the program
// sets it from the environment at start-up); the C locale gives HH:MM:SS.
std::string LongTimeText(const std::tm& local_time);

// kTimePrefix followed by the current local time of day. The text is made
// once per second (and again when the locale's time format changes) and kept
// per thread; the reference stays valid until the thread's next call.
const std::string& CurrentTimeText();

// The value of the squares page's cnt parameter as a signed 32-bit number:
// optional blanks around an optional sign and decimal digits. Anything else,
// or a number out of range, gives 0.
int32_t SquareCountOf(std::string_view text);

// Appends the squares page for the received cnt value (empty when the
// parameter is missing) to out. Counts outside 1 to 1000 get a warning and the
// table of 1 to 10.
void AppendSquarePage(std::string& out, std::string_view cnt);

// The greeting page in GBK bytes, rendered from its template with the
// greeting and nine table rows; its response says so (kHelloContentType).
std::string HelloPage();
inline constexpr std::string_view kHelloContentType = "text/html; charset=GBK";

// The content type of the lesson's own answer pages.
inline constexpr std::string_view kHtmlUtf8 = "text/html; charset=utf-8";

// The page of a 404 answer, naming the request path (escaped).
std::string NotFoundPage(std::string_view path);

// The page of an error answer: its status code and text.
std::string ErrorPage(int32_t status_code, std::string_view status_text);

}  // namespace zor
