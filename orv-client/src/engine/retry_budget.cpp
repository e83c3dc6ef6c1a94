#include "engine/retry_budget.h"

#include <algorithm>

namespace orv::detail {

bool retry_budget::spend(bool after_timeout) {
  if (!enabled_) return true;
  const int cost = after_timeout ? timeout_retry_cost : retry_cost;
  if (left_ < cost) return false;
  left_ -= cost;
  return true;
}

void retry_budget::refund_success() { left_ = std::min(capacity, left_ + success_refund); }

}  // namespace orv::detail
