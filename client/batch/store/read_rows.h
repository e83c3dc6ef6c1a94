#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "results/photo_result.h"

namespace orv::batch {

// The plates a photo's answer shows, as both stores keep them beside the
// photo's row (with --plate): one row a read, keyed by the photo's path
// bytes and the read's place in the answer, written in the same
// transaction as the photo's row and replacing the reads recorded before.
struct read_row {
  std::int64_t read_index = 0;
  std::string camera;
  std::string at;  // when the photo ended, as the photo's row says
  std::string plate;
  std::string normalized;
  std::string fields;  // a JSON object, as the line's "fields"
  std::optional<std::string> watch_label;
  std::optional<std::string> watch_entry;
  std::optional<double> watch_distance;  // in edits
};

std::vector<read_row> read_rows_of(const photo_result& result);

// The stores' words for the table, for both dialects: the columns after
// the photo's key.
inline constexpr const char* read_columns = "read_index, camera, at, plate, normalized, fields, watch_label, watch_entry, watch_distance";

}  // namespace orv::batch
