#pragma once

#include <unistd.h>

namespace orv::detail {

// A descriptor closed when it goes out of scope; -1 holds none.
struct unique_fd {
  int fd;
  explicit unique_fd(int opened) : fd(opened) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace orv::detail
