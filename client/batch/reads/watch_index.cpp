/*
 * Finds the watch entry nearest to a read. The constructor sorts the entries into a compiled set
 * of patterns and a table of hashes of shortened, class-mapped plates; decide shortens the read in
 * the same way and measures the entries whose hashes it meets. Both routes feed one running best,
 * patterns first, since their distance of 0 narrows the search that follows. Entries are known
 * throughout by their position in entries_, which also breaks ties.
 */
#include "reads/watch_index.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include <re2/re2.h>
#include <re2/set.h>

#include "reads/plate_text.h"

namespace orv::batch {

namespace {

std::u32string classes_of(const std::u32string& plate) {
  std::u32string classes = plate;
  for (auto& code_point : classes) code_point = confusion_class_of(code_point);
  return classes;
}

// Different texts may share a hash. That merely adds a candidate, as plate_distance has the last
// word.
std::uint64_t hash_of(const std::u32string& text) { return std::hash<std::u32string>{}(text); }

void add_deletions(const std::u32string& text, std::size_t from, std::size_t deletions,
                   std::unordered_set<std::u32string>& found) {
  // A text's length tells how many deletions are left, and it is first reached through its
  // leftmost ones, so meeting it again adds nothing.
  if (!found.insert(text).second || deletions == 0) return;
  for (std::size_t i = from; i < text.size(); ++i) {
    std::u32string shorter = text;
    shorter.erase(i, 1);
    // Going on from i avoids taking the same two characters in both orders: "ABC" without "B" is
    // "AC", continued at "C".
    add_deletions(shorter, i, deletions - 1, found);
  }
}

}  // namespace

std::vector<std::u32string> deletions_of(const std::u32string& text, std::size_t deletions) {
  std::unordered_set<std::u32string> found;
  add_deletions(text, 0, deletions, found);
  return {found.begin(), found.end()};
}

watch_index::watch_index(std::vector<watch_entry> entries, half_edits max_distance)
    : entries_(std::move(entries)),
      max_distance_(max_distance),
      deletions_(max_distance / half_edits_per_edit) {
  RE2::Options options;
  options.set_log_errors(false);
  patterns_ = std::make_unique<RE2::Set>(options, RE2::ANCHOR_BOTH);
  plates_.resize(entries_.size());
  for (std::size_t position = 0; position < entries_.size(); ++position) {
    const watch_entry& entry = entries_[position];
    if (entry.is_pattern) {
      // Checked when the list was read, so it is taken here.
      patterns_->Add(entry.written, nullptr);
      // The set numbers its patterns from 0 as they are added, so this list must grow in step:
      // patterns at positions 1 and 4 become numbers 0 and 1, which decide maps back.
      pattern_entries_.push_back(static_cast<std::uint32_t>(position));
      continue;
    }
    plates_[position] = code_points_of(entry.normalized);
    // A max_distance of 3 allows one deletion: a full edit costs 2, and the remaining half can pay
    // just for a confused character, which the class mapping has already made equal.
    for (const auto& shorter : deletions_of(classes_of(plates_[position]), deletions_)) {
      deletion_hashes_.emplace_back(hash_of(shorter), static_cast<std::uint32_t>(position));
    }
  }
  std::sort(deletion_hashes_.begin(), deletion_hashes_.end());
  // RE2 needs the set compiled after the last Add and before any Match; decide skips the set when
  // it has no patterns.
  if (!pattern_entries_.empty()) patterns_->Compile();
}

watch_index::~watch_index() = default;

bool watch_index::applies(const watch_entry& candidate, std::string_view camera) const {
  return candidate.cameras.empty() ||
         std::find(candidate.cameras.begin(), candidate.cameras.end(), camera) != candidate.cameras.end();
}

std::optional<watch_match> watch_index::decide(std::string_view normalized_read, std::string_view camera) const {
  std::optional<watch_match> best;
  const auto consider = [&](std::size_t position, half_edits distance) {
    if (!best || distance < best->distance || (distance == best->distance && position < best->entry)) {
      best = watch_match{position, distance};
    }
  };

  if (!pattern_entries_.empty()) {
    std::vector<int> matched;
    if (patterns_->Match(re2::StringPiece(normalized_read.data(), normalized_read.size()), &matched)) {
      for (const int which : matched) {
        const std::size_t position = pattern_entries_[static_cast<std::size_t>(which)];
        if (applies(entries_[position], camera)) consider(position, 0);
      }
    }
  }

  const std::u32string read = code_points_of(normalized_read);
  std::vector<std::uint32_t> candidates;
  for (const auto& shorter : deletions_of(classes_of(read), deletions_)) {
    const std::uint64_t hash = hash_of(shorter);
    // Paired with 0, the lowest position, the search lands on the first pair with this hash. It
    // relies on the table being sorted.
    auto at = std::lower_bound(deletion_hashes_.begin(), deletion_hashes_.end(),
                               std::pair<std::uint64_t, std::uint32_t>{hash, 0});
    for (; at != deletion_hashes_.end() && at->first == hash; ++at) candidates.push_back(at->second);
  }
  std::sort(candidates.begin(), candidates.end());
  // An entry can share several shortened texts with the read, and is measured once.
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (const std::uint32_t position : candidates) {
    if (!applies(entries_[position], camera)) continue;
    // The limit is the best distance itself, not one less, so an equally near entry that stands
    // earlier in the lists can still win.
    const half_edits limit = best ? std::min(best->distance, max_distance_) : max_distance_;
    const half_edits distance = plate_distance(read, plates_[position], limit);
    if (distance <= limit) consider(position, distance);
  }
  return best;
}

}  // namespace orv::batch
