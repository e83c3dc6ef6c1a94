#include "run/signal_watch.h"

#include <sys/signalfd.h>
#include <unistd.h>

namespace orv::batch {

signal_watch::signal_watch() {
  sigemptyset(&mask_);
  sigaddset(&mask_, SIGINT);
  sigaddset(&mask_, SIGTERM);
  // A closed terminal, or a service manager asking to reload, is no reason
  // to lose the photos in flight: a hang-up ends the run as SIGTERM does.
  sigaddset(&mask_, SIGHUP);
  if (::sigprocmask(SIG_BLOCK, &mask_, &previous_) == 0) fd_.reset(::signalfd(-1, &mask_, SFD_NONBLOCK | SFD_CLOEXEC));
}

signal_watch::~signal_watch() {
  // Closed before the old mask is back, as the descriptor was opened after
  // the mask was set.
  fd_.reset();
  ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

int signal_watch::take_arrived() {
  int arrived = 0;
  signalfd_siginfo info{};
  while (fd_.get() != -1 && ::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) ++arrived;
  return arrived;
}

}  // namespace orv::batch
