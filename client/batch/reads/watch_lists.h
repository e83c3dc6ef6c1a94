#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reads/watch_index.h"

namespace orv::batch {

// The --watch files of a run, kept in force while they change: each file is
// looked at several times a second, and a list written in place or renamed
// over is read again and takes over within a second. A list that cannot be
// used then leaves the one before it in force, said once through `notice`
// (until the file changes again).
class watch_lists {
 public:
  using notice_sink = std::function<void(const std::string&)>;

  // Reads every file at once; nothing, with `problem` naming the file and
  // the line, when one cannot be used.
  static std::unique_ptr<watch_lists> open(std::vector<std::string> files, half_edits max_distance,
                                           notice_sink notice, std::string& problem);
  ~watch_lists();
  watch_lists(const watch_lists&) = delete;
  watch_lists& operator=(const watch_lists&) = delete;

  // The lists in force; any thread.
  std::shared_ptr<const watch_index> current() const;

  // Reads the files again if any changed since they were last read; the
  // watcher's own thread calls it, and tests may.
  void reload_if_changed();

 private:
  struct file_version {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool exists = false;
    friend bool operator==(const file_version&, const file_version&) = default;
  };
  watch_lists(std::vector<std::string> files, half_edits max_distance, notice_sink notice);
  static file_version version_of(const std::string& file);
  // The index of the files' texts, or nothing with `problem` set.
  std::shared_ptr<const watch_index> read_all(std::vector<file_version>& versions, std::string& problem) const;
  void watch();

  const std::vector<std::string> files_;
  const half_edits max_distance_;
  const notice_sink notice_;
  std::vector<file_version> versions_;  // as last read, or as last refused; the watcher's only

  mutable std::mutex mutex_;
  std::shared_ptr<const watch_index> current_;  // under mutex_
  bool stopping_ = false;                       // under mutex_
  std::condition_variable stop_;
  std::thread watcher_;
};

}  // namespace orv::batch
