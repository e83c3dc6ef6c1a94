#include "results/move_done.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "support/long_path.h"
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

// Where the photo is: the directory it was found in, open since, and its
// name there; for a photo named by the user, the directory its path names.
struct source_place {
  int directory = -1;
  std::string name;
  orv::detail::unique_fd opened;  // the directory, when opened here
};

bool place_of(const std::string& path, const photo_location& from, source_place& place) {
  if (from.directory) {
    place.directory = from.directory->get();
    place.name = from.name;
    return true;
  }
  const std::size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  place.name = slash == std::string::npos ? path : path.substr(slash + 1);
  place.opened.reset(orv::detail::open_long_path(parent, O_PATH | O_DIRECTORY | O_CLOEXEC));
  place.directory = place.opened.get();
  return place.directory != -1;
}

// The directory `relative`'s file goes into under DIR, made as needed,
// each step through no link; and the file's name there.
int destination_directory(const std::string& directory, const std::string& relative, std::string& name,
                          std::string& problem) {
  orv::detail::unique_fd at(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() == -1) {
    problem = "cannot open '" + directory + "': " + std::strerror(errno);
    return -1;
  }
  std::size_t start = 0;
  for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', start)) {
    const std::string part = relative.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    if (::mkdirat(at.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
      problem = "cannot make directory '" + part + "': " + std::strerror(errno);
      return -1;
    }
    const int next = ::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next == -1) {
      problem = "cannot enter directory '" + part + "': " + std::strerror(errno);
      return -1;
    }
    at.reset(next);
  }
  name = relative.substr(start);
  return std::exchange(at.fd, -1);
}

void sync_directory(int directory) {
  const orv::detail::unique_fd fd(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() != -1) ::fsync(fd.get());
}

bool copy_bytes(int in, int out) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!write_all(out, buffer, static_cast<std::size_t>(n))) return false;
  }
}

// The copy of the regular file `in` (as `status` describes it) under
// `partial`: its owner where this process may give it, its mode (without
// set-user-ID and set-group-ID when the owner could not be kept, which would
// hand this process's rights to the file's writer) and its times, on the
// disk before it is given the photo's name.
bool write_copy(int in, const struct stat& status, int to, const std::string& partial, std::string& problem) {
  const orv::detail::unique_fd out(
      ::openat(to, partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() == -1) {
    problem = std::strerror(errno);
    return false;
  }
  bool copied = copy_bytes(in, out.get());
  const bool owner_kept = ::fchown(out.get(), status.st_uid, status.st_gid) == 0;
  mode_t mode = status.st_mode & 07777;
  if (!owner_kept) mode &= static_cast<mode_t>(~(S_ISUID | S_ISGID));
  const timespec times[2] = {status.st_atim, status.st_mtim};
  copied = copied && ::fchmod(out.get(), mode) == 0 && ::futimens(out.get(), times) == 0 && ::fsync(out.get()) == 0;
  if (!copied) problem = std::string("cannot copy it: ") + std::strerror(errno);
  return copied;
}

// Across file systems: the copy is written under a name of its own, on
// the disk before it takes the photo's name, so DIR never holds half a
// photo under a photo's name, and the photo is unlinked only then. A link
// (a photo the user named through one, or --follow-links) is moved as a
// link: its target is never copied.
bool copy_then_unlink(const source_place& from, const struct stat& entry, int to, const std::string& name,
                      std::string& problem) {
  const std::string partial = name + ".partial-" + std::to_string(::getpid());
  bool made = false;
  if (S_ISLNK(entry.st_mode)) {
    std::string target(static_cast<std::size_t>(entry.st_size) + 1, '\0');
    const ssize_t n = ::readlinkat(from.directory, from.name.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
      problem = "cannot read the link";
      return false;
    }
    target.resize(static_cast<std::size_t>(n));
    made = ::symlinkat(target.c_str(), to, partial.c_str()) == 0;
    if (!made) problem = std::string("cannot copy the link: ") + std::strerror(errno);
  } else {
    const orv::detail::unique_fd in(
        ::openat(from.directory, from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (in.get() == -1 || ::fstat(in.get(), &opened) != 0 || opened.st_dev != entry.st_dev ||
        opened.st_ino != entry.st_ino) {
      problem = in.get() == -1 ? std::strerror(errno) : "it was replaced while it was moved";
      return false;
    }
    made = write_copy(in.get(), opened, to, partial, problem);
  }
  if (made && ::renameat2(to, partial.c_str(), to, name.c_str(), RENAME_NOREPLACE) != 0) {
    problem = errno == EEXIST ? "a file of that name is there already" : std::strerror(errno);
    made = false;
  }
  if (!made) {
    ::unlinkat(to, partial.c_str(), 0);
    return false;
  }
  sync_directory(to);
  if (::unlinkat(from.directory, from.name.c_str(), 0) != 0) {
    problem = std::string("copied, but the photo cannot be removed: ") + std::strerror(errno);
    return false;
  }
  sync_directory(from.directory);
  return true;
}

bool same_file_as_sent(const struct stat& now, const std::optional<file_facts>& sent) {
  return !sent || (static_cast<std::uint64_t>(now.st_size) == sent->size && now.st_mtim.tv_sec == sent->mtime_seconds &&
                   static_cast<std::uint32_t>(now.st_mtim.tv_nsec) == sent->mtime_nanoseconds);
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

bool move_photo(const std::string& path, const photo_location& from, const std::string& directory,
                const std::string& relative, const std::optional<file_facts>& sent, std::string& problem) {
  source_place place;
  if (!place_of(path, from, place)) {
    problem = std::strerror(errno);
    return false;
  }
  // Looked at, and moved, through the directory it was found in: a
  // directory of the tree replaced by a link since cannot lead the move
  // to a file elsewhere.
  struct stat entry {};
  if (::fstatat(place.directory, place.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    problem = std::strerror(errno);
    return false;
  }
  struct stat now = entry;
  if (S_ISLNK(entry.st_mode)) {
    if (!from.link_allowed) {
      problem = "it is a symbolic link now";
      return false;
    }
    if (::fstatat(place.directory, place.name.c_str(), &now, 0) != 0) {
      problem = std::strerror(errno);
      return false;
    }
  }
  if (!same_file_as_sent(now, sent)) {
    problem = "it was changed after it was sent";
    return false;
  }
  std::string name;
  const orv::detail::unique_fd to(destination_directory(directory, relative, name, problem));
  if (to.get() == -1) return false;
  if (::renameat2(place.directory, place.name.c_str(), to.get(), name.c_str(), RENAME_NOREPLACE) == 0) {
    sync_directory(to.get());
    sync_directory(place.directory);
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
  return copy_then_unlink(place, entry, to.get(), name, problem);
}

}  // namespace orv::batch
