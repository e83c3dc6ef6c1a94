/*
 * Converts between moments counted from 1970 and RFC 3339 text, with integer arithmetic and no
 * shared state. Writing ends in rfc3339_utc, which splits the seconds into a day number and a time
 * of day; the exact and millisecond forms only prepare its arguments. Reading takes the fields at
 * fixed positions, checks their ranges, and turns the date back into a day number before the zone
 * offset is subtracted.
 */
#include "results/rfc3339_time.h"

#include <chrono>
#include <cstdio>

namespace orv::batch {

namespace {

constexpr std::int64_t seconds_per_day = 86400;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, and
// back, by whole 400-year eras (146,097 days each), so that no table and no
// time zone is involved.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so that a leap day is the last day of its year: 2024-02-29
  // belongs to year 2023, as day 365 counted from 0.
  year -= month <= 2 ? 1 : 0;
  // Division truncates toward zero, so 399 is taken off first to round negative years down: year
  // -1 gives era -1 and year_of_era 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  // (153 * m + 2) / 5 is the number of days before month m, with March as 0: April gives 31, May
  // 61.
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01, so that 1970-01-01 comes out
  // as 0.
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  // The divisions take out the leap days, so that a year's last day stays in it: day 1460 gives
  // 1459 / 365 = 3, not 4. The last term does the same for day 146096, which ends the era in year
  // 399.
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
}

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table; parse_rfc3339 tests it before it calls
  // this.
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// `count` decimal digits at `text`, as a number; false if any is not one.
bool digits(std::string_view text, std::size_t at, std::size_t count, unsigned& value) {
  if (text.size() < at + count) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::string> rfc3339_utc(unix_time time, int fraction_digits) {
  // Floor division: a moment before 1970 still has its time of day forward.
  std::int64_t days = time.seconds / seconds_per_day;
  std::int64_t of_day = time.seconds % seconds_per_day;
  // One second before 1970 has remainder -1, which becomes 86399 on day -1: 1969-12-31T23:59:59.
  if (of_day < 0) {
    of_day += seconds_per_day;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  // Tested before the year is narrowed to int, and it keeps the year to the four digits the parser
  // expects.
  if (year < 0 || year > 9999) return std::nullopt;
  char text[48];
  int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(year), month, day,
                             static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60),
                             static_cast<int>(of_day % 60));
  if (fraction_digits > 0) {
    // Padded to nine digits and then cut, not rounded: 7,000,000 ns becomes "007000000", and three
    // digits of it are "007".
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, "%09u", static_cast<unsigned>(time.nanoseconds));
    length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), ".%.*s",
                            fraction_digits > 9 ? 9 : fraction_digits, fraction);
  }
  std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "Z");
  return std::string(text);
}

std::optional<std::string> rfc3339_exact(unix_time time) {
  int fraction_digits = 9;
  // The coarsest unit is tried first: 120,000,000 ns needs 3 digits, while 1,500 ns divides by
  // neither unit and takes all 9.
  if (time.nanoseconds == 0) {
    fraction_digits = 0;
  } else if (time.nanoseconds % 1'000'000 == 0) {
    fraction_digits = 3;
  } else if (time.nanoseconds % 1'000 == 0) {
    fraction_digits = 6;
  }
  return rfc3339_utc(time, fraction_digits);
}

std::optional<unix_time> parse_rfc3339(std::string_view text) {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test comes before the fixed positions are read. 20 is the 19 characters up to the
  // seconds and at least one for the zone.
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // A leap second is not a moment a file system records.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::uint32_t nanoseconds = 0;
  if (at < text.size() && text[at] == '.') {
    std::size_t count = 0;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++count) {
      // A tenth digit is refused, even a zero, as it would be finer than a nanosecond.
      if (count >= 9) return std::nullopt;
      nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(text[at] - '0');
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and becomes 500,000,000.
    for (; count < 9; ++count) nanoseconds *= 10;
  }
  std::int64_t offset = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    unsigned offset_hours = 0, offset_minutes = 0;
    if (!digits(text, at + 1, 2, offset_hours) || text.size() < at + 6 || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    // Local time is ahead of UTC by a positive offset, so it is subtracted below: 02:00:00+02:00
    // is 7200 - 7200, midnight UTC.
    offset = (text[at] == '+' ? 1 : -1) * static_cast<std::int64_t>(offset_hours * 3600 + offset_minutes * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  const std::int64_t seconds = days_from_civil(year, month, day) * seconds_per_day + hour * 3600 + minute * 60 +
                               second - offset;
  return unix_time{seconds, nanoseconds};
}

std::string rfc3339_utc_ms(std::int64_t unix_ms) {
  // Rounded down through the remainder: negating the lowest value would overflow.
  std::int64_t seconds = unix_ms / 1000;
  // The remainder of -1 ms is -1, which becomes 999 in second -1, written as 23:59:59.999Z.
  std::int64_t milliseconds = unix_ms % 1000;
  if (milliseconds < 0) {
    milliseconds += 1000;
    --seconds;
  }
  return rfc3339_utc({seconds, static_cast<std::uint32_t>(milliseconds * 1'000'000)}, 3).value_or("");
}

// This is wall-clock time, which can be set back or forward, so differences between two calls are
// no measure of elapsed time.
std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace orv::batch
