#pragma once

#include <string>
#include <vector>

#include "results/photo_result.h"

namespace orv::batch {

// Checks --move-done DIR against the PATH arguments before anything is
// sent, making DIR (and its parents) when it is absent. Returns a problem
// text, or an empty string when DIR can take the photos: it must not lie
// inside a directory that is searched, where a moved photo would be found
// again. (A list on standard input is refused with the options: a listed
// path has no root to be relative to.)
std::string move_done_problem(const std::string& directory, const std::vector<std::string>& paths);

// Where under DIR a photo goes: its path relative to the directory
// argument it was found in (the longest that holds it), or its file name
// for a photo named on its own.
std::string path_under_root(const std::string& path, const std::vector<std::string>& roots);

// Moves the photo at `path`, found at `from`, to DIR/`relative`, making the
// directories between: a rename from the directory it was found in (never
// through a link: a link under its name, where one is allowed, is moved as
// the link), within one file system; otherwise a copy with the photo's
// mode, times and, where this process may set it, owner, that reaches the
// disk before the photo is unlinked. Nothing is moved over an existing
// file, nor a photo that was changed since it was sent (`sent` differs
// from the file now). Returns false, with `problem` set, when it stays.
bool move_photo(const std::string& path, const photo_location& from, const std::string& directory,
                const std::string& relative, const std::optional<file_facts>& sent, std::string& problem);

}  // namespace orv::batch
