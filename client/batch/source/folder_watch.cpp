#include "source/folder_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "test_hooks.h"

namespace orv::batch {

namespace {

constexpr std::uint32_t watched_events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ATTRIB | IN_ONLYDIR;

}  // namespace

bool folder_watch::start() {
  fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (fd_.get() == -1) {
    problem_ = std::string("cannot watch the directories: ") + std::strerror(errno);
    return false;
  }
  buffer_.resize(64 * 1024);
  test_hooks::bend_lost_event(lose_at_);
  return true;
}

bool folder_watch::watch(int directory_fd, std::shared_ptr<const directory_place> place, std::string& problem) {
  struct stat status {};
  if (::fstat(directory_fd, &status) != 0) {
    problem = std::string("cannot watch '") + path_of(*place) + "' for new photos: " + std::strerror(errno);
    return false;
  }
  // Through the open descriptor: the path may be longer than the kernel
  // takes, and it names what was read, not what is there now.
  const std::string by_descriptor = "/proc/self/fd/" + std::to_string(directory_fd);
  const int watch = ::inotify_add_watch(fd_.get(), by_descriptor.c_str(), watched_events);
  if (watch == -1) {
    problem = std::string("cannot watch '") + path_of(*place) + "' for new photos: " + std::strerror(errno) +
              (errno == ENOSPC ? " (the limit fs.inotify.max_user_watches)" : "");
    return false;
  }
  // A directory watched again (a search after a loss, a move within the
  // tree) keeps its watch under its path of now.
  directories_[watch] = {std::move(place), status.st_dev, status.st_ino};
  return true;
}

void folder_watch::forget_under(const std::string& prefix) {
  for (auto watched = directories_.begin(); watched != directories_.end();) {
    // Built here, for each watch, only when a directory named has gone.
    std::string path = path_of(*watched->second.place);
    if (path.back() != '/') path += '/';
    if (path.compare(0, prefix.size(), prefix) == 0) {
      ::inotify_rm_watch(fd_.get(), watched->first);
      watched = directories_.erase(watched);
    } else {
      ++watched;
    }
  }
}

bool folder_watch::read_events() {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    begin_ = 0;
    end_ = n > 0 ? static_cast<std::size_t>(n) : 0;
    return n > 0;
  }
}

bool folder_watch::next(event& arrived) {
  if (fd_.get() == -1) return false;
  for (;;) {
    if (begin_ >= end_ && !read_events()) return false;
    inotify_event header{};
    std::memcpy(&header, buffer_.data() + begin_, sizeof header);
    const char* name = buffer_.data() + begin_ + sizeof header;
    begin_ += sizeof header + header.len;
    ++events_seen_;
    arrived = event{};
    if ((header.mask & IN_Q_OVERFLOW) != 0 || events_seen_ == lose_at_) {
      begin_ = end_;
      arrived.lost = true;
      return true;
    }
    const auto directory = directories_.find(header.wd);
    if (directory == directories_.end()) continue;
    if ((header.mask & IN_IGNORED) != 0) {
      // Removed, or moved out of the file system.
      directories_.erase(directory);
      continue;
    }
    arrived.directory = directory->second.place;
    arrived.device = directory->second.device;
    arrived.inode = directory->second.inode;
    arrived.name.assign(name, ::strnlen(name, header.len));
    arrived.is_directory = (header.mask & IN_ISDIR) != 0;
    arrived.complete = (header.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0;
    arrived.created = (header.mask & IN_CREATE) != 0;
    arrived.attributes = (header.mask & (IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE)) == IN_ATTRIB;
    if (arrived.name.empty()) continue;
    return true;
  }
}

}  // namespace orv::batch
