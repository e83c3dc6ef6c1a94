#include "orv/text.h"

#include <climits>
#include <ctime>
#include <limits>

namespace orv {
namespace {

// Explicit ranges instead of <cctype>: those functions follow the process's
// locale, and under a Latin-1 locale they would map 0xE4 to 0xC4.
constexpr bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_upper_letter(char c) { return c >= 'A' && c <= 'Z'; }

constexpr char upper_digits[] = "0123456789ABCDEF";
constexpr char lower_digits[] = "0123456789abcdef";

constexpr int case_offset = 'a' - 'A';

// glibc breaks such times down without complaint but prints the year through
// an int that overflows, so "%Y" would give a wrong, negative year.
constexpr bool year_fits(const std::tm& broken_down) { return broken_down.tm_year <= INT_MAX - 1900; }

// "%Y" writes years 1000 to 9999 as exactly four digits (and earlier years
// with fewer, unpadded), so only those get the fixed-width form below.
constexpr bool has_four_digit_year(const std::tm& broken_down) {
  return broken_down.tm_year >= 1000 - 1900 && broken_down.tm_year <= 9999 - 1900;
}

// Writes `value` as `width` decimal digits, padded with zeros in front.
void write_digits(char* out, int value, int width) {
  for (int at = width - 1; at >= 0; --at) {
    out[at] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// The text strftime makes of "%Y-%m-%dT%H:%M:%SZ" for a four-digit year,
// without its parsing of the format and its locale look-ups on every call.
std::string four_digit_year_timestamp(const std::tm& broken_down) {
  std::string text = "0000-00-00T00:00:00Z";
  write_digits(&text[0], broken_down.tm_year + 1900, 4);
  write_digits(&text[5], broken_down.tm_mon + 1, 2);
  write_digits(&text[8], broken_down.tm_mday, 2);
  write_digits(&text[11], broken_down.tm_hour, 2);
  write_digits(&text[14], broken_down.tm_min, 2);
  write_digits(&text[17], broken_down.tm_sec, 2);
  return text;
}

}  // namespace

std::string to_upper(std::string text) {
  for (char& c : text) {
    if (is_lower_letter(c)) c = static_cast<char>(c - case_offset);
  }
  return text;
}

std::string to_lower(std::string text) {
  for (char& c : text) {
    if (is_upper_letter(c)) c = static_cast<char>(c + case_offset);
  }
  return text;
}

std::string to_hex(std::uint8_t byte, bool lower) {
  const char* digits = lower ? lower_digits : upper_digits;
  return {digits[byte >> 4], digits[byte & 0x0f]};
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string utc_time(std::int64_t seconds) {
  if (seconds < std::numeric_limits<std::time_t>::min() || seconds > std::numeric_limits<std::time_t>::max()) {
    return {};
  }
  const auto time = static_cast<std::time_t>(seconds);
  std::tm broken_down{};
  if (gmtime_r(&time, &broken_down) == nullptr || !year_fits(broken_down)) return {};
  if (has_four_digit_year(broken_down)) return four_digit_year_timestamp(broken_down);

  char buffer[32];
  const std::size_t written = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &broken_down);
  return std::string(buffer, written);
}

}  // namespace orv
