// Paths longer than the kernel takes whole (PATH_MAX and more), through a
// tree of long directory names with files, links to the directory itself
// and to its parent, "..", "." and doubled slashes: stat_long_path and
// open_long_path reach what the kernel reaches resolving the same path one
// name at a time, or fail with the same errno.
#include <dirent.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "property.h"
#include "support/long_path.h"

namespace {

const std::string long_name(200, 'd');
constexpr int depth = 24;  // 24 levels of 201 bytes: deeper than PATH_MAX
std::string tree;          // the tree's absolute path
int tree_fd = -1;          // the working directory while a relative path is resolved
int started_in = -1;       // the working directory otherwise, where libFuzzer writes

// Removes what `fd` holds and closes it.
void remove_within(int fd) {
  DIR* directory = ::fdopendir(fd);
  if (directory == nullptr) return;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_DIR) {
      const int inner = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner >= 0) remove_within(inner);
      ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(fd, name.c_str(), 0);
    }
  }
  ::closedir(directory);
}

void remove_tree() {
  if (::chdir("/") != 0) return;
  const int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) remove_within(fd);
  ::rmdir(tree.c_str());
}

// Each level: the next level, a file "f", "self" a link to ".", "up" a link to "..".
void make_tree() {
  char pattern[] = "/tmp/orv-long-path-XXXXXX";
  require(::mkdtemp(pattern) != nullptr, "the tree's directory is made");
  tree = pattern;
  int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level <= depth; ++level) {
    require(fd >= 0, "a level opens");
    const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    require(file >= 0, "a level's file is made");
    ::close(file);
    require(::symlinkat(".", fd, "self") == 0 && ::symlinkat("..", fd, "up") == 0, "a level's links are made");
    if (level == depth) break;
    require(::mkdirat(fd, long_name.c_str(), 0700) == 0, "the next level is made");
    const int next = ::openat(fd, long_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
  tree_fd = ::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  started_in = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  require(tree_fd >= 0 && started_in >= 0, "the working directories are held");
  std::atexit(remove_tree);
}

struct reached {
  bool ok = false;
  int error = 0;
  dev_t device = 0;
  ino_t inode = 0;
};

reached outcome(int result, const struct stat& status) {
  if (result != 0) return {false, errno, 0, 0};
  return {true, 0, status.st_dev, status.st_ino};
}

// The kernel's answer for `path` asked one name at a time, each name through
// the directory reached before it.
reached one_name_at_a_time(const std::string& path) {
  std::vector<std::string> names;
  std::string name;
  for (const char c : path) {
    if (c == '/') {
      if (!name.empty()) names.push_back(name);
      name.clear();
    } else {
      name += c;
    }
  }
  if (!name.empty()) names.push_back(name);
  // A final slash asks for a directory.
  const bool directory_wanted = !path.empty() && path.back() == '/';
  int fd = ::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    if (last && !directory_wanted) {
      struct stat status {};
      const reached answer = outcome(::fstatat(fd, names[i].c_str(), &status, 0), status);
      ::close(fd);
      return answer;
    }
    const int next = ::openat(fd, names[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int error = errno;
    ::close(fd);
    if (next < 0) return {false, error, 0, 0};
    fd = next;
  }
  struct stat status {};
  const reached answer = outcome(::fstat(fd, &status), status);
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_tree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool absolute = input.ConsumeBool();
  const auto extra = input.ConsumeIntegralInRange<std::size_t>(0, 600);
  const bool final_slash = input.ConsumeBool();
  static const char* const names[] = {nullptr, "..", ".", "", "f", "self", "up", "missing"};
  std::vector<std::string> pieces;
  while (input.remaining_bytes() > 0) {
    const auto pick = input.ConsumeIntegralInRange<std::size_t>(0, 7);
    pieces.push_back(names[pick] == nullptr ? long_name : names[pick]);
  }
  if (pieces.empty()) pieces.push_back(long_name);
  std::string path = absolute ? tree : ".";
  // The pieces again and again, until the path is too long for the kernel.
  for (std::size_t i = 0; path.size() < PATH_MAX + extra; ++i) path += "/" + pieces[i % pieces.size()];
  if (final_slash) path += "/";

  require(::fchdir(absolute ? started_in : tree_fd) == 0, "the working directory is set");
  const reached plain = one_name_at_a_time(path);
  struct stat status {};
  const reached split = outcome(orv::detail::stat_long_path(path, status, 0), status);
  // The kernel follows at most 40 links in one resolution (ELOOP past
  // them), one name at a time as many as there are; a path split into
  // pieces lies in between. Only paths within the limit are compared.
  std::size_t links = 0;
  for (std::size_t at = path.find("/self"); at != std::string::npos; at = path.find("/self", at + 1)) ++links;
  for (std::size_t at = path.find("/up"); at != std::string::npos; at = path.find("/up", at + 1)) ++links;
  if (links > 40) {
    const int fd = orv::detail::open_long_path(path, O_PATH | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    require(::fchdir(started_in) == 0, "the working directory is set back");
    return 0;
  }
  require(split.ok == plain.ok, "stat_long_path reaches what the kernel reaches, or fails where it fails");
  if (plain.ok) {
    require(split.device == plain.device && split.inode == plain.inode, "stat_long_path reaches the same file");
  } else {
    require(split.error == plain.error, "stat_long_path fails with the kernel's errno");
  }
  const int fd = orv::detail::open_long_path(path, O_PATH | O_CLOEXEC);
  const int error = errno;
  require((fd >= 0) == plain.ok, "open_long_path opens what the kernel reaches");
  if (fd >= 0) {
    struct stat opened {};
    require(::fstat(fd, &opened) == 0 && opened.st_dev == plain.device && opened.st_ino == plain.inode,
            "open_long_path opens the same file");
    ::close(fd);
  } else {
    require(error == plain.error, "open_long_path fails with the kernel's errno");
  }
  require(::fchdir(started_in) == 0, "the working directory is set back");
  return 0;
}
