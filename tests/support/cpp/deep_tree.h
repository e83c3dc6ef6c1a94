#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace orv_test {

// A chain of directories with long names under `top`, whose deepest path is
// longer than PATH_MAX. It is made and removed through directory
// descriptors, since no call that takes the whole path could.
class deep_tree {
 public:
  deep_tree(const std::string& top, int levels) : path_(top) {
    fds_.push_back(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string name(200, 'd');
    for (int level = 0; level < levels; ++level) {
      ::mkdirat(fds_.back(), name.c_str(), 0755);
      fds_.push_back(::openat(fds_.back(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      path_ += "/" + name;
    }
  }
  deep_tree(const deep_tree&) = delete;
  deep_tree& operator=(const deep_tree&) = delete;
  ~deep_tree() {
    for (const std::string& file : files_) ::unlinkat(fds_.back(), file.c_str(), 0);
    const std::string name(200, 'd');
    while (fds_.size() > 1) {
      ::close(fds_.back());
      fds_.pop_back();
      ::unlinkat(fds_.back(), name.c_str(), AT_REMOVEDIR);
    }
    ::close(fds_.back());
  }

  // The deepest directory's whole path.
  const std::string& path() const { return path_; }

  // Writes a file into the deepest directory; returns its whole path.
  std::string add_file(const std::string& name, const std::string& content) {
    const int fd = ::openat(fds_.back(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd != -1) {
      static_cast<void>(::write(fd, content.data(), content.size()));
      ::close(fd);
    }
    files_.push_back(name);
    return path_ + "/" + name;
  }

 private:
  std::string path_;
  std::vector<int> fds_;
  std::vector<std::string> files_;
};

}  // namespace orv_test
