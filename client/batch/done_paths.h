#pragma once

#include <set>
#include <string>
#include <vector>

#include "photo_list.h"

// Reads the output of an earlier run and returns the paths, as bytes, of
// every photo recorded with status "ok". A last line without its line end
// was cut off mid-write and is ignored, as are lines that are not result
// lines. Returns false, with `problem` set, when the file cannot be read.
bool read_done_paths(const std::string& file, std::set<std::string>& done, std::string& problem);

// Removes from `photos` those whose path is in `done`; returns how many.
std::size_t remove_done(std::vector<photo_entry>& photos, const std::set<std::string>& done);
