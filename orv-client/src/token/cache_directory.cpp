#include "token/cache_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orv::detail {
namespace {

constexpr mode_t private_directory = 0700;

// mkdir -p, with each directory it makes closed to others; directories that
// exist are left as they are (the checks below are on the last one only).
void make_directories(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), private_directory);
  }
  ::mkdir(path.c_str(), private_directory);
}

std::string not_used(const std::string& path, const std::string& why) {
  return "the token cache directory " + path + " " + why + "; tokens are not cached";
}

}  // namespace

std::optional<cache_directory> cache_directory::open(const std::string& path, std::vector<std::string>& warnings) {
  make_directories(path);
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    const int cause = errno;
    warnings.push_back(not_used(path, cause == ELOOP || cause == ENOTDIR
                                          ? "is a symbolic link or not a directory"
                                          : std::string("cannot be opened: ") + std::strerror(cause)));
    return std::nullopt;
  }
  cache_directory directory(descriptor, path);
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    warnings.push_back(not_used(path, std::string("cannot be examined: ") + std::strerror(errno)));
    return std::nullopt;
  }
  if (status.st_uid != ::geteuid()) {
    warnings.push_back(not_used(path, "belongs to another user"));
    return std::nullopt;
  }
  if ((status.st_mode & 077) != 0) {
    // Ours, reached without a link: closing it again is safe. A token it held
    // may have been read; the files' own checks refuse any that others could.
    if (::fchmod(descriptor, private_directory) != 0) {
      warnings.push_back(not_used(path, "is open to other users and cannot be made private"));
      return std::nullopt;
    }
    warnings.push_back("the token cache directory " + path + " was open to other users; it is private again (0700)");
  }
  return directory;
}

}  // namespace orv::detail
