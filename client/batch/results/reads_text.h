#pragma once

#include <string>
#include <vector>

#include "reads/decided_read.h"

namespace orv::batch {

// The reads as a result line's JSON array:
// [{"plate":…,"normalized":…,"fields":{NAME:VALUE,…},"watch":{"label":…,"entry":…,"distance":…}}],
// "watch" only for a read that matched, "distance" in edits (0.5 for one
// confused character).
std::string reads_json(const std::vector<decided_read>& reads);

// A read's fields as a JSON object: {"NAME":VALUE,…}, in the order named.
std::string fields_json(const plate_read& read);

// A distance in edits as text: "0", "0.5", "1", "1.5", …
std::string distance_text(half_edits distance);

}  // namespace orv::batch
