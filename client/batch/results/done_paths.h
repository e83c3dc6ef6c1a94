#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "source/key_set.h"
#include "results/photo_result.h"

namespace orv::batch {

struct done_record {
  key_set paths;     // digests of the exact bytes of every path recorded "ok" without its file's facts
  key_set versions;  // digests of a path and its file's size and mtime, recorded "ok" with them
  bool ends_mid_line = false;  // the last line has no line end
};

// The longest record line taken; anything longer is no earlier run's output.
inline constexpr std::size_t max_record_line = 64 * 1024;

// The key of a path together with its file's facts.
key128 version_key(std::string_view path, const file_facts& facts);

// Reads the output of an earlier run. A last line without its line end was
// cut off mid-write and is ignored, as are lines that are not result lines,
// and records with only one of "size" and "mtime" or either unreadable.
// Returns false, with `problem` set, when the file cannot be read or a line
// is longer than max_record_line (the file and the line's number named).
// Each record takes 16 bytes (a digest), however long its path.
bool read_done_paths(const std::string& file, done_record& done, std::string& problem);

// Whether `path`, as bytes, was recorded ok: by its path alone (a record
// without facts), or together with `file`, the facts of its file now.
bool is_done(const done_record& done, std::string_view path, const std::optional<file_facts>& file);

// Whether some record names `path` by path alone, so that it is done
// without its file being looked at.
bool is_done_by_path(const done_record& done, std::string_view path);

// Whether any record holds facts: then a path must be looked at to be
// matched.
inline bool has_versions(const done_record& done) { return !done.versions.empty(); }

}  // namespace orv::batch
