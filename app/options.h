// The lesson program's command line. Any thread; no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zor/http/http_server.h"

namespace zor {

// lesson4 sets the server's request time-outs (kHeadTimeoutS,
// kKeepAliveTimeoutS) unless told otherwise: a request head (or a body that
// stops moving) must arrive within 60 seconds, and a keep-alive connection
// idle for 75 seconds is closed.

struct LessonOptions {
  std::string port = "8000";             // the server's ServerPort, as text
  std::string address = "0.0.0.0";       // the server's ServerAddr
  std::string data;                      // the folder served; empty: "data" beside the program
  uint32_t max_header_size = 0;          // MaxHeaderSize, 0 = none
  uint32_t max_request_size = 0;         // MaxRequestSize, 0 = none
  int32_t head_timeout = kHeadTimeoutS;  // seconds, 0 = none
  int32_t keep_alive_timeout = kKeepAliveTimeoutS;
  uint64_t max_body_size = 0;     // MaxBodySize, 0 = none
  std::string tls_cert;           // HTTPS: certificate chain file (PEM); empty: no HTTPS
  std::string tls_key;            // HTTPS: its private key file (PEM)
  std::string tls_port = "8443";  // the HTTPS server's ServerPort, as text
  // Message threads of the multithreaded sockets (MessageThreads); 0: the
  // default for this machine, DefaultMessageThreads().
  int message_threads = 0;
  // Microseconds a message thread polls before it sleeps
  // (MessageThreadPollMicros); -1: the setting's default.
  int message_poll = -1;
  bool headless = false;
  bool multithreaded = false;
  bool blocking = false;
  bool help = false;
};

struct ParsedOptions {
  LessonOptions options;
  std::string error;  // one line; empty when the command line is good
};

// Accepts --port N (1 to 65535), --address ADDR, --data DIR,
// --max-header-size N, --max-request-size N (0 to 4294967295),
// --max-body-size N (bytes, 0 = no limit),
// --idle-timeout S (0 to 2147483; sets both time-outs, 0 turns them off),
// --tls-cert FILE and --tls-key FILE (given together), --tls-port N,
// --message-threads N (1 to kMaxMessageThreads), --message-poll US (0 to
// kMaxMessagePollMicros),
// each also as --option=value; --headless, --multithreaded, --blocking,
// --help and -h. Numbers are plain decimal. args excludes the program name.
// Whether --data names a readable folder is the caller's check.
ParsedOptions ParseLessonOptions(const std::vector<std::string>& args);

// The message threads lesson4 runs --multithreaded with when not told: one
// per sixteen CPUs the process may run on (its affinity, so taskset counts),
// rounded up.
int DefaultMessageThreads();

// The text --help prints; program is the name to show in the usage line.
std::string LessonUsage(const std::string& program);

}  // namespace zor
