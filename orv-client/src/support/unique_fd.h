#pragma once

#include <unistd.h>

#include <utility>

namespace orv::detail {

// The one owner of a descriptor: closed when it goes out of scope; -1 holds
// none. Movable, so that a class holding one needs no destructor of its own.
struct unique_fd {
  int fd = -1;
  unique_fd() = default;
  explicit unique_fd(int opened) : fd(opened) {}
  unique_fd(unique_fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const { return fd; }
  void reset(int opened = -1) {
    if (fd >= 0) ::close(fd);
    fd = opened;
  }
};

}  // namespace orv::detail
