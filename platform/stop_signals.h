// The signals that end a program in its orderly way, SIGINT and SIGTERM, read
// from a descriptor its main loop watches. Owned by the main thread.
#pragma once

#include <signal.h>

#include "zor/platform/fd.h"

namespace zor {

// Blocks SIGINT and SIGTERM and reads them from a signalfd instead, so that
// the main loop ends the program in its orderly way when one arrives. Create
// it first thing in main: threads started later inherit the blocked mask, and
// the signal then waits for the loop instead of killing the process.
class StopSignals {
 public:
  StopSignals();
  // Restores the signal mask that was in force before.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int Fd() const { return fd_.Get(); }
  // Reads what is pending. Answers the number of the last signal read, or 0.
  int Take();

 private:
  UniqueFd fd_;
  sigset_t old_mask_;
};

}  // namespace zor
