#pragma once

#include <cstddef>
#include <sys/stat.h>

#include <deque>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "results/done_paths.h"
#include "source/directory_place.h"
#include "source/folder_watch.h"
#include "source/key_set.h"
#include "source/list_reader.h"
#include "source/photo_location.h"
#include "results/photo_result.h"

namespace orv::batch {

// A photo to send, named as the user gave it or as it was found.
struct photo_entry {
  std::string path;
  std::string problem;  // set when it cannot be sent at all (a directory or an entry that cannot be read)
  key128 version;       // of the file when it was found; for a photo without a problem
  int tried_again = 0;  // how many times it was tried again after failing (following)
  photo_location location;  // where its file is opened (for a photo without a problem)
};

struct photo_sources {
  std::vector<std::string> arguments;  // PATH arguments; "-" reads paths from `list_input`
  int list_input = 0;                  // the descriptor "-" reads
  bool null_separated = false;         // paths in the list end in NUL, not in a line end
  int stop_fd = -1;                    // for collect_photos: listing stops once this is readable
  bool follow = false;                 // the arguments are directories, watched once searched
  bool follow_links = false;           // a link found in a searched directory counts as what it leads to
  // Later tries of a followed folder's photos also for what the service may
  // have done (HTTP 500, 502, 504), as --retry-all allows for retries.
  bool retry_all = false;
  const done_record* done = nullptr;   // photos recorded ok by an earlier run, skipped
  std::function<void(const std::string&)> notice = nullptr;  // a line for standard error (follow)
};

// Yields the photos of the PATH arguments one at a time, in the order named,
// as it finds them: a list is read as its lines arrive and a tree is walked
// as photos are taken, so nothing waits for the end of either, and memory
// holds only what is found already: 16-byte keys of the photos seen and the
// entries of the directories the walk is in.
//
// A file is taken whatever its name; a directory is searched recursively for
// regular files ending in .jpg, .jpeg, .png or .bmp in any case, entries in
// byte order of their names, through no symbolic link: whoever writes the
// tree cannot have a file from outside it sent. A link under a photo's
// name is a photo that cannot be sent (its problem says so), unless
// `follow_links` trusts the tree's writers: then it counts as the photo it
// leads to, and one that leads to no file is skipped. Links to directories
// are never followed. Paths may be of any length, and memory grows with a
// tree's depth in proportion to it. A path that cannot be looked
// at is kept, so that it fails with its own result; so are a directory that
// cannot be read and each entry of a directory that cannot be looked at
// (one that can be read but not searched), with the problem set.
//
// A photo is one version of one file: its device, inode and modification
// time. One found again unchanged, under any spelling, is kept once under
// its first; one written anew (a later modification time) is a new photo.
// A path recorded ok in `done` is skipped, and takes no part in that check:
// before it is looked at when its record holds no facts of its file, else
// only while its file still has the recorded size and modification time.
//
// A version is sent once: until the photo yielded has ended (ended()), the
// same version found under another name waits, and is yielded when the
// first could not be read (a file_error: a temporary name renamed away, say);
// otherwise it is dropped.
//
// With `follow`, once the directories are searched they are watched (with
// their subdirectories, also ones made later), and each photo closed after
// writing or moved into them is yielded as it comes; an empty one only
// once it has been left alone for a while. A lost event (the queue
// overflowed) or a directory that cannot be watched is said in a notice,
// and the directories are searched again. A directory that cannot be read
// is tried again when its attributes change and every few seconds. A
// directory named that disappears is said in a notice and watched again
// once it is back at its path. A photo that ended in a failure that may
// pass (transfer_error, HTTP 429 or 5xx) is yielded again later, after a
// wait that doubles each time from 1 s to 30 min, with jitter.
class photo_source {
 public:
  enum class state { photo, waiting, ended };

  explicit photo_source(photo_sources sources);

  // Why the source cannot work at all (a watch that cannot be set up).
  const std::string& problem() const { return watch_.problem(); }

  // The next photo, without waiting: `waiting` when it depends on what has
  // not arrived yet (list lines, folder events); `wait_fd` then becomes
  // readable once there may be more.
  state next(photo_entry& photo);
  int wait_fd() const;

  // Where notices go from now on.
  void set_notice(std::function<void(const std::string&)> notice) { sources_.notice = std::move(notice); }

  // What became of a photo yielded without a problem: its version is done,
  // or, after a file_error, free to arrive again under another name; while
  // following, a failure that may pass is tried again later.
  void ended(const photo_entry& photo, photo_status status, long http_status);

  // Photos waiting to be tried again.
  std::size_t waiting_to_retry() const { return retries_.size(); }

  std::size_t skipped() const { return skipped_; }
  // Photos found but not yet yielded: named in the arguments not reached
  // yet or listed in the directories the walk is in. Photos of lists and
  // trees not read yet are not counted.
  std::size_t found_not_yielded() const;
  // How many photos are left to yield, once that is known: no list or
  // directory is left to read (never while following).
  std::optional<std::size_t> known_left() const;

 private:
  // An entry of a directory that the walk goes on with. Kept small: a
  // directory may hold millions.
  struct found_entry {
    std::string name;
    key128 key;  // of a photo's version, or a directory's device and inode
    enum : unsigned char { photo, directory, not_examined_file, not_examined_directory, link } kind;
    int error;  // why it could not be looked at
  };
  // A directory the walk is in: its photos and subdirectories, in order.
  struct walk_frame {
    std::shared_ptr<const directory_place> place;
    std::shared_ptr<const orv::detail::unique_fd> fd;  // of the directory, open since it was read
    std::vector<found_entry> entries;  // those not yet taken, the next last
  };

  enum class offer { yielded, nothing };
  offer named(const std::string& path, photo_entry& photo);
  offer file(const std::string& path, const key128& key, const struct stat* status, photo_location location,
             photo_entry& photo);
  bool recorded_done(const std::string& path, const struct stat* status, const photo_location& location) const;
  offer failed(const std::string& path, const std::string& problem, photo_entry& photo);
  offer root_directory(const std::string& path, photo_entry& photo);
  offer directory(std::shared_ptr<const directory_place> place, int fd, const struct stat* expected,
                  photo_entry& photo);
  offer arrived(const folder_watch::event& event, photo_entry& photo);
  bool read_directory(int fd, const std::shared_ptr<const directory_place>& place, const struct stat* expected,
                      walk_frame& frame, std::string& problem);
  bool examine(int fd, unsigned char type, found_entry& found) const;
  void search_again(const std::string& why);
  offer found_photo(const std::string& path, const key128& key, photo_location location, photo_entry& photo);
  offer settled(photo_entry& photo);
  offer unparked(photo_entry& photo);
  offer retry_due(photo_entry& photo);
  offer recheck(photo_entry& photo);
  void look_at_roots();
  std::size_t argument_index(const std::string& path) const;

  struct key_hash {
    std::size_t operator()(const key128& key) const { return static_cast<std::size_t>(key.low ^ key.high); }
  };

  photo_sources sources_;
  std::size_t next_argument_ = 0;
  std::vector<bool> expands_;       // by argument: "-" or a directory, whose photos are not known yet
  std::size_t known_from_ = 0;      // the arguments from here on are all plain photos
  bool list_read_ = false;
  bool in_list_ = false;
  list_reader list_;
  std::vector<walk_frame> walk_;
  key_set files_;          // versions sent and ended: found again, under any name, they are not sent
  key_set failed_paths_;   // paths yielded with a problem, by their bytes
  // Versions yielded and not yet ended, with the names the same version was
  // found under meanwhile, which wait for the first to end.
  struct parked_name {
    std::string path;
    photo_location location;
  };
  struct flight {
    std::string path;
    std::vector<parked_name> parked;
  };
  std::unordered_map<key128, flight, key_hash> in_flight_;
  std::deque<parked_name> unparked_;  // such names, to be yielded: the first could not be read
  std::size_t skipped_ = 0;
  folder_watch watch_;
  bool watch_incomplete_ = false;  // a directory could not be watched in this search
  bool searching_again_ = false;   // every few seconds, while directories go unwatched
  double next_search_ = 0;         // when, on the steady clock in seconds
  // While following, photos a search found modified moments ago, and empty
  // ones: one may still be being written, so each is looked at again once
  // it has been left alone for a while (its close, if it comes first and
  // it is not empty, sends it).
  struct settling {
    std::string path;
    photo_location location;
    double due;  // on the steady clock in seconds
  };
  std::deque<settling> settling_;
  // Directories that could not be read, or not every entry of: looked at
  // again when their attributes change, and every few seconds.
  std::unordered_map<std::string, std::shared_ptr<const directory_place>> unreadable_;  // by path
  std::deque<std::shared_ptr<const directory_place>> rechecks_;  // of those, to be searched now
  double next_recheck_ = 0;
  // The directories named, while following: a root that disappears is
  // watched again once it is back.
  struct root {
    dev_t device = 0;
    ino_t inode = 0;
    bool present = false;
  };
  std::vector<root> roots_;  // by argument
  double next_root_look_ = 0;
  // Photos that failed in a way that may pass, in the order they are due.
  struct retry {
    double due;
    std::string path;
    key128 version;
    int tried_again;
    photo_location location;
    bool operator>(const retry& other) const { return due > other.due; }
  };
  std::priority_queue<retry, std::vector<retry>, std::greater<>> retries_;
  std::size_t retry_limit_;
  bool retries_full_said_ = false;
};

// The photos of `sources`, all at once: the source drained, waiting for
// list input as needed. When `stop_fd` becomes readable, returns what it has
// listed so far, without reading from `stop_fd`.
std::vector<photo_entry> collect_photos(const photo_sources& sources);

// Whether a name found in a directory names a photo by its extension.
bool has_photo_extension(std::string_view name);

}  // namespace orv::batch
