// The signals that end a program or ask it to reload: SIGINT and SIGTERM
// (stop) and SIGHUP (hang-up), blocked and read from a signalfd instead, so
// that the main loop handles them in its orderly way.
//
// Create it first thing in main, before any thread exists: threads started
// later inherit the blocked mask, and a signal then waits for the loop
// instead of killing the process or landing on a worker. One owner thread;
// Fd may be watched by that thread's loop.
//
// Errors: the constructor throws std::system_error ("signalfd") when the
// descriptor cannot be made; the mask is restored then.
#pragma once

#include <signal.h>

#include "zor/platform/fd.h"

namespace zor {

class ProcessSignals {
 public:
  ProcessSignals();
  // Drains what is pending, then restores the signal mask that was in force
  // before.
  ~ProcessSignals();
  ProcessSignals(const ProcessSignals&) = delete;
  ProcessSignals& operator=(const ProcessSignals&) = delete;

  // Readable while a signal is pending.
  int Fd() const { return fd_.Get(); }

  // What Take read.
  struct Taken {
    bool stop = false;    // SIGINT or SIGTERM came
    int hangups = 0;      // SIGHUPs that came
    int last_signal = 0;  // the number of the last signal read, or 0
  };
  // Reads everything pending, without waiting.
  Taken Take();

 private:
  UniqueFd fd_;
  sigset_t old_mask_;
};

}  // namespace zor
