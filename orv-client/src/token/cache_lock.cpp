#include "token/cache_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace orv::detail {
namespace {

// Why the lock file `name` cannot be locked, or the empty text with `fd`
// open on it (none otherwise). Only a regular file of this user's is
// locked: a symbolic link may point anywhere, and a FIFO or a device is
// nothing the other processes are sure to meet on.
std::string open_lock_file(const cache_directory& directory, const std::string& name, unique_fd& fd) {
  fd.reset(::openat(directory.descriptor(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errno == ELOOP ? "is a symbolic link" : std::string("cannot be opened: ") + std::strerror(errno);
  struct stat status {};
  std::string refusal;
  if (::fstat(fd.get(), &status) != 0) {
    refusal = std::string("cannot be examined: ") + std::strerror(errno);
  } else if (S_ISFIFO(status.st_mode)) {
    refusal = "is a FIFO";
  } else if (!S_ISREG(status.st_mode)) {
    refusal = "is not a regular file";
  } else if (status.st_uid != ::geteuid()) {
    refusal = "belongs to another user";
  }
  if (!refusal.empty()) fd.reset();
  return refusal;
}

}  // namespace

// A lock file that is not a regular file of this user's is removed and made
// again.
cache_lock::cache_lock(const cache_directory& directory, const std::string& name, std::vector<std::string>& warnings) {
  const std::string lock_name = name + ".lock";
  const std::string path = directory.path() + "/" + lock_name;
  std::string refusal = open_lock_file(directory, lock_name, fd_);
  if (!refusal.empty() && !refusal.starts_with("cannot")) {
    if (::unlinkat(directory.descriptor(), lock_name.c_str(), 0) != 0) {
      warnings.push_back("the token cache lock file " + path + " " + refusal + "; it was not used and cannot be removed: " +
                         std::strerror(errno) + "; tokens are requested without the lock");
      return;
    }
    const std::string again = open_lock_file(directory, lock_name, fd_);
    warnings.push_back("the token cache lock file " + path + " " + refusal + "; it was not used and is replaced" +
                       (again.empty() ? "" : ", but the new one " + again + "; tokens are requested without the lock"));
  } else if (!refusal.empty()) {
    warnings.push_back("the token cache lock file " + path + " " + refusal + "; tokens are requested without the lock");
  }
}

cache_lock::state cache_lock::try_take() {
  if (fd_.get() < 0) return state::unusable;
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return state::busy;
    if (errno != EINTR) return state::unusable;
  }
  return state::held;
}

bool cache_lock::take(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (fd_.get() < 0) return true;
  if (!deadline) {
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return true;  // not lockable here: go on unlocked
    }
    return true;
  }
  for (int tries = 1;; ++tries) {
    const state now_state = try_take();
    if (now_state != state::busy) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= *deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(lock_wait_backoff.wait(tries, 0.0),
                                                                              *deadline - now));
  }
}

void cache_lock::release() {
  if (fd_.get() >= 0) ::flock(fd_.get(), LOCK_UN);
}

}  // namespace orv::detail
