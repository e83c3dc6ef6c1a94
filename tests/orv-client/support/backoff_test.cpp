/*
 * Holds the shared backoff formula to the settings of each of its users. A table of curves drives
 * two tests: one for the ceilings, which double up to a cap, and one for the waits, which lie
 * between a share of the ceiling and the ceiling itself. A last test works out single waits for
 * full, quarter and no jitter. The random draw is an argument, so all results are fixed.
 */
#include "support/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "engine/retry_policy.h"
#include "token/cache_lock.h"
#include "token/renewal_policy.h"

using namespace std::chrono_literals;
using orv::detail::backoff;
using std::chrono::nanoseconds;

namespace {

// Each user's curve with the numbers its documentation gives: the ceilings
// of its first retries, and the lowest share of a ceiling it may wait.
struct curve_case {
  const char* name;
  backoff curve;
  std::vector<nanoseconds> ceilings;  // for retries 1, 2, ...; the last is the cap
  // One minus the curve's jitter: a jitter of 0.25 leaves 0.75, full jitter leaves 0.0, and 1.0
  // means that the wait is the ceiling whatever the draw.
  double lowest_share;
};

// The renewal curves list a single ceiling because they start at their cap, so the first entry is
// also the last: 60 s for an hour's token, 20 s for one of 100 s.
const curve_case curve_cases[] = {
    {"photo_retries", orv::detail::photo_backoff, {500ms, 1s, 2s, 4s, 8s, 16s, 30s}, 0.0},
    {"token_outage_windows", orv::detail::outage_backoff, {1s, 2s, 4s, 8s, 16s, 32s, 60s}, 0.0},
    {"renewal_of_an_hour_token", orv::detail::renewal_backoff(1h), {60s}, 0.5},
    {"renewal_of_a_100s_token", orv::detail::renewal_backoff(100s), {20s}, 0.5},
    {"token_cache_lock", orv::detail::lock_wait_backoff, {2ms, 4ms, 8ms, 16ms, 32ms, 64ms, 100ms}, 1.0},
    {"a_quarter_of_jitter", backoff{1s, 30min, 0.25},
     {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 1024s, 1800s}, 0.75},
};

void PrintTo(const curve_case& c, std::ostream* out) { *out << c.name; }

class Backoff : public testing::TestWithParam<curve_case> {};

TEST_P(Backoff, CeilingsDoubleUpToTheCap) {
  const curve_case& c = GetParam();
  for (std::size_t i = 0; i < c.ceilings.size(); ++i) {
    EXPECT_EQ(c.curve.ceiling(static_cast<int>(i) + 1), c.ceilings[i]) << "retry " << i + 1;
  }
  const nanoseconds cap = c.ceilings.back();
  // Starts just past the listed retries, then takes counts at which naive doubling breaks: 64
  // doublings overflow a 64-bit count and 1100 exceed the range of a double.
  for (const int far : {static_cast<int>(c.ceilings.size()) + 1, 64, 1100, 5000, INT_MAX}) {
    EXPECT_EQ(c.curve.ceiling(far), cap) << "retry " << far;
  }
  // No retry yet, or a count gone wrong, waits as the first.
  for (const int low : {0, -1, INT_MIN}) EXPECT_EQ(c.curve.ceiling(low), c.ceilings.front()) << "retry " << low;
}

TEST_P(Backoff, WaitsLieBetweenTheLowestShareAndTheCeiling) {
  const curve_case& c = GetParam();
  // Goes two retries past the list, so that waits at the cap are covered too.
  for (int retry = 1; retry <= static_cast<int>(c.ceilings.size()) + 2; ++retry) {
    const nanoseconds ceiling = c.curve.ceiling(retry);
    // The product is a duration in double, and the cast drops any part of a nanosecond. The
    // comparison is exact, so wait() has to arrive at the same whole number.
    const auto lowest = std::chrono::duration_cast<nanoseconds>(ceiling * c.lowest_share);
    EXPECT_EQ(c.curve.wait(retry, 0.0), lowest) << "retry " << retry;
    EXPECT_EQ(c.curve.wait(retry, 1.0), ceiling) << "retry " << retry;
    // Out of range draws are held to the ends.
    EXPECT_EQ(c.curve.wait(retry, -3.0), lowest) << "retry " << retry;
    EXPECT_EQ(c.curve.wait(retry, 7.0), ceiling) << "retry " << retry;
    nanoseconds last = lowest;
    // The draws must stay in rising order, because each wait is checked against the one before.
    // Equal waits pass, as a curve without jitter gives the same wait for every draw.
    for (const double random : {0.1, 0.25, 0.5, 0.75, 0.9}) {
      const nanoseconds wait = c.curve.wait(retry, random);
      EXPECT_GE(wait, last) << "retry " << retry << " at " << random;
      EXPECT_LE(wait, ceiling) << "retry " << retry << " at " << random;
      last = wait;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Backoff, testing::ValuesIn(curve_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Retry 3 has a ceiling of 1 s * 2 * 2 = 4 s. With a jitter of 0.25, 3 s are fixed and 1 s is
// drawn, so a draw of 0.5 gives 3.5 s.
TEST(Backoff, FullJitterSpreadsOverTheWholeCeiling) {
  const backoff full{1s, 8s, 1.0};
  EXPECT_EQ(full.wait(3, 0.25), 1s);
  EXPECT_EQ(full.wait(3, 0.5), 2s);
  const backoff quarter{1s, 8s, 0.25};
  EXPECT_EQ(quarter.wait(3, 0.5), 3500ms);
  const backoff none{1s, 8s, 0.0};
  EXPECT_EQ(none.wait(3, 0.5), 4s);
}

}  // namespace
