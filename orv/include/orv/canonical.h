#pragma once

#include <string>

#include "orv/string_map.h"

namespace orv {

// The canonical query string: one item url_encode(key) + "=" + url_encode(value)
// per entry, "/" encoded, items sorted as whole texts in byte order and joined
// with "&". {"b": "2", "a": "x y"} gives "a=x%20y&b=2". `params` is not changed.
std::string canonicalize_params(string_map& params);

// The canonical header block: one item url_encode(to_lower(key)) + ":" +
// url_encode(value) per entry, "/" encoded, values neither trimmed nor
// lower-cased, items sorted in byte order and joined with "\n", nothing after
// the last. Every entry is included. `headers` is not changed.
std::string canonicalize_headers(string_map& headers);

// The signed-headers list: the lower-cased keys, unencoded, in the map's order
// of the keys as stored (so "Host" comes before "content-type"), joined with
// ";". An empty key adds no item and no separator. `headers` is not changed.
std::string get_headers_keys(string_map& headers);

}  // namespace orv
