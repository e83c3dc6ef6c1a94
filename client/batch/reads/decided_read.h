#pragma once

#include <optional>
#include <string>

#include "reads/plate_distance.h"
#include "reads/plate_reads.h"

namespace orv::batch {

// The watch-list entry a read matched.
struct read_watch {
  std::string label;
  std::string entry;  // as the list writes it; a pattern between its slashes
  half_edits distance = 0;
};

// A plate the answer shows, decided against the watch lists in force.
struct decided_read {
  plate_read read;
  std::optional<read_watch> watch;
};

}  // namespace orv::batch
