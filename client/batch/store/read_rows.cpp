/*
 * Flattens one photo's result into a row per read, in list order, each repeating the photo's time
 * and camera.
 */
#include "store/read_rows.h"

#include "results/reads_text.h"
#include "results/rfc3339_time.h"
#include "results/utf8.h"

namespace orv::batch {

std::vector<read_row> read_rows_of(const photo_result& result) {
  std::vector<read_row> rows;
  // An absent list gives no rows, as an empty one does.
  if (!result.reads) return rows;
  const std::string at = rfc3339_utc_ms(result.at_unix_ms);
  for (std::size_t i = 0; i < result.reads->size(); ++i) {
    const decided_read& decided = (*result.reads)[i];
    read_row row;
    row.read_index = static_cast<std::int64_t>(i);
    row.camera = replace_invalid_utf8(result.camera.value_or(""));
    row.at = at;
    row.plate = decided.read.plate;
    row.normalized = decided.read.normalized;
    row.fields = fields_json(decided.read);
    // Without a watch, these three fields stay as read_row initialises them.
    if (decided.watch) {
      row.watch_label = replace_invalid_utf8(decided.watch->label);
      row.watch_entry = replace_invalid_utf8(decided.watch->entry);
      // The cast comes before the division so that half edits survive: at two per edit, a distance
      // of 3 gives 1.5.
      row.watch_distance = static_cast<double>(decided.watch->distance) / half_edits_per_edit;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace orv::batch
