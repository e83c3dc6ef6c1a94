#pragma once

#include <signal.h>

#include "support/unique_fd.h"

namespace orv::batch {

// Takes SIGINT, SIGTERM and SIGHUP away from their default action for as long as it
// lives and hands them over as a readable descriptor, so that an event loop
// can wait for them beside its sockets. Blocking them also keeps them off the
// threads libcurl starts later to resolve names.
class signal_watch {
 public:
  signal_watch();
  signal_watch(const signal_watch&) = delete;
  signal_watch& operator=(const signal_watch&) = delete;
  ~signal_watch();

  // -1 when the signals could not be taken over.
  int fd() const { return fd_.get(); }

  // How many of the signals arrived since the last call.
  int take_arrived();

 private:
  sigset_t mask_{};
  sigset_t previous_{};
  orv::detail::unique_fd fd_;
};

}  // namespace orv::batch
