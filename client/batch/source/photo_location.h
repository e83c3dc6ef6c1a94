#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "support/unique_fd.h"

namespace orv::batch {

// Where a photo's file is. One found in a searched tree is told by the
// directory it was found in, open since (so that the file opened and moved
// is the one in that directory, whatever a writer of the tree does to the
// paths above it), and its name there; a symbolic link under that name is
// no photo unless the user trusts the tree's writers (--follow-links). A
// photo the user named has no directory: its path is taken as it is,
// through any link.
struct photo_location {
  std::shared_ptr<const orv::detail::unique_fd> directory;
  std::string name;              // in `directory`
  bool link_allowed = true;      // a symbolic link under the name is followed
};

// Opens the photo for reading, without waiting (a FIFO), through no link
// where none is allowed; -1 with `problem` set (not naming the path).
int open_photo(const photo_location& location, const std::string& path, std::string& problem);

// fstatat(2) of the photo without opening it, as open_photo would find it.
int look_at_photo(const photo_location& location, const std::string& path, struct stat& status);

}  // namespace orv::batch
