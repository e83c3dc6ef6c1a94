#pragma once

#include <sys/stat.h>

#include <string>

namespace orv::detail {

// open(2) and stat(2) for paths of any length. The kernel refuses a path of
// PATH_MAX bytes or more (ENAMETOOLONG), and a deep tree holds photos with
// such paths; these resolve the leading directories a piece at a time, each
// piece through the descriptor of the one before, just as the kernel would
// resolve the path whole (symbolic links within it are followed). Shorter
// paths take the one plain call. Both fail as the plain calls do, with errno
// set.
int open_long_path(const std::string& path, int flags);
int stat_long_path(const std::string& path, struct stat& status, int at_flags);

}  // namespace orv::detail
