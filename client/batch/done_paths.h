#pragma once

#include <set>
#include <string>
#include <vector>

#include "photo_list.h"

struct done_record {
  std::set<std::string> paths;  // as bytes, of every photo recorded "ok"
  bool ends_mid_line = false;   // the last line has no line end
};

// Reads the output of an earlier run. A last line without its line end was
// cut off mid-write and is ignored, as are lines that are not result lines.
// Returns false, with `problem` set, when the file cannot be read.
bool read_done_paths(const std::string& file, done_record& done, std::string& problem);

// Removes from `photos` those whose path is in `done`; returns how many.
std::size_t remove_done(std::vector<photo_entry>& photos, const std::set<std::string>& done);
