// The lesson program's command line. Any thread; no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zor {

struct LessonOptions {
  std::string port = "8000";  // the server's ServerPort, as text
  uint64_t max_body_size = 0;  // the server's MaxBodySize, 0 = none
  bool headless = false;
  bool multithreaded = false;
  bool blocking = false;
  bool help = false;
};

struct ParsedOptions {
  LessonOptions options;
  std::string error;  // one line; empty when the command line is good
};

// Accepts --port N, --port=N (N from 1 to 65535, decimal), --max-body-size N
// and --max-body-size=N (bytes, plain decimal, 0 = no limit), --headless,
// --multithreaded, --blocking, --help and -h. args excludes the program name.
ParsedOptions ParseLessonOptions(const std::vector<std::string>& args);

// The text --help prints; program is the name to show in the usage line.
std::string LessonUsage(const std::string& program);

}  // namespace zor
