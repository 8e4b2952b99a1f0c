#include "zor/platform/signals.h"

#include <errno.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <system_error>

namespace zor {

ProcessSignals::ProcessSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  fd_.Reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd_) {
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    throw std::system_error(error, std::generic_category(), "signalfd");
  }
}

ProcessSignals::~ProcessSignals() {
  // Drain first: a signal still pending when the mask is restored would be
  // delivered with its default action and kill the process on its way out.
  Take();
  fd_.Reset();
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

ProcessSignals::Taken ProcessSignals::Take() {
  Taken taken;
  signalfd_siginfo info;
  while (fd_ && read(fd_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    taken.last_signal = static_cast<int>(info.ssi_signo);
    if (taken.last_signal == SIGHUP)
      ++taken.hangups;
    else
      taken.stop = true;
  }
  return taken;
}

}  // namespace zor
