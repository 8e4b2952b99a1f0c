#include "zor/platform/stop_signals.h"

#include <errno.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <system_error>

namespace zor {

StopSignals::StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  fd_.Reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd_) throw std::system_error(errno, std::generic_category(), "signalfd");
}

StopSignals::~StopSignals() {
  // Drain first: a signal still pending when the mask is restored would be
  // delivered with its default action and kill the process on its way out.
  Take();
  fd_.Reset();
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

int StopSignals::Take() {
  int last = 0;
  signalfd_siginfo info;
  while (fd_ && read(fd_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    last = static_cast<int>(info.ssi_signo);
  return last;
}

}  // namespace zor
