#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace orv::detail {

// A descriptor that becomes readable when told to, for poll() to wait on
// beside others; telling it is safe from any thread and from a signal
// handler (a write(2) and nothing else).
class event_fd {
 public:
  event_fd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  event_fd(const event_fd&) = delete;
  event_fd& operator=(const event_fd&) = delete;
  ~event_fd() {
    if (fd_ != -1) ::close(fd_);
  }

  // -1 when no descriptor could be had.
  int fd() const { return fd_; }

  void tell() const {
    const std::uint64_t one = 1;
    // A counter that is full is readable already: nothing is lost.
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  }

  void clear() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
  }

 private:
  int fd_;
};

}  // namespace orv::detail
