#include "conn/conn_log.h"

namespace zor {

// TODO(issue5): write through the log module once it is in place.
void LogConnException(const char*, const std::exception&) noexcept {}
void LogConnUnknown(const char*) noexcept {}
void LogConnLine(bool, const std::string&, const char*) noexcept {}

}  // namespace zor
