// RFC 3339 times as an earlier run's file may hold them, any bytes: what the
// parser accepts is the moment the text names, worked out here the plain way
// (fields read one by one, days counted from the civil calendar, the offset
// taken away); and every moment the years 0000 to 9999 hold, written with any
// number of fraction digits, reads back as that moment cut to those digits.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "property.h"
#include "results/rfc3339_time.h"

namespace {

using orv::batch::unix_time;

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  std::int64_t days = 0;
  const auto leap = [](std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  if (year >= 1970) {
    for (std::int64_t y = 1970; y < year; ++y) days += leap(y) ? 366 : 365;
  } else {
    for (std::int64_t y = year; y < 1970; ++y) days -= leap(y) ? 366 : 365;
  }
  const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int m = 1; m < month; ++m) days += month_days[m - 1] + (m == 2 && leap(year) ? 1 : 0);
  return days + day - 1;
}

std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The moment a text of the form YYYY-MM-DDTHH:MM:SS[.F{1,9}](Z|±hh:mm) names,
// read field by field; nothing when it has another form or a field is out
// of its range. Letters T and Z in either case, as RFC 3339 allows.
std::optional<unix_time> plain_moment(std::string_view text) {
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  const int month_days[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12 || *day < 1 || *day > month_days[*month - 1] || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::uint32_t nanoseconds = 0;
  if (at < text.size() && text[at] == '.') {
    std::size_t count = 0;
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (++count > 9) return std::nullopt;
      nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(text[at] - '0');
      ++at;
    }
    if (count == 0) return std::nullopt;
    for (std::size_t i = count; i < 9; ++i) nanoseconds *= 10;
  }
  std::int64_t offset = 0;
  if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    offset = 0;
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    const auto hours = digits(text, at + 1, 2), minutes = digits(text, at + 4, 2);
    if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    offset = (text[at] == '+' ? 1 : -1) * (*hours * 3600 + *minutes * 60);
  } else {
    return std::nullopt;
  }
  const std::int64_t seconds = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
  return unix_time{seconds - offset, nanoseconds};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto seconds = input.ConsumeIntegralInRange<std::int64_t>(-62'167'219'200, 253'402'300'799);
  const auto nanoseconds = input.ConsumeIntegralInRange<std::uint32_t>(0, 999'999'999);
  const int fraction_digits = input.ConsumeIntegralInRange<int>(0, 9);
  const std::string text = input.ConsumeRemainingBytesAsString();

  const std::optional<unix_time> parsed = orv::batch::parse_rfc3339(text);
  if (parsed) {
    require(parsed->nanoseconds < 1'000'000'000, "the nanoseconds are below a second");
    const std::optional<unix_time> plain = plain_moment(text);
    require(plain.has_value(), "what is accepted has the form of RFC 3339");
    require(*parsed == *plain, "what is accepted is the moment the text names");
  }

  const unix_time moment{seconds, nanoseconds};
  const std::optional<std::string> exact = orv::batch::rfc3339_exact(moment);
  require(exact.has_value(), "a moment of the years 0000 to 9999 is written");
  const auto back = orv::batch::parse_rfc3339(*exact);
  require(back && *back == moment, "the exact form reads back as the moment");
  const std::optional<std::string> cut = orv::batch::rfc3339_utc(moment, fraction_digits);
  require(cut.has_value(), "a moment is written with any number of digits");
  std::uint32_t kept = nanoseconds;
  for (int i = fraction_digits; i < 9; ++i) kept /= 10;
  for (int i = fraction_digits; i < 9; ++i) kept *= 10;
  const auto cut_back = orv::batch::parse_rfc3339(*cut);
  require(cut_back && *cut_back == unix_time{seconds, kept}, "a written moment reads back cut to its digits");
  require(plain_moment(*cut) == cut_back, "what is written has the form of RFC 3339");
  return 0;
}
