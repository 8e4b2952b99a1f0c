#include "app/options.h"

namespace zor {

namespace {

// Plain decimal only: "08000" is 8000, but signs, blanks and other bases are
// refused so that a typo never silently picks another port.
// Answers 0 for a text that is not a port.
unsigned PortNumber(const std::string& text) {
  if (text.empty() || text.size() > 5) return 0;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535 ? value : 0;
}

}  // namespace

ParsedOptions ParseLessonOptions(const std::vector<std::string>& args) {
  ParsedOptions result;
  LessonOptions& options = result.options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--multithreaded") {
      options.multithreaded = true;
    } else if (arg == "--blocking") {
      options.blocking = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--port" || arg.rfind("--port=", 0) == 0) {
      std::string value;
      if (arg == "--port") {
        if (i + 1 >= args.size()) {
          result.error = "option --port needs a port number (1-65535)";
          return result;
        }
        value = args[++i];
      } else {
        value = arg.substr(7);
      }
      const unsigned port = PortNumber(value);
      if (port == 0) {
        result.error = "bad port \"" + value + "\": expected a number from 1 to 65535";
        return result;
      }
      options.port = std::to_string(port);
    } else {
      result.error = "unknown option \"" + arg + "\" (see --help)";
      return result;
    }
  }
  return result;
}

std::string LessonUsage(const std::string& program) {
  return "usage: " + program +
         " [--port N] [--headless] [--multithreaded] [--blocking] [--help]\n"
         "Serves /TIME, /SQUARE?cnt=N, /HELLO and the files of the folder \"data\" beside\n"
         "the program over HTTP, in a window titled \"ZOR Server Lesson 4\".\n"
         "  --port N          listen on TCP port N (default 8000)\n"
         "  --headless        no window; SIGINT or SIGTERM ends the program\n"
         "  --multithreaded   run each connection's events on the worker pool\n"
         "  --blocking        use the blocking socket transport\n"
         "  --help            show this text\n";
}

}  // namespace zor
