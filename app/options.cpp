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

// The value of the option at args[i], given as "name value" (i moves past
// it) or "name=value"; false when the separate value is missing.
bool OptionValue(const std::vector<std::string>& args, size_t& i, const std::string& name,
                 std::string& value) {
  const std::string& arg = args[i];
  if (arg.size() > name.size()) {
    value = arg.substr(name.size() + 1);
    return true;
  }
  if (i + 1 >= args.size()) return false;
  value = args[++i];
  return true;
}

// A plain decimal byte count; false when the text is not one or overflows.
bool ByteCount(const std::string& text, uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  out = value;
  return true;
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
      if (!OptionValue(args, i, "--port", value)) {
        result.error = "option --port needs a port number (1-65535)";
        return result;
      }
      const unsigned port = PortNumber(value);
      if (port == 0) {
        result.error = "bad port \"" + value + "\": expected a number from 1 to 65535";
        return result;
      }
      options.port = std::to_string(port);
    } else if (arg == "--max-body-size" || arg.rfind("--max-body-size=", 0) == 0) {
      std::string value;
      if (!OptionValue(args, i, "--max-body-size", value)) {
        result.error = "option --max-body-size needs a number of bytes";
        return result;
      }
      if (!ByteCount(value, options.max_body_size)) {
        result.error = "bad body size \"" + value + "\": expected a number of bytes";
        return result;
      }
    } else {
      result.error = "unknown option \"" + arg + "\" (see --help)";
      return result;
    }
  }
  return result;
}

std::string LessonUsage(const std::string& program) {
  return "usage: " + program +
         " [--port N] [--max-body-size N] [--headless] [--multithreaded] [--blocking]\n"
         "       [--help]\n"
         "Serves /TIME, /SQUARE?cnt=N, /HELLO and the files of the folder \"data\" beside\n"
         "the program over HTTP, in a window titled \"ZOR Server Lesson 4\".\n"
         "  --port N          listen on TCP port N (default 8000)\n"
         "  --max-body-size N refuse (413) a request body over N bytes (default: no limit)\n"
         "  --headless        no window; SIGINT or SIGTERM ends the program\n"
         "  --multithreaded   run each connection's events on the worker pool\n"
         "  --blocking        use the blocking socket transport\n"
         "  --help            show this text\n";
}

}  // namespace zor
