#include "results/move_done.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/unique_fd.h"

namespace orv::batch {

namespace {

std::string with_slash(const std::string& directory) {
  return !directory.empty() && directory.back() == '/' ? directory : directory + "/";
}

bool is_directory(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// mkdir -p: every missing directory of `path`.
bool make_directories(const std::string& path, std::string& problem) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      problem = "cannot make directory '" + part + "': " + std::strerror(errno);
      return false;
    }
    if (slash == std::string::npos) break;
  }
  if (!is_directory(path)) {
    problem = "'" + path + "' is not a directory";
    return false;
  }
  return true;
}

std::string real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string text(resolved);
  ::free(resolved);
  return text;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool sync_directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const orv::detail::unique_fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.get() != -1 && ::fsync(fd.get()) == 0;
}

// Across file systems: the copy is written under a name of its own, on
// the disk before it takes the photo's name, so DIR never holds half a
// photo under a photo's name, and the photo is unlinked only then.
bool copy_then_unlink(const std::string& from, const std::string& to, std::string& problem) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in == -1) {
    problem = std::strerror(errno);
    return false;
  }
  const std::string partial = to + ".partial-" + std::to_string(::getpid());
  const int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out == -1) {
    problem = std::strerror(errno);
    ::close(in);
    return false;
  }
  bool copied = true;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !write_all(out, buffer, static_cast<std::size_t>(n)))) copied = false;
    if (n <= 0) break;
  }
  const int saved = errno;
  if (copied && ::fsync(out) != 0) copied = false;
  ::close(in);
  if (::close(out) != 0) copied = false;
  if (copied && ::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    problem = errno == EEXIST ? "a file of that name is there already" : std::strerror(errno);
    ::unlink(partial.c_str());
    return false;
  }
  if (!copied) {
    problem = std::string("cannot copy it: ") + std::strerror(saved != 0 ? saved : errno);
    ::unlink(partial.c_str());
    return false;
  }
  sync_directory_of(to);
  if (::unlink(from.c_str()) != 0) {
    problem = std::string("copied, but the photo cannot be removed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

std::string move_done_problem(const std::string& directory, const std::vector<std::string>& paths) {
  std::string problem;
  if (!make_directories(directory, problem)) return "cannot use --move-done: " + problem;
  const std::string target = real_path(directory);
  if (target.empty()) return "cannot use --move-done '" + directory + "': " + std::strerror(errno);
  for (const std::string& path : paths) {
    if (!is_directory(path)) continue;
    const std::string root = real_path(path);
    if (!root.empty() && (target == root || target.rfind(with_slash(root), 0) == 0)) {
      return "--move-done '" + directory + "' lies inside '" + path + "', which is searched: moved photos would be found again";
    }
  }
  return "";
}

std::string path_under_root(const std::string& path, const std::vector<std::string>& roots) {
  std::size_t best = 0;
  for (const std::string& root : roots) {
    const std::string prefix = with_slash(root);
    if (prefix.size() > best && path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
      best = prefix.size();
    }
  }
  if (best > 0) return path.substr(best);
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool move_photo(const std::string& path, const std::string& directory, const std::string& relative,
                const std::optional<file_facts>& sent, std::string& problem) {
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0) {
    problem = std::strerror(errno);
    return false;
  }
  if (sent && (static_cast<std::uint64_t>(now.st_size) != sent->size || now.st_mtim.tv_sec != sent->mtime_seconds ||
               static_cast<std::uint32_t>(now.st_mtim.tv_nsec) != sent->mtime_nanoseconds)) {
    problem = "it was changed after it was sent";
    return false;
  }
  const std::string to = with_slash(directory) + relative;
  const std::size_t slash = to.rfind('/');
  if (!make_directories(to.substr(0, slash), problem)) return false;
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    sync_directory_of(to);
    sync_directory_of(path);
    return true;
  }
  if (errno == EEXIST) {
    problem = "a file of that name is there already";
    return false;
  }
  if (errno != EXDEV) {
    problem = std::strerror(errno);
    return false;
  }
  return copy_then_unlink(path, to, problem);
}

}  // namespace orv::batch
