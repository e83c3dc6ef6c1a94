/*
 * Opens a photo or reads its status, by its name relative to an open directory descriptor where
 * the location has one, else by its path; both functions take the link rule from the same flag.
 */
#include "source/photo_location.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "support/long_path.h"

namespace orv::batch {

int open_photo(const photo_location& location, const std::string& path, std::string& problem) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (location.link_allowed ? 0 : O_NOFOLLOW);
  const int fd = location.directory ? ::openat(location.directory->get(), location.name.c_str(), flags)
                                    : orv::detail::open_long_path(path, flags);
  if (fd != -1) return fd;
  // O_NOFOLLOW fails with ELOOP when the name itself is a link. Where links are allowed, ELOOP
  // means too many of them in a row and gets the general message.
  if (errno == ELOOP && !location.link_allowed) {
    problem = "is a symbolic link, not followed in a searched directory (--follow-links follows them)";
  } else {
    problem = std::string("cannot open the photo: ") + std::strerror(errno);
  }
  return -1;
}

int look_at_photo(const photo_location& location, const std::string& path, struct stat& status) {
  const int at_flags = location.link_allowed ? 0 : AT_SYMLINK_NOFOLLOW;
  if (location.directory) return ::fstatat(location.directory->get(), location.name.c_str(), &status, at_flags);
  return orv::detail::stat_long_path(path, status, at_flags);
}

}  // namespace orv::batch
