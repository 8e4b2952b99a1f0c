// The conversion error of the request model: raised when a text that must be
// a number or a well-formed URL escape is not one (the Content-Length reader,
// strict URL decoding). Callers above the model treat it like any other
// exception of an event.
#pragma once

#include <string>

#include "zor/platform/exception.h"

namespace zor {

class EConvertError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EConvertError"; }
};

}  // namespace zor
