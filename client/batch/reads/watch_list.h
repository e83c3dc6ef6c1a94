#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::batch {

// One line of a watch list: `PLATE[,LABEL[,CAMERA…]]`, or
// `/PATTERN/[,LABEL[,CAMERA…]]` for a regular expression (RE2's syntax)
// that must match the whole normalised plate. Lines that are empty or start
// with "#" say nothing.
struct watch_entry {
  std::string written;     // the entry as the list gives it: the plate, or the pattern between its slashes
  std::string normalized;  // a plate entry's plate, as normalized_plate makes it; empty for a pattern
  bool is_pattern = false;
  std::string label;
  std::vector<std::string> cameras;  // none: every camera
  std::string where;                 // "FILE:LINE", for messages
};

// The entries of one list's text, in order, appended to `entries`. False at
// the first line that cannot be used, with `problem` naming it as
// "FILE:LINE: what is wrong", and `entries` as it was.
bool read_watch_list(std::string_view text, std::string_view file_name, std::vector<watch_entry>& entries,
                     std::string& problem);

}  // namespace orv::batch
