#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::batch {

// A plate as written by the service, made comparable with a list's entry:
// Unicode NFKC (so full-width "ＡＢ１２３" is "AB123"), ASCII letters upper-cased,
// and the separators plates are written with removed: spaces, dashes and
// dots, the middle dot among them. Letters of other scripts pass through as
// NFKC leaves them. Nothing for text that is not UTF-8.
std::optional<std::string> normalized_plate(std::string_view written);

// The code points of valid UTF-8 `text` (as normalized_plate returns it).
std::u32string code_points_of(std::string_view text);

}  // namespace orv::batch
