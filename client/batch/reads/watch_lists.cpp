/*
 * Builds one index from a set of watch list files and replaces it while the program runs. open()
 * reads the files on the caller's thread, then starts a watcher that compares each file's stat
 * data with what the last read recorded. When they differ, all files are read again and the new
 * index takes the old one's place under mutex_. Indexes are const and handed out as shared
 * pointers, so a caller still using the earlier one keeps it alive across a swap.
 */
#include "reads/watch_lists.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/bounded_io.h"
#include "support/unique_fd.h"

namespace orv::batch {

namespace {

// A watch list is a text of plates; one this large is a mistake, not a list.
constexpr std::size_t largest_list = 256u << 20;
constexpr auto look_again_every = std::chrono::milliseconds(250);

}  // namespace

std::unique_ptr<watch_lists> watch_lists::open(std::vector<std::string> files, half_edits max_distance,
                                               notice_sink notice, std::string& problem) {
  std::unique_ptr<watch_lists> lists(new watch_lists(std::move(files), max_distance, std::move(notice)));
  lists->current_ = lists->read_all(lists->versions_, problem);
  if (!lists->current_) return nullptr;
  // The thread starts last, once current_ and versions_ are filled; after a failed read there is
  // no thread, and the destructor finds nothing to join.
  lists->watcher_ = std::thread([raw = lists.get()] { raw->watch(); });
  return lists;
}

watch_lists::watch_lists(std::vector<std::string> files, half_edits max_distance, notice_sink notice)
    : files_(std::move(files)), max_distance_(max_distance), notice_(std::move(notice)) {}

watch_lists::~watch_lists() {
  {
    // Set under the lock, or the watcher could test stopping_ just before the change, miss the
    // notification and sleep out its full wait.
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

std::shared_ptr<const watch_index> watch_lists::current() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

watch_lists::file_version watch_lists::version_of(const std::string& file) {
  struct stat status {};
  // A file that cannot be looked at compares equal to itself at the next look, and unequal once it
  // can be.
  if (::stat(file.c_str(), &status) != 0) return {};
  file_version version;
  version.device = static_cast<std::uint64_t>(status.st_dev);
  version.inode = static_cast<std::uint64_t>(status.st_ino);
  version.size = static_cast<std::uint64_t>(status.st_size);
  version.mtime_ns = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
  // A rewrite that keeps the size and puts mtime back still moves ctime.
  version.ctime_ns = static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec;
  version.exists = true;
  return version;
}

std::shared_ptr<const watch_index> watch_lists::read_all(std::vector<file_version>& versions,
                                                         std::string& problem) const {
  std::vector<watch_entry> entries;
  versions.clear();
  for (const auto& file : files_) {
    const orv::detail::unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    struct stat status {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
      problem = file + ": " + std::strerror(errno);
      versions.push_back(version_of(file));
      return nullptr;
    }
    // What was read is what the version says was read: a change after this
    // is seen at the next look.
    versions.push_back(version_of(file));
    if (!S_ISREG(status.st_mode)) {
      problem = file + ": not a regular file";
      return nullptr;
    }
    // The one byte beyond the limit lets the size test below tell a file of exactly 256 MiB, which
    // is taken, from a longer one.
    if (!orv::detail::read_at_most(fd.get(), text, largest_list + 1)) {
      problem = file + ": " + std::strerror(errno);
      return nullptr;
    }
    if (text.size() > largest_list) {
      problem = file + ": larger than a watch list may be (256 MiB)";
      return nullptr;
    }
    // Entries of all files gather in one vector, so a single bad line refuses the whole set.
    if (!read_watch_list(text, file, entries, problem)) return nullptr;
  }
  return std::make_shared<const watch_index>(std::move(entries), max_distance_);
}

void watch_lists::reload_if_changed() {
  std::vector<file_version> now;
  now.reserve(files_.size());
  for (const auto& file : files_) now.push_back(version_of(file));
  if (now == versions_) return;
  std::string problem;
  auto index = read_all(versions_, problem);
  if (!index) {
    if (notice_) notice_("a watch list changed and cannot be used, the one before stays in force: " + problem);
    return;
  }
  // Locked only for the swap: callers of current() do not wait while files are read and indexed.
  const std::lock_guard<std::mutex> lock(mutex_);
  current_ = std::move(index);
}

void watch_lists::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_.wait_for(lock, look_again_every, [this] { return stopping_; })) {
    // reload_if_changed locks mutex_ itself, and the mutex is not recursive, so holding it here
    // would deadlock.
    lock.unlock();
    reload_if_changed();
    lock.lock();
  }
}

}  // namespace orv::batch
