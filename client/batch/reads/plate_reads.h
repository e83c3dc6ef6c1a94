#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reads/answer_pointer.h"

namespace orv::batch {

// Where an answer keeps its plates and what else to take with each one, as
// the user names it (--plate, --field NAME=POINTER): the service's layout is
// the service's, so nothing here assumes one.
struct read_layout {
  answer_pointer plate;
  std::vector<std::pair<std::string, answer_pointer>> fields;
};

// One plate an answer shows.
struct plate_read {
  std::string plate;       // as the answer writes it
  std::string normalized;  // as normalized_plate makes it
  // Each field found for this plate, as minified JSON, in the order the
  // fields were named. A field is this plate's when the array indices its
  // pointer's "*"s took agree with the plate's, as far as both have them;
  // of several, the first.
  std::vector<std::pair<std::string, std::string>> fields;
};

// Every plate of `answer` (a JSON text) in document order. A value that is
// not a string, a string whose plate normalises to nothing, a pointer that
// finds nothing and an answer that is not JSON all give no read: what the
// service said is never an error of the photo.
std::vector<plate_read> reads_of(const read_layout& layout, std::string_view answer);

}  // namespace orv::batch
