#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "source/directory_place.h"
#include "support/unique_fd.h"

namespace orv::batch {

// The inotify watches of a tree of directories: what arrives in them, read
// without waiting. It knows nothing of photos; the photo source decides what
// an event means.
class folder_watch {
 public:
  struct event {
    std::shared_ptr<const directory_place> directory;  // the watched directory
    dev_t device = 0;       // of the watched directory, to tell another put in its place
    ino_t inode = 0;
    std::string name;       // of the entry, in that directory
    bool lost = false;      // events were lost (the queue overflowed): nothing else is set
    bool is_directory = false;
    bool complete = false;  // closed after writing, or moved in
    bool created = false;   // made (a symbolic link or a directory arrives so)
    bool attributes = false;  // its mode, owner or times changed: nothing else is set
  };

  folder_watch() = default;
  folder_watch(const folder_watch&) = delete;
  folder_watch& operator=(const folder_watch&) = delete;

  // Sets up the watches; false, with problem() set, when it cannot.
  bool start();
  bool active() const { return fd_.get() != -1; }
  int fd() const { return fd_.get(); }
  const std::string& problem() const { return problem_; }

  // Watches the directory open at `directory_fd`, found at `place`, which
  // is what its events are told under from now on. False, with `problem`
  // set, when it cannot (the watch limit).
  bool watch(int directory_fd, std::shared_ptr<const directory_place> place, std::string& problem);

  // Stops watching the directories whose paths start with `prefix`: they
  // are no longer where they were watched.
  void forget_under(const std::string& prefix);

  // The next event, without waiting; false when none has arrived.
  bool next(event& arrived);

 private:
  bool read_events();

  orv::detail::unique_fd fd_;
  std::string problem_;
  struct watched {
    std::shared_ptr<const directory_place> place;
    dev_t device;
    ino_t inode;
  };
  std::unordered_map<int, watched> directories_;  // by watch descriptor
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // Tests only: the event of this number (from 1), and those read with
  // it, are dropped as an overflowing queue would drop them.
  std::size_t lose_at_ = 0;
  std::size_t events_seen_ = 0;
};

}  // namespace orv::batch
