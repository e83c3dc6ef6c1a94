/*
 * Checks how the text of a Retry-After header turns into seconds to wait, whether it holds a count
 * or an HTTP date. The current time is passed in as a constant, so the dates in the table give the
 * same result on every run.
 */
#include "support/retry_after.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <ostream>
#include <string>

using orv::detail::parse_retry_after;

namespace {

struct retry_after_case {
  const char* name;
  const char* value;
  // Empty for text that must be refused, which differs from 0.0, a valid answer meaning no wait.
  std::optional<double> seconds;
};

// 2026-12-22 08:00:00 UTC.
constexpr std::time_t now = 1797926400;

// A date counts from `now`: 08:00:42 gives 42, and a day in the past gives 0 rather than a
// negative wait. The twenty nines do not fit 64 bits and are expected as the double 1e20.
const retry_after_case retry_after_cases[] = {
    {"seconds", "120", 120.0},
    {"zero", "0", 0.0},
    {"surrounding_space", "  7 \r\n", 7.0},
    {"many_digits", "99999999999999999999", 1e20},
    {"imf_fixdate", "Tue, 22 Dec 2026 08:00:42 GMT", 42.0},
    {"obsolete_rfc850_date", "Tuesday, 22-Dec-26 08:01:00 GMT", 60.0},
    {"asctime_date", "Tue Dec 22 08:00:05 2026", 5.0},
    {"date_in_the_past", "Mon, 21 Dec 2026 08:00:00 GMT", 0.0},
    {"empty", "", std::nullopt},
    {"negative", "-5", std::nullopt},
    {"fraction", "1.5", std::nullopt},
    {"words", "soon", std::nullopt},
    {"number_then_text", "5 seconds", std::nullopt},
};

// Named, not dumped byte by byte: the padding of a case is never written.
void PrintTo(const retry_after_case& c, std::ostream* out) { *out << c.name; }

class RetryAfter : public testing::TestWithParam<retry_after_case> {};

TEST_P(RetryAfter, ReadsSecondsOrAnHttpDate) {
  const retry_after_case& c = GetParam();
  const auto seconds = parse_retry_after(c.value, now);
  // Ends the test on a mismatch, so that `*seconds` below is not read when empty.
  ASSERT_EQ(seconds.has_value(), c.seconds.has_value());
  if (c.seconds) {
    EXPECT_DOUBLE_EQ(*seconds, *c.seconds);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RetryAfter, testing::ValuesIn(retry_after_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
