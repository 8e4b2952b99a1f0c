/*
 * Both calls test LogExceptions first, and the catch-all stops a failed string allocation from
 * ending the process through noexcept.
 */
#include "zor/conn/conn_log.h"

#include "zor/log/log_files.h"

namespace zor {

void LogConnException(const char* where, const std::exception& E) noexcept {
  if (LogExceptions) LogException(where, E, "ERROR");
}

void LogConnUnknown(const char* where) noexcept {
  if (!LogExceptions) return;
  try {
    Log(std::string(where) + ": unknown exception", "ERROR");
  } catch (...) {
  }
}

}  // namespace zor
