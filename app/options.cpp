#include "zor/app/options.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "zor/sockets/message_windows.h"

namespace zor {

namespace {

// Plain decimal only: "08000" is 8000, but signs, blanks and other bases are
// refused so that a typo never silently picks another value. Answers false
// for a text that is not a number from 0 to max.
bool DecimalUpTo(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty()) return false;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > max) return false;
  }
  *value = n;
  return true;
}

// CPUs per message thread in the default (DefaultMessageThreads), from
// measurements on /TIME at 100 and 1000 keep-alive connections. Alone, a
// message thread spends about 2.1 us of CPU per request out of 17-20 us for
// the whole server (48 % of a core at 225 k req/s): it keeps up with what
// about nine CPUs serve and no more. More threads cost more per request, as
// each wake-up finds fewer events to hand over: about 3 us together with two,
// 4 us with four, 5.6 us with eight, and 0-14 % fewer requests per CPU-second
// with two, 10-17 % with four. On a quiet 15-CPU machine (bench/http/results/
// scaling.md) one thread served /TIME at 403 k req/s against 369 k with two at
// 100 connections and 303 k against 308 k at 1000, with more requests per
// CPU-second at both. So one thread up to sixteen CPUs, two up to 32.
// Kept after the registry's lock was split per descriptor stripe (the message
// threads no longer queue on each other there): at 100 connections a request
// waits mostly in the worker pool's ready queue (163 of 211 us on the server,
// the message thread's queue 22 us; bench/http/results/latency.md), and four
// threads still switch context 2-3x as often per request as one.
constexpr int kCpusPerMessageThread = 16;

// The longest time-out whose milliseconds still fit the timers' 32 bits.
constexpr uint64_t kMaxTimeoutS = 2147483;

enum class ValueOption {
  kPort,
  kAddress,
  kData,
  kMaxHeaderSize,
  kMaxRequestSize,
  kMaxBodySize,
  kIdleTimeout,
  kTlsCert,
  kTlsKey,
  kTlsPort,
  kMessageThreads,
  kMessagePoll
};

struct ValueOptionName {
  std::string_view name;
  ValueOption option;
  const char* needs;  // what the value is, for the error line
};

constexpr std::array kValueOptions{
    ValueOptionName{"--port", ValueOption::kPort, "a port number (1-65535)"},
    ValueOptionName{"--address", ValueOption::kAddress, "an address such as 0.0.0.0, :: or ::1"},
    ValueOptionName{"--data", ValueOption::kData, "a folder"},
    ValueOptionName{"--max-header-size", ValueOption::kMaxHeaderSize, "a size in bytes"},
    ValueOptionName{"--max-request-size", ValueOption::kMaxRequestSize, "a size in bytes"},
    ValueOptionName{"--max-body-size", ValueOption::kMaxBodySize, "a number of bytes"},
    ValueOptionName{"--idle-timeout", ValueOption::kIdleTimeout, "a number of seconds"},
    ValueOptionName{"--tls-cert", ValueOption::kTlsCert, "a certificate chain file (PEM)"},
    ValueOptionName{"--tls-key", ValueOption::kTlsKey, "a private key file (PEM)"},
    ValueOptionName{"--tls-port", ValueOption::kTlsPort, "a port number (1-65535)"},
    ValueOptionName{"--message-threads", ValueOption::kMessageThreads, "a number of threads"},
    ValueOptionName{"--message-poll", ValueOption::kMessagePoll, "a number of microseconds"},
};

// Stores value for option; answers the error line, empty when it is good.
std::string SetValue(LessonOptions& options, const ValueOptionName& which,
                     const std::string& value) {
  uint64_t n = 0;
  switch (which.option) {
    case ValueOption::kPort:
    case ValueOption::kTlsPort:
      if (!DecimalUpTo(value, 65535, &n) || n == 0)
        return "bad port \"" + value + "\": expected a number from 1 to 65535";
      (which.option == ValueOption::kPort ? options.port : options.tls_port) = std::to_string(n);
      return {};
    case ValueOption::kTlsCert:
    case ValueOption::kTlsKey:
      if (value.empty()) return "option " + std::string(which.name) + " needs " + which.needs;
      (which.option == ValueOption::kTlsCert ? options.tls_cert : options.tls_key) = value;
      return {};
    case ValueOption::kAddress:
      if (value.empty()) return "option --address needs " + std::string(which.needs);
      options.address = value;
      return {};
    case ValueOption::kData:
      if (value.empty()) return "option --data needs " + std::string(which.needs);
      options.data = value;
      return {};
    case ValueOption::kMaxHeaderSize:
    case ValueOption::kMaxRequestSize:
      if (!DecimalUpTo(value, UINT32_MAX, &n))
        return "bad size \"" + value + "\" for " + std::string(which.name) +
               ": expected a number from 0 (no limit) to 4294967295";
      (which.option == ValueOption::kMaxHeaderSize ? options.max_header_size
                                                   : options.max_request_size) =
          static_cast<uint32_t>(n);
      return {};
    case ValueOption::kMaxBodySize:
      if (!DecimalUpTo(value, UINT64_MAX / 10, &n))
        return "bad body size \"" + value + "\": expected a number of bytes (0: no limit)";
      options.max_body_size = n;
      return {};
    case ValueOption::kIdleTimeout:
      if (!DecimalUpTo(value, kMaxTimeoutS, &n))
        return "bad time-out \"" + value + "\": expected seconds from 0 (none) to " +
               std::to_string(kMaxTimeoutS);
      options.head_timeout = options.keep_alive_timeout = static_cast<int32_t>(n);
      return {};
    case ValueOption::kMessageThreads:
      if (!DecimalUpTo(value, kMaxMessageThreads, &n) || n == 0)
        return "bad thread count \"" + value +
               "\" for --message-threads: expected a number "
               "from 1 to " +
               std::to_string(kMaxMessageThreads);
      options.message_threads = static_cast<int>(n);
      return {};
    case ValueOption::kMessagePoll:
      if (!DecimalUpTo(value, kMaxMessagePollMicros, &n))
        return "bad poll time \"" + value +
               "\" for --message-poll: expected microseconds from 0 to " +
               std::to_string(kMaxMessagePollMicros);
      options.message_poll = static_cast<int>(n);
      return {};
  }
  return {};
}

}  // namespace

int DefaultMessageThreads() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int count = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return std::clamp((count + kCpusPerMessageThread - 1) / kCpusPerMessageThread, 1,
                    kMaxMessageThreads);
}

ParsedOptions ParseLessonOptions(const std::vector<std::string>& args) {
  ParsedOptions result;
  LessonOptions& options = result.options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--headless") {
      options.headless = true;
      continue;
    }
    if (arg == "--multithreaded") {
      options.multithreaded = true;
      continue;
    }
    if (arg == "--blocking") {
      options.blocking = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    const ValueOptionName* which = nullptr;
    std::string value;
    for (const ValueOptionName& candidate : kValueOptions) {
      if (arg == candidate.name) {
        if (i + 1 >= args.size()) {
          result.error = "option " + arg + " needs " + candidate.needs;
          return result;
        }
        which = &candidate;
        value = args[++i];
        break;
      }
      if (arg.size() > candidate.name.size() &&
          arg.compare(0, candidate.name.size(), candidate.name) == 0 &&
          arg[candidate.name.size()] == '=') {
        which = &candidate;
        value = arg.substr(candidate.name.size() + 1);
        break;
      }
    }
    if (which == nullptr) {
      result.error = "unknown option \"" + arg + "\" (see --help)";
      return result;
    }
    result.error = SetValue(options, *which, value);
    if (!result.error.empty()) return result;
  }
  if (options.tls_cert.empty() != options.tls_key.empty())
    result.error = "--tls-cert and --tls-key go together (see --help)";
  return result;
}

std::string LessonUsage(const std::string& program) {
  return "usage: " + program +
         " [--port N] [--address ADDR] [--data DIR] [--max-header-size N]\n"
         "       [--max-request-size N] [--max-body-size N] [--idle-timeout S] [--headless]\n"
         "       [--multithreaded] [--blocking] [--tls-cert FILE --tls-key FILE]\n"
         "       [--tls-port N] [--message-threads N] [--message-poll US] [--help]\n"
         "Serves /TIME, /SQUARE?cnt=N, /HELLO and the files of the folder \"data\" beside\n"
         "the program over HTTP, in a window titled \"ZOR Server Lesson 4\".\n"
         "Every option with a value also takes the form --option=VALUE.\n"
         "  --port N              listen on TCP port N (default 8000)\n"
         "  --address ADDR        listen on ADDR (default 0.0.0.0, every IPv4 address;\n"
         "                        :: for IPv6 and IPv4, 127.0.0.1 or ::1 for loopback only)\n"
         "  --data DIR            serve the folder DIR instead of \"data\" beside the program\n"
         "  --max-header-size N   refuse a request head longer than N bytes (0, the default:\n"
         "                        the fixed ceiling of 2 MiB)\n"
         "  --max-request-size N  refuse a request line longer than N bytes (0, the default:\n"
         "                        the fixed ceiling of 2 MiB)\n"
         "  --max-body-size N     refuse (413) a request body over N bytes (default 0: none)\n"
         "  --idle-timeout S      close a connection whose request head (or a body that stops\n"
         "                        moving) has not arrived within S seconds, or that is idle\n"
         "                        between requests for S seconds (default 60 and 75; 0: never)\n"
         "  --headless            no window; SIGINT or SIGTERM ends the program\n"
         "  --multithreaded       run each connection's events on the worker pool\n"
         "  --message-threads N   with --multithreaded: N threads carry the sockets' events\n"
         "                        to the pool (default: one per sixteen CPUs the program may\n"
         "                        use, rounded up; " +
         std::to_string(DefaultMessageThreads()) +
         " here)\n"
         "  --message-poll US     with --multithreaded: a message thread with nothing to do\n"
         "                        looks again for US microseconds before it sleeps\n"
         "                        (default " +
         std::to_string(MessageThreadPollMicros) +
         ")\n"
         "  --blocking            use the blocking socket transport\n"
         "  --tls-cert FILE       also serve HTTPS, with the certificate chain in FILE (PEM)\n"
         "  --tls-key FILE        the private key of --tls-cert (PEM); SIGHUP reads both again\n"
         "  --tls-port N          the HTTPS port (default 8443)\n"
         "  --help                show this text\n";
}

}  // namespace zor
