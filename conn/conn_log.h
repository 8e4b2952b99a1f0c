// Internal to conn/ and datasrv/: the log calls of the connection framework.
#pragma once

#include <exception>
#include <string>

namespace zor {

// Writes E under the label where with kind "ERROR" when exception logging is
// on; returns at once otherwise. Never throws.
void LogConnException(const char* where, const std::exception& E) noexcept;
// The same for an exception of unknown type.
void LogConnUnknown(const char* where) noexcept;

}  // namespace zor
