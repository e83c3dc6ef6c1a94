#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::batch {

// A moment as seconds and nanoseconds since 1970-01-01T00:00:00Z.
struct unix_time {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1,000,000,000
  friend bool operator==(const unix_time&, const unix_time&) = default;
};

// `time` in RFC 3339 in UTC, such as 2026-12-25T02:41:07.123Z, with
// `fraction_digits` (0 to 9) digits after the second. Nothing for a moment
// outside the years 0000 to 9999, which RFC 3339 cannot write.
std::optional<std::string> rfc3339_utc(unix_time time, int fraction_digits);

// A file's time at the precision it has: no fraction when it falls on a
// whole second, else 3, 6 or 9 digits, the fewest that keep it exact. Read
// back by parse_rfc3339, it gives the same nanoseconds.
std::optional<std::string> rfc3339_exact(unix_time time);

// Reads what rfc3339_utc writes (and any offset, "Z" or ±hh:mm, with up to
// nine digits of fraction); nothing for anything else.
std::optional<unix_time> parse_rfc3339(std::string_view text);

// A moment given in milliseconds since 1970, in RFC 3339 in UTC with
// milliseconds; empty outside the years 0000 to 9999.
std::string rfc3339_utc_ms(std::int64_t unix_ms);

// Milliseconds since 1970 by the system's clock: when a photo ended.
std::int64_t now_unix_ms();

}  // namespace orv::batch
