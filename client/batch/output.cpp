#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

bool write_whole(int fd, const std::string& text, std::string& problem) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = std::strerror(errno);
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}
