// The base exception of the system. Every exception class the framework raises
// (EZorConnection, EClientLimitReached, EZorSocketError, EZorInfo, ...) derives
// from it and carries a fixed English message.
#pragma once

#include <stdexcept>
#include <string>

namespace zor {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  const std::string Message() const { return what(); }
  // A silent exception is not shown by the application's top-level handler.
  virtual bool Silent() const { return false; }
  // The name of the exception's class, as logs write it.
  virtual const char* ClassName() const { return "Exception"; }
};

}  // namespace zor
