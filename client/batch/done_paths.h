#pragma once

#include <string>
#include <string_view>

#include "key_set.h"

struct done_record {
  key_set paths;               // digests of the exact bytes of every path recorded "ok"
  bool ends_mid_line = false;  // the last line has no line end
};

// Reads the output of an earlier run. A last line without its line end was
// cut off mid-write and is ignored, as are lines that are not result lines.
// Returns false, with `problem` set, when the file cannot be read. Each path
// takes 16 bytes (a digest), however long.
bool read_done_paths(const std::string& file, done_record& done, std::string& problem);

// Whether `path`, as bytes, was recorded ok.
bool is_done(const done_record& done, std::string_view path);
