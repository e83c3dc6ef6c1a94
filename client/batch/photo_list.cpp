#include "photo_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "long_path.h"

namespace {

struct dir_closer {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_ignoring_case(const std::string& name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  const std::size_t start = name.size() - suffix.size();
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (ascii_lower(name[start + i]) != suffix[i]) return false;
  }
  return true;
}

using file_identity = std::pair<dev_t, ino_t>;

file_identity identity_of(const struct stat& status) { return {status.st_dev, status.st_ino}; }

std::string describe_errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// An entry of a directory that the walk goes on with. Kept small: a
// directory may hold millions.
struct found_entry {
  std::string name;
  file_identity identity;  // of a photo or directory
  enum : unsigned char { photo, directory, not_examined_file, not_examined_directory } kind;
  int error;  // why it could not be looked at

  std::string problem() const {
    return std::string(kind == not_examined_directory ? "cannot enter the directory: " : "cannot look at the file: ") +
           std::strerror(error);
  }
};

class collector {
 public:
  explicit collector(int stop_fd) : stop_fd_(stop_fd) {}

  std::vector<photo_entry> take() { return std::move(photos_); }

  bool stopped() {
    if (!stopped_ && stop_fd_ != -1) {
      pollfd stop{stop_fd_, POLLIN, 0};
      stopped_ = ::poll(&stop, 1, 0) == 1;
    }
    return stopped_;
  }

  // A path named by the user: a file is a photo whatever its name.
  void add_named(const std::string& path) {
    struct stat status {};
    if (stat_long_path(path, status, 0) != 0) {
      add_unknown(path);
      return;
    }
    if (S_ISDIR(status.st_mode)) {
      add_directory(path, nullptr);
    } else {
      add_file(path, identity_of(status));
    }
  }

  void add_list(int input, bool null_separated) {
    const char separator = null_separated ? '\0' : '\n';
    std::string pending;
    char buffer[16384];
    for (;;) {
      // A list typed on a terminal would otherwise hold off an interrupt
      // until its end.
      if (!wait_for_input(input)) return;
      const ssize_t n = ::read(input, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == separator) {
          if (!pending.empty()) add_named(pending);
          pending.clear();
        } else {
          pending += buffer[i];
        }
      }
    }
    if (!pending.empty()) add_named(pending);
  }

 private:
  // Waits until `input` can be read; false when the listing is to stop.
  bool wait_for_input(int input) {
    if (stop_fd_ == -1) return true;
    pollfd waiting[2] = {{input, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (::poll(waiting, 2, -1) == -1) {
      if (errno != EINTR) return true;
    }
    stopped_ = (waiting[1].revents & POLLIN) != 0;
    return !stopped_;
  }

  void add_unknown(const std::string& path) { add_failed(path, ""); }

  // A path that gets a line of its own, once.
  void add_failed(const std::string& path, const std::string& problem) {
    if (unknown_paths_.insert(path).second) photos_.push_back({path, problem});
  }

  void add_file(const std::string& path, const file_identity& identity) {
    if (files_.insert(identity).second) photos_.push_back({path, ""});
  }

  // The directory is read and its entries looked at through its descriptor,
  // which is closed again before any subdirectory is opened: a deep tree
  // holds one descriptor at a time, and a subdirectory is opened again by
  // its whole path, of any length. `expected` is what a subdirectory was
  // when it was looked at, so that one replaced since is not searched.
  void add_directory(const std::string& path, const file_identity* expected) {
    std::vector<found_entry> entries;
    std::string problem;
    if (!read_directory(path, expected, entries, problem)) {
      add_failed(path, problem);
      return;
    }
    const std::string prefix = path.back() == '/' ? path : path + "/";
    for (const found_entry& entry : entries) {
      if (stopped()) return;
      const std::string child = prefix + entry.name;
      switch (entry.kind) {
        case found_entry::photo:
          add_file(child, entry.identity);
          break;
        case found_entry::directory:
          add_directory(child, &entry.identity);
          break;
        case found_entry::not_examined_file:
        case found_entry::not_examined_directory:
          add_failed(child, entry.problem());
          break;
      }
    }
  }

  // The photos and subdirectories of the directory at `path`, in byte order
  // of their names (std::string compares as unsigned bytes would), and the
  // entries that could not be looked at, each with why.
  bool read_directory(const std::string& path, const file_identity* expected, std::vector<found_entry>& entries,
                      std::string& problem) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | (expected != nullptr ? O_NOFOLLOW : 0);
    const int fd = open_long_path(path, flags);
    if (fd == -1) {
      problem = describe_errno("cannot read the directory");
      return false;
    }
    const std::unique_ptr<DIR, dir_closer> dir(::fdopendir(fd));
    if (!dir) {
      problem = describe_errno("cannot read the directory");
      ::close(fd);
      return false;
    }
    struct stat status {};
    if (expected != nullptr && (::fstat(fd, &status) != 0 || identity_of(status) != *expected)) {
      problem = "the directory was replaced while the tree was searched";
      return false;
    }
    std::vector<std::pair<std::string, unsigned char>> names;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) break;
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(std::move(name), entry->d_type);
    }
    if (errno != 0) {
      problem = describe_errno("cannot read the directory");
      return false;
    }
    std::sort(names.begin(), names.end());
    for (auto& [name, type] : names) {
      if (stopped()) break;
      found_entry found{std::move(name), {}, found_entry::photo, 0};
      if (examine(fd, type, found)) entries.push_back(std::move(found));
    }
    return true;
  }

  // Looks at one entry of the directory `fd`; false when it is neither a
  // photo nor a directory. An entry that cannot be looked at is kept with
  // why: in a directory that can be read but not searched, every entry is
  // one, and its photos would otherwise be lost without a word.
  static bool examine(int fd, unsigned char type, found_entry& found) {
    const bool photo_name = has_photo_extension(found.name);
    // What the directory itself says cannot be a photo or a directory needs
    // no closer look.
    if (!photo_name && type != DT_DIR && type != DT_UNKNOWN) return false;
    struct stat status {};
    if (::fstatat(fd, found.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      found.kind = type == DT_DIR ? found_entry::not_examined_directory : found_entry::not_examined_file;
      found.error = errno;
      return true;
    }
    if (S_ISDIR(status.st_mode)) {
      found.kind = found_entry::directory;
      found.identity = identity_of(status);
      return true;
    }
    if (!photo_name) return false;
    // A link to a photo counts as the photo; a link to a directory is not
    // followed, which also keeps loops out.
    if (S_ISLNK(status.st_mode) && ::fstatat(fd, found.name.c_str(), &status, 0) != 0) {
      // A link that leads to no file is no photo.
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return false;
      found.kind = found_entry::not_examined_file;
      found.error = errno;
      return true;
    }
    if (!S_ISREG(status.st_mode)) return false;
    found.kind = found_entry::photo;
    found.identity = identity_of(status);
    return true;
  }

  int stop_fd_;
  bool stopped_ = false;
  std::vector<photo_entry> photos_;
  std::set<file_identity> files_;
  std::set<std::string> unknown_paths_;
};

}  // namespace

bool has_photo_extension(const std::string& name) {
  for (const std::string_view extension : {".jpg", ".jpeg", ".png", ".bmp"}) {
    if (ends_with_ignoring_case(name, extension)) return true;
  }
  return false;
}

std::vector<photo_entry> collect_photos(const photo_sources& sources) {
  collector photos(sources.stop_fd);
  bool list_read = false;
  for (const std::string& argument : sources.arguments) {
    if (photos.stopped()) break;
    if (argument == "-") {
      // A second "-" would find the list already read.
      if (!list_read) photos.add_list(sources.list_input, sources.null_separated);
      list_read = true;
    } else {
      photos.add_named(argument);
    }
  }
  return photos.take();
}
