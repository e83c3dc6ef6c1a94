/*
 * Completes a result with its camera and, given a layout, with the plates in its answer and the
 * watch entry each one matched.
 */
#include "reads/plate_reading.h"

namespace orv::batch {

void plate_reading::complete(photo_result& result) const {
  result.camera = cameras_.camera_of(result.path);
  if (!layout_) return;
  // Set before the status is checked, so a failed photo has an empty list, while a missing list
  // means no layout was given.
  result.reads.emplace();
  if (!result.has_answer || result.status != photo_status::ok) return;
  const auto index = lists_ ? lists_->current() : nullptr;
  for (auto& read : reads_of(*layout_, result.answer)) {
    decided_read decided{std::move(read), std::nullopt};
    if (index) {
      if (const auto match = index->decide(decided.read.normalized, *result.camera)) {
        const watch_entry& entry = index->entry(match->entry);
        decided.watch = read_watch{entry.label, entry.is_pattern ? "/" + entry.written + "/" : entry.written,
                                   match->distance};
      }
    }
    result.reads->push_back(std::move(decided));
  }
}

}  // namespace orv::batch
