#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <re2/set.h>

#include "reads/plate_distance.h"
#include "reads/watch_list.h"

namespace orv::batch {

// The entry a read matched, and how far it was from it.
struct watch_match {
  std::size_t entry = 0;  // its position in the lists, in the order they were given
  half_edits distance = 0;
};

// The watch lists made ready to decide reads. A read matches a plate entry
// whose plate is within `max_distance` of its normalised plate (exact
// first), and a pattern entry whose pattern matches it whole; an entry
// naming cameras matches only reads of those. The nearest entry wins, and
// of entries as near, the first in the lists.
//
// Deciding does not scan the list. Distances here never fall below the
// plain edit distance between the plates with each character replaced by
// its confusion class (confusion_class_of), so every entry within reach is
// one whose class-mapped plate can be made equal to the read's by deleting
// at most max_distance / 2 characters from each: the index keeps the hashes
// of those deletions, and only the entries they name are measured.
class watch_index {
 public:
  watch_index(std::vector<watch_entry> entries, half_edits max_distance);
  ~watch_index();
  watch_index(const watch_index&) = delete;
  watch_index& operator=(const watch_index&) = delete;

  std::optional<watch_match> decide(std::string_view normalized_read, std::string_view camera) const;
  const watch_entry& entry(std::size_t position) const { return entries_[position]; }
  std::size_t size() const { return entries_.size(); }

 private:
  bool applies(const watch_entry& candidate, std::string_view camera) const;

  std::vector<watch_entry> entries_;
  std::vector<std::u32string> plates_;  // the plate entries' code points; empty for a pattern
  half_edits max_distance_;
  std::size_t deletions_;
  // A hash of each deletion of each plate entry's class-mapped plate, sorted,
  // with the entry it came from.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> deletion_hashes_;
  std::vector<std::uint32_t> pattern_entries_;
  std::unique_ptr<RE2::Set> patterns_;
};

// The distinct texts `text` becomes when at most `deletions` of its
// characters are taken out, itself included.
std::vector<std::u32string> deletions_of(const std::u32string& text, std::size_t deletions);

}  // namespace orv::batch
