#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "support/unique_fd.h"

namespace orv::detail {

// A descriptor that becomes readable when told to, for poll() to wait on
// beside others; telling it is safe from any thread and from a signal
// handler (a write(2) and nothing else).
class event_fd {
 public:
  event_fd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // -1 when no descriptor could be had.
  int fd() const { return fd_.get(); }

  void tell() const {
    const std::uint64_t one = 1;
    // A counter that is full is readable already: nothing is lost.
    [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
  }

  void clear() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_.get(), &count, sizeof count);
  }

 private:
  unique_fd fd_;
};

}  // namespace orv::detail
