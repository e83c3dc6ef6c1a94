/*
 * Pushes a whole text into a descriptor, looping because one write call may take only part of it.
 * One function blocks in write for as long as the descriptor does; the other polls before each
 * write, so a second descriptor can end the wait. Neither keeps state between calls, and bytes
 * taken before a failure stay written.
 */
#include "results/output.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>

namespace orv::batch {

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

bool write_whole_unless(int fd, const std::string& text, int give_up_fd, std::string& problem) {
  struct stat target {};
  const bool regular = ::fstat(fd, &target) == 0 && S_ISREG(target.st_mode);
  std::size_t written = 0;
  while (written < text.size()) {
    pollfd ready[] = {{fd, POLLOUT, 0}, {give_up_fd, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      problem = std::strerror(errno);
      return false;
    }
    // A descriptor that takes bytes is written to even once giving up was
    // asked for: only a stuck reader loses lines.
    if ((ready[0].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == 0) {
      problem = "interrupted while standard output took no more";
      return false;
    }
    const std::size_t left = text.size() - written;
    // With a PIPE_BUF of 4096, 10000 bytes into a pipe go as 4096, 4096 and 1808, each after its
    // own wait.
    const std::size_t piece = regular ? left : std::min<std::size_t>(left, PIPE_BUF);
    const ssize_t n = ::write(fd, text.data() + written, piece);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      problem = std::strerror(errno);
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace orv::batch
