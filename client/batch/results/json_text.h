#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv::batch {

// When `text` is one JSON text as RFC 8259 defines it (UTF-8, any value at
// the top, whitespace around it allowed), returns it with the whitespace
// between tokens removed and every token kept byte for byte: numbers such as
// 1e2 or -0.0, string escapes and key order stay exactly as written. Returns
// nothing for anything else, the empty text included.
std::optional<std::string> minify_json(std::string_view text);

// `text` as a JSON string literal, quotes included. Control characters are
// escaped; everything else, UTF-8 included, is kept as it is, so `text` must
// be valid UTF-8 for the result to be valid JSON.
std::string json_string(std::string_view text);

}  // namespace orv::batch
