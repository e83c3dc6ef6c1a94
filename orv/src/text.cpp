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

constexpr int case_offset = 'a' - 'A';

// glibc breaks such times down without complaint but prints the year through
// an int that overflows, so "%Y" would give a wrong, negative year.
constexpr bool year_fits(const std::tm& broken_down) { return broken_down.tm_year <= INT_MAX - 1900; }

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
  return {hex_digit(byte >> 4, lower), hex_digit(byte, lower)};
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string utc_time(std::int64_t seconds) {
  if (seconds < std::numeric_limits<std::time_t>::min() || seconds > std::numeric_limits<std::time_t>::max()) {
    return {};
  }
  const auto time = static_cast<std::time_t>(seconds);
  std::tm broken_down{};
  if (gmtime_r(&time, &broken_down) == nullptr || !year_fits(broken_down)) return {};

  char buffer[32];
  const std::size_t written = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &broken_down);
  return std::string(buffer, written);
}

}  // namespace orv
