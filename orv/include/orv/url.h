#pragma once

#include <string>

#include "orv/string_map.h"

namespace orv {

// Percent-encoding of RFC 3986: letters, digits, "-", ".", "_" and "~" are kept;
// "/" is kept unless `encode_slash` is set; every other byte (zero bytes and
// bytes above 0x7F included) becomes "%" and two upper-case hexadecimal digits.
// Example: "a b/c" gives "a%20b%2Fc", or "a%20b/c" with "/" kept.
std::string url_encode(const std::string& text, bool encode_slash);

// Adds the pairs of the URL's query (after its first "?") to `params`,
// replacing values under the same keys and leaving other keys alone. Segments
// end at "&" or a zero byte. A segment is stored only when a non-empty key
// stands before its first "="; the value is everything after that "=" (it may
// hold further "="). Nothing is decoded or trimmed: "?a=1&b&=v&c=x=y" stores
// a = "1" and c = "x=y".
void url_parse(const std::string& url, string_map& params);

// The host part: from after the first "://" (or from the start when there is
// none) up to the first "/" or "?" after it. A port or user information stays
// part of it: "https://host:8443/a?b" gives "host:8443".
std::string get_host(const std::string& url);

// The path: from the "/" that ends the host up to the first "?" after it, or
// "/" when the host is followed by no "/". A "#" does not end it:
// "https://host/a#f" gives "/a#f"; "https://host?x=/y" gives "/".
std::string get_path(const std::string& url);

}  // namespace orv
