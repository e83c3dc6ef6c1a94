/*
 * Pins the renewal margin and the retry delay at chosen token lifetimes.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "token/renewal_policy.h"

namespace {

using namespace std::chrono_literals;

// The smaller value wins: half of 6 min is 3 min.
TEST(RenewalMargin, FiveMinutesOrHalfTheLifetime) {
  EXPECT_EQ(orv::detail::renewal_margin(1h), 5min);
  EXPECT_EQ(orv::detail::renewal_margin(10min), 5min);
  EXPECT_EQ(orv::detail::renewal_margin(6min), 3min);
  EXPECT_EQ(orv::detail::renewal_margin(2s), 1s);
}

// Jitter 1.0 doubles the base: 100 s gives 10 s, and 15 s at 0.5.
TEST(RenewalRetryDelay, ThirtySecondsOrATenthStretchedByJitter) {
  EXPECT_EQ(orv::detail::renewal_retry_delay(1h, 0.0), 30s);
  EXPECT_EQ(orv::detail::renewal_retry_delay(1h, 1.0), 60s);
  EXPECT_EQ(orv::detail::renewal_retry_delay(100s, 0.0), 10s);
  EXPECT_EQ(orv::detail::renewal_retry_delay(100s, 0.5), 15s);
}

}  // namespace
