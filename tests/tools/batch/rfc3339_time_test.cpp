/*
 * Checks the conversion between unix_time values and RFC 3339 text in both directions. A table
 * drives rfc3339_exact and hands each text it writes to parse_rfc3339, so the two must agree to
 * the nanosecond. Separate tests cover offsets and malformed text, fractions cut to a given
 * length, and millisecond counts out to the ends of their type.
 */
#include "results/rfc3339_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>

namespace orv::batch {

namespace {

// The expected texts were written by Python's datetime, not by this code.
struct time_case {
  const char* name;
  unix_time time;
  const char* exact;  // nullptr: cannot be written
};

// Fractions grow three digits at a time: 500000 ns is .000500, not .0005. Nanoseconds count
// forward from the second even before 1970, so {-1, 999999999} is one nanosecond before the epoch.
const time_case time_cases[] = {
    {"epoch", {0, 0}, "1970-01-01T00:00:00Z"},
    {"milliseconds", {1798165267, 123000000}, "2026-12-25T02:21:07.123Z"},
    {"microseconds", {951782400, 500000}, "2000-02-29T00:00:00.000500Z"},
    {"nanoseconds", {1798165267, 123456789}, "2026-12-25T02:21:07.123456789Z"},
    {"before_1970", {-1, 999999999}, "1969-12-31T23:59:59.999999999Z"},
    {"last_second_written", {253402300799, 1}, "9999-12-31T23:59:59.000000001Z"},
    {"past_9999", {253402300800, 0}, nullptr},
    {"before_year_0", {-62167219201, 0}, nullptr},
};

void PrintTo(const time_case& c, std::ostream* out) { *out << c.name; }

class Rfc3339 : public testing::TestWithParam<time_case> {};

TEST_P(Rfc3339, WritesTheFewestExactDigitsAndReadsThemBack) {
  const time_case& c = GetParam();
  const auto text = rfc3339_exact(c.time);
  if (c.exact == nullptr) {
    // The text is dereferenced only when the check fails, which is when it holds a value.
    EXPECT_FALSE(text.has_value()) << *text;
    return;
  }
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, c.exact);
  EXPECT_EQ(parse_rfc3339(*text), c.time);
}

INSTANTIATE_TEST_SUITE_P(Cases, Rfc3339, testing::ValuesIn(time_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Rfc3339Parse, TakesOffsetsAndRefusesWhatIsNoMoment) {
  // The offset is taken off the local time: 03:21:07.5 at +01:00 is 02:21:07.5 UTC, and 01:51:07
  // at -00:30 is 02:21:07.
  EXPECT_EQ(parse_rfc3339("2026-12-25T03:21:07.5+01:00"), (unix_time{1798165267, 500000000}));
  EXPECT_EQ(parse_rfc3339("2026-12-25T01:51:07-00:30"), (unix_time{1798165267, 0}));
  for (const char* bad : {"", "2026-12-25", "2026-12-25T02:21:07", "2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
                          "2026-12-25T24:00:00Z", "2026-12-25T02:21:60Z", "2026-12-25T02:21:07.Z",
                          "2026-12-25T02:21:07.1234567890Z", "2026-12-25T02:21:07Z ", "2026-12-25T02:21:07+0100",
                          "+026-12-25T02:21:07Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

// 123999999 ns cut to three digits is .123; rounding would give .124.
TEST(Rfc3339Utc, CutsTheFractionToTheDigitsAsked) {
  EXPECT_EQ(rfc3339_utc({1798165267, 123999999}, 3), "2026-12-25T02:21:07.123Z");
  EXPECT_EQ(rfc3339_utc({1798165267, 123999999}, 0), "2026-12-25T02:21:07Z");
}

// Milliseconds round down to the second before them, negative ones too; the
// ends of the range are no moment the years 0000 to 9999 hold, and reading
// them overflows nothing.
TEST(Rfc3339UtcMs, WritesMillisecondsOfAnyValue) {
  EXPECT_EQ(rfc3339_utc_ms(1798165267123), "2026-12-25T02:21:07.123Z");
  EXPECT_EQ(rfc3339_utc_ms(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(rfc3339_utc_ms(-1000), "1969-12-31T23:59:59.000Z");
  // The first millisecond of year 0000 is still written; one millisecond earlier gives an empty
  // text.
  EXPECT_EQ(rfc3339_utc_ms(-62167219200000), "0000-01-01T00:00:00.000Z");
  EXPECT_EQ(rfc3339_utc_ms(-62167219200001), "");
  EXPECT_EQ(rfc3339_utc_ms(std::numeric_limits<std::int64_t>::min()), "");
  EXPECT_EQ(rfc3339_utc_ms(std::numeric_limits<std::int64_t>::max()), "");
}

}  // namespace

}  // namespace orv::batch
