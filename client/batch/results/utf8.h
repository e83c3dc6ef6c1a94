#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::batch {

// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates (U+D800 to
// U+DFFF), nothing above U+10FFFF.

// The length of the well-formed sequence that starts `text`, or 0 when it
// does not start with one (or `text` is empty).
std::size_t utf8_sequence_length(std::string_view text);

bool is_valid_utf8(std::string_view text);

// `text` with each byte that is not part of a well-formed sequence replaced
// by U+FFFD, so that the result is valid UTF-8 and equals `text` whenever
// `text` was valid already.
std::string replace_invalid_utf8(std::string_view text);

}  // namespace orv::batch
