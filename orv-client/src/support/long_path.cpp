#include "support/long_path.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>

namespace orv::detail {

namespace {

// Owns the directory reached so far; AT_FDCWD to begin with.
class reached_directory {
 public:
  reached_directory() = default;
  reached_directory(const reached_directory&) = delete;
  reached_directory& operator=(const reached_directory&) = delete;
  ~reached_directory() { release(); }

  int fd() const { return fd_; }

  bool enter(const std::string& piece) {
    const int next = ::openat(fd_, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next == -1) return false;
    release();
    fd_ = next;
    return true;
  }

 private:
  void release() {
    if (fd_ == AT_FDCWD) return;
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }

  int fd_ = AT_FDCWD;
};

// Enters the leading directories of `path` until what is left is shorter
// than PATH_MAX, and returns that in `rest`.
bool enter_leading(const std::string& path, reached_directory& directory, std::string& rest) {
  std::size_t start = 0;
  while (path.size() - start >= PATH_MAX) {
    const std::size_t cut = path.rfind('/', start + PATH_MAX - 2);
    // A name of PATH_MAX bytes could not exist anyway.
    if (cut == std::string::npos || cut < start) {
      errno = ENAMETOOLONG;
      return false;
    }
    // The first piece may be absolute ("/" alone when the path starts with
    // its only cut); later pieces are relative to what was reached.
    const std::string piece = cut == 0 ? "/" : path.substr(start, cut - start);
    if (!piece.empty() && !directory.enter(piece)) return false;
    start = cut + 1;
    while (start < path.size() && path[start] == '/') ++start;
  }
  rest = start == path.size() ? "." : path.substr(start);
  return true;
}

}  // namespace

int open_long_path(const std::string& path, int flags) {
  if (path.size() < PATH_MAX) return ::open(path.c_str(), flags);
  reached_directory directory;
  std::string rest;
  if (!enter_leading(path, directory, rest)) return -1;
  return ::openat(directory.fd(), rest.c_str(), flags);
}

int stat_long_path(const std::string& path, struct stat& status, int at_flags) {
  if (path.size() < PATH_MAX) return ::fstatat(AT_FDCWD, path.c_str(), &status, at_flags);
  reached_directory directory;
  std::string rest;
  if (!enter_leading(path, directory, rest)) return -1;
  return ::fstatat(directory.fd(), rest.c_str(), &status, at_flags);
}

}  // namespace orv::detail
