#include "photo_list.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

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
    if (::stat(path.c_str(), &status) != 0) {
      add_unknown(path);
      return;
    }
    if (S_ISDIR(status.st_mode)) {
      add_directory(path);
    } else {
      add_file(path, status);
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

  void add_unknown(const std::string& path) {
    if (unknown_paths_.insert(path).second) photos_.push_back({path, ""});
  }

  void add_file(const std::string& path, const struct stat& status) {
    if (files_.insert({status.st_dev, status.st_ino}).second) photos_.push_back({path, ""});
  }

  // The names in a directory, in byte order (std::string compares as
  // unsigned bytes would). The directory is closed again before any of its
  // subdirectories is opened, so a deep tree holds one descriptor at a time.
  static bool read_names(const std::string& path, std::vector<std::string>& names, std::string& problem) {
    const std::unique_ptr<DIR, dir_closer> dir(::opendir(path.c_str()));
    if (!dir) {
      problem = std::string("cannot read the directory: ") + std::strerror(errno);
      return false;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return true;
  }

  void add_directory(const std::string& path) {
    std::vector<std::string> names;
    std::string problem;
    if (!read_names(path, names, problem)) {
      photos_.push_back({path, problem});
      return;
    }
    const std::string prefix = path.back() == '/' ? path : path + "/";
    for (const std::string& name : names) {
      if (stopped()) return;
      const std::string child = prefix + name;
      struct stat status {};
      if (::lstat(child.c_str(), &status) != 0) continue;
      if (S_ISDIR(status.st_mode)) {
        add_directory(child);
        continue;
      }
      if (!has_photo_extension(name)) continue;
      // A link to a photo counts as the photo; a link to a directory is not
      // followed, which also keeps loops out.
      if (S_ISLNK(status.st_mode) && ::stat(child.c_str(), &status) != 0) continue;
      if (S_ISREG(status.st_mode)) add_file(child, status);
    }
  }

  int stop_fd_;
  bool stopped_ = false;
  std::vector<photo_entry> photos_;
  std::set<std::pair<dev_t, ino_t>> files_;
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
