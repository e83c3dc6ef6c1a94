/*
 * Holds the text helpers to answers that come from elsewhere: printf for hex digits, strftime for
 * UTC stamps and std::time for the current time. Tables of fixed cases add the edges, such as the
 * neighbours of the letter ranges and the first and last years that can be written. Each table row
 * carries a name, which GoogleTest uses for the case and PrintTo prints in its messages. Case
 * mapping also runs under other locales, because its result must not depend on the one in force.
 */
#include "orv/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <random>
#include <string>

#include "other_locales.h"

namespace {

using namespace std::string_literals;

TEST(ToHex, EveryByteMatchesPrintf) {
  // The counter is wider than a byte on purpose: a uint8_t would wrap from 0xff to 0 and the loop
  // would never end.
  for (unsigned value = 0; value <= 0xff; ++value) {
    char upper[3];
    char lower[3];
    std::snprintf(upper, sizeof upper, "%02X", value);
    std::snprintf(lower, sizeof lower, "%02x", value);
    const auto byte = static_cast<std::uint8_t>(value);
    EXPECT_EQ(orv::to_hex(byte, false), upper) << value;
    EXPECT_EQ(orv::to_hex(byte, true), lower) << value;
  }
}

// The texts are std::string and not char pointers, so that a case can hold zero bytes and have its
// length compared too.
struct CaseMappingCase {
  const char* name;
  std::string text;
  std::string upper;
  std::string lower;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the struct.
void PrintTo(const CaseMappingCase& c, std::ostream* out) { *out << c.name; }

class CaseMapping : public testing::TestWithParam<CaseMappingCase> {};

TEST_P(CaseMapping, MapsOnlyAsciiLetters) {
  const auto& c = GetParam();
  EXPECT_EQ(orv::to_upper(c.text), c.upper);
  EXPECT_EQ(orv::to_lower(c.text), c.lower);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CaseMapping,
    testing::Values(CaseMappingCase{"Empty", "", "", ""},
                    CaseMappingCase{"Method", "get", "GET", "get"},
                    CaseMappingCase{"HeaderName", "Content-Type", "CONTENT-TYPE", "content-type"},
                    // The neighbours of the letter ranges: @ [ ` { and DEL.
                    CaseMappingCase{"RangeEdges", "@AZ[`az{\x7f", "@AZ[`AZ{\x7f", "@az[`az{\x7f"},
                    CaseMappingCase{"Utf8AndLatin1Bytes", "\xc3\xa9\xe4\xc4\xff\x80", "\xc3\xa9\xe4\xc4\xff\x80",
                                    "\xc3\xa9\xe4\xc4\xff\x80"},
                    CaseMappingCase{"ZeroBytesKeepLength", "a\0B\0"s, "A\0B\0"s, "a\0b\0"s}),
    [](const testing::TestParamInfo<CaseMappingCase>& info) { return std::string(info.param.name); });

TEST(CaseMapping, HighBytesStayUnderOtherLocales) {
  // The ASCII letters added to these bytes below show that mapping still takes place; a function
  // that returned its input unchanged would fail.
  const std::string high_bytes = "\xc3\xa9\xe4\xc4\xe9\xc9\xff";
  const int available = for_each_other_locale([&](const char* locale) {
    EXPECT_EQ(orv::to_upper(high_bytes + "az"), high_bytes + "AZ") << locale;
    EXPECT_EQ(orv::to_lower(high_bytes + "AZ"), high_bytes + "az") << locale;
  });
  if (available == 0) GTEST_SKIP() << "no locale other than C is installed";
}

struct UtcTimeCase {
  const char* name;
  std::int64_t seconds;
  const char* text;
};

void PrintTo(const UtcTimeCase& c, std::ostream* out) { *out << c.name; }

class UtcTime : public testing::TestWithParam<UtcTimeCase> {};

// A time that cannot be written gives the empty text, so one comparison covers both outcomes.
TEST_P(UtcTime, FormatsOrGivesEmptyText) { EXPECT_EQ(orv::utc_time(GetParam().seconds), GetParam().text); }

// The smallest year is the lowest that an int tm_year can hold, as it counts from 1900:
// -2147483648 + 1900 = -2147481748. Each limit has a row on either side of it, one second apart.
INSTANTIATE_TEST_SUITE_P(
    Times, UtcTime,
    testing::Values(UtcTimeCase{"Epoch", 0, "1970-01-01T00:00:00Z"},
                    UtcTimeCase{"Billennium", 1000000000, "2001-09-09T01:46:40Z"},
                    UtcTimeCase{"BeforeEpoch", -1, "1969-12-31T23:59:59Z"},
                    UtcTimeCase{"LastOfYear9999", 253402300799, "9999-12-31T23:59:59Z"},
                    UtcTimeCase{"FiveDigitYear", 253402300800, "10000-01-01T00:00:00Z"},
                    // The year itself must fit an int; one second later it does not.
                    UtcTimeCase{"LastSecondOfLargestYear", 67767976233532799, "2147483647-12-31T23:59:59Z"},
                    UtcTimeCase{"PastLargestYear", 67767976233532800, ""},
                    UtcTimeCase{"FirstSecondOfSmallestYear", -67768040609740800, "-2147481748-01-01T00:00:00Z"},
                    UtcTimeCase{"BeforeSmallestYear", -67768040609740801, ""},
                    UtcTimeCase{"Int64Max", INT64_MAX, ""},
                    UtcTimeCase{"Int64Min", INT64_MIN, ""}),
    [](const testing::TestParamInfo<UtcTimeCase>& info) { return std::string(info.param.name); });

// What the system library makes of the time with the format itself.
std::string strftime_form(std::int64_t seconds) {
  const auto time = static_cast<std::time_t>(seconds);
  std::tm broken_down{};
  // This text can equal no time stamp, so a failed breakdown shows up as a failed comparison.
  if (gmtime_r(&time, &broken_down) == nullptr) return "gmtime_r failed";
  char buffer[64];
  // How a year below 1000 is padded is left to the C library, and utc_time has to write it the
  // same way. The longest text in the tested range has a five-digit year and 21 characters, well
  // within the buffer.
  const std::size_t written = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &broken_down);
  return std::string(buffer, written);
}

// Times every few weeks from year 1 to past 10000, the edges of the
// four-digit years, and random seconds must all read as strftime writes them
// from the UTC breakdown.
TEST(UtcTime, MatchesStrftimeFromYearOneToBeyond10000) {
  // Each constant is midnight UTC on 1 January of its year, in seconds from 1970.
  constexpr std::int64_t first_of_year_1 = -62135596800;
  constexpr std::int64_t first_of_year_1000 = -30610224000;
  constexpr std::int64_t first_of_year_10000 = 253402300800;
  constexpr std::int64_t first_of_year_10100 = 256558060800;
  for (const std::int64_t edge : {first_of_year_1000, first_of_year_10000}) {
    // Two seconds on each side: edge - 2 and edge - 1 end the old year, edge and edge + 1 begin
    // the new one.
    for (std::int64_t seconds = edge - 2; seconds <= edge + 1; ++seconds) {
      EXPECT_EQ(orv::utc_time(seconds), strftime_form(seconds)) << seconds;
    }
  }
  // A step of a prime number of seconds, so that the samples drift through
  // every time of day, day of the month and month.
  for (std::int64_t seconds = first_of_year_1; seconds < first_of_year_10100; seconds += 1299709) {
    // ASSERT stops at the first mismatch; with some 245,000 samples, one wrong rule could
    // otherwise fill the log.
    ASSERT_EQ(orv::utc_time(seconds), strftime_form(seconds)) << seconds;
  }
  // The fixed seed makes a run repeatable with the same standard library, so a failing second
  // comes up again.
  std::mt19937_64 random(19700101);
  std::uniform_int_distribution<std::int64_t> any_second(first_of_year_1, first_of_year_10100);
  for (int round = 0; round < 10000; ++round) {
    const std::int64_t seconds = any_second(random);
    ASSERT_EQ(orv::utc_time(seconds), strftime_form(seconds)) << seconds;
  }
}

TEST(Now, IsTheCalendarTimeInSeconds) {
  // Readings on both sides allow for the second turning over during the test, which a comparison
  // with a single reading would not.
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t current = orv::now();
  const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_LE(before, current);
  EXPECT_LE(current, after);
}

}  // namespace
