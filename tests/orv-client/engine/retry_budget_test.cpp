/*
 * Pins the sums of retry_budget: a full budget of 500 pays 5 for a plain retry and 10 for a
 * timeout, and each success pays back 1.
 */
#include "engine/retry_budget.h"

#include <gtest/gtest.h>

namespace {

using orv::detail::retry_budget;

TEST(RetryBudget, OutageAllowsOneHundredRetries) {
  retry_budget budget;
  int retries = 0;
  while (budget.spend(false)) ++retries;
  EXPECT_EQ(retries, 100);
  EXPECT_EQ(budget.left(), 0);
}

TEST(RetryBudget, TimeoutCostsTwice) {
  retry_budget budget;
  int retries = 0;
  while (budget.spend(true)) ++retries;
  EXPECT_EQ(retries, 50);
}

TEST(RetryBudget, RefusedSpendCostsNothing) {
  retry_budget budget;
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(budget.spend(false));
  EXPECT_FALSE(budget.spend(true)) << "5 left cannot pay for 10";
  EXPECT_EQ(budget.left(), 5);
  EXPECT_TRUE(budget.spend(false));
}

TEST(RetryBudget, SuccessesRefillUpToCapacity) {
  retry_budget budget;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(budget.spend(false));
  // Five successes give back 5, the price of one plain retry, so the second spend is refused.
  for (int i = 0; i < 5; ++i) budget.refund_success();
  EXPECT_TRUE(budget.spend(false));
  EXPECT_FALSE(budget.spend(false));
  retry_budget full;
  full.refund_success();
  EXPECT_EQ(full.left(), retry_budget::capacity);
}

TEST(RetryBudget, DisabledAllowsEveryRetry) {
  retry_budget budget(false);
  // At 10 each these would cost 100000, far more than a full budget holds.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(budget.spend(true));
}

}  // namespace
