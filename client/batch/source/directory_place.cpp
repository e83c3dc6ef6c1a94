#include "source/directory_place.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace orv::batch {

namespace {

const directory_place& root_of(const directory_place& place) {
  const directory_place* at = &place;
  while (at->parent) at = at->parent.get();
  return *at;
}

// The names from the root down to `place`, the root's own path left out.
std::vector<const std::string*> names_below_root(const directory_place& place) {
  std::vector<const std::string*> names;
  for (const directory_place* at = &place; at->parent; at = at->parent.get()) names.push_back(&at->name);
  return {names.rbegin(), names.rend()};
}

// One name at a time, each through the descriptor of the one before: for a
// kernel without openat2(2), and for paths it would refuse as too long. The
// names came from reading directories, so none is "." or ".." or holds a
// slash, and O_NOFOLLOW at each step keeps every link out.
int open_step_by_step(int root_fd, const std::vector<const std::string*>& names, int flags) {
  orv::detail::unique_fd reached;
  int at = root_fd;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const int next = ::openat(at, names[i]->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next == -1) return -1;
    reached.reset(next);
    at = next;
  }
  return ::openat(at, names.empty() ? "." : names.back()->c_str(), flags);
}

}  // namespace

std::string path_of(const directory_place& place) {
  const std::vector<const std::string*> names = names_below_root(place);
  std::string path = root_of(place).name;
  for (const std::string* name : names) {
    if (path.empty() || path.back() != '/') path += '/';
    path += *name;
  }
  return path;
}

std::string path_in(const directory_place& place, std::string_view name) {
  std::string path = path_of(place);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

int open_place(const directory_place& place, int flags) {
  flags |= O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const int root_fd = root_of(place).root_fd.get();
  const std::vector<const std::string*> names = names_below_root(place);
  std::string relative = ".";
  std::size_t length = 0;
  for (const std::string* name : names) length += name->size() + 1;
  if (!names.empty() && length < PATH_MAX) {
    relative.clear();
    for (const std::string* name : names) {
      if (!relative.empty()) relative += '/';
      relative += *name;
    }
  }
  if (length < PATH_MAX) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long opened = ::syscall(SYS_openat2, root_fd, relative.c_str(), &how, sizeof how);
    if (opened >= 0) return static_cast<int>(opened);
    if (errno != ENOSYS && errno != EPERM) return -1;  // EPERM: a seccomp filter that does not know it
  }
  return open_step_by_step(root_fd, names, flags);
}

}  // namespace orv::batch
