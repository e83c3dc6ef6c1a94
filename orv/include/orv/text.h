#pragma once

#include <cstdint>
#include <string>

namespace orv {

// Case mapping of the POSIX locale, whatever locale the process has set: only
// a-z and A-Z change; every other byte, 0x80 to 0xFF included, stays as it is.
std::string to_upper(std::string text);
std::string to_lower(std::string text);

// The hexadecimal digits of 0 to 15, upper case then lower case: the one
// table every hexadecimal text of the project is written from.
inline constexpr char hex_digits[] = "0123456789ABCDEF0123456789abcdef";

// The digit of `nibble` (0 to 15), in lower case when `lower` is set.
constexpr char hex_digit(unsigned nibble, bool lower) { return hex_digits[(nibble & 0x0f) + (lower ? 16 : 0)]; }

// The byte as exactly two hexadecimal digits, high nibble first, in upper case
// ("0A") or, when `lower` is set, in lower case ("0a").
std::string to_hex(std::uint8_t byte, bool lower);

// The current calendar time in whole seconds since the Unix epoch.
std::int64_t now();

// The time, in seconds since the Unix epoch, as UTC text in the form
// "%Y-%m-%dT%H:%M:%SZ", such as "2001-09-09T01:46:40Z". Times before the epoch
// are valid. Returns the empty text for a time whose year does not fit a
// signed 32-bit int (beyond about 2.1 billion years either side of year 0).
std::string utc_time(std::int64_t seconds);

}  // namespace orv
