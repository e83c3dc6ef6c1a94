/*
 * Guards the retry allowance: spend() deducts only what can_pay() has found to be there, so the
 * balance never drops below zero.
 */
#include "engine/retry_budget.h"

#include <algorithm>

namespace orv::detail {

bool retry_budget::can_pay(bool after_timeout) const {
  return !enabled_ || left_ >= (after_timeout ? timeout_retry_cost : retry_cost);
}

bool retry_budget::spend(bool after_timeout) {
  if (!can_pay(after_timeout)) return false;
  if (enabled_) left_ -= after_timeout ? timeout_retry_cost : retry_cost;
  return true;
}

// The cap keeps a long run of successes from saving up more than 500.
void retry_budget::refund_success() { left_ = std::min(capacity, left_ + success_refund); }

}  // namespace orv::detail
