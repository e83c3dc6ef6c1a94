/*
 * Moves bytes between descriptors and memory by looping over partial transfers, with errno
 * carrying the cause of a failure.
 */
#include "support/bounded_io.h"

#include <unistd.h>

#include <cerrno>

namespace orv::detail {

bool read_at_most(int fd, std::string& into, std::size_t most) {
  const std::size_t start = into.size();
  // Grown first so read fills it in place: 3 bytes held and `most` 10 give 13, cut back below.
  into.resize(start + most);
  std::size_t filled = 0;
  bool read_failed = false;
  while (filled < most) {
    const ssize_t got = ::read(fd, into.data() + start + filled, most - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      read_failed = true;
      break;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // The resize may overwrite errno, which callers read after false.
  const int cause = errno;
  into.resize(start + filled);
  errno = cause;
  return !read_failed;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A zero return sets no errno, so a stale value would mislead.
      if (written == 0) errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace orv::detail
