#pragma once

#include <cstdint>
#include <string>

namespace orv::batch {

// Distances between normalised plates are counted in halves, so that they
// stay exact integers: inserting, deleting or replacing a character costs
// 2, replacing it with one cameras confuse it with costs 1.
using half_edits = std::uint32_t;
inline constexpr half_edits half_edits_per_edit = 2;

// The characters a camera's reading confuses, as groups: 0/O/D/Q, 1/I/L,
// 2/Z, 5/S, 6/G, 8/B. Each character of a group maps to the group's first;
// any other character maps to itself.
char32_t confusion_class_of(char32_t code_point);

// The edit distance between two plates (code points, as code_points_of
// gives them) with the costs above: a metric, so an index may prune by it.
// Stops early and returns `limit + 1` once the distance is sure to exceed
// `limit`.
half_edits plate_distance(const std::u32string& a, const std::u32string& b, half_edits limit);

}  // namespace orv::batch
