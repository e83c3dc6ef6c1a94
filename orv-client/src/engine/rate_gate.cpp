#include "engine/rate_gate.h"

#include <algorithm>

namespace orv::detail {

rate_gate::rate_gate(double rate) : interval_(rate > 0 ? 1.0 / rate : 0.0) {}

double rate_gate::next_start(double now) const { return started_ ? std::max(now, next_allowed_) : now; }

void rate_gate::record_start(double now) {
  // Counting from the later of the two keeps idle time from building up into
  // a burst of starts.
  next_allowed_ = (started_ ? std::max(now, next_allowed_) : now) + interval_;
  started_ = true;
}

}  // namespace orv::detail
