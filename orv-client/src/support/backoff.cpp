#include "support/backoff.h"

#include <algorithm>
#include <cmath>

namespace orv::detail {

std::chrono::nanoseconds backoff::ceiling(int retry) const {
  // Doubled in floating point, where 2^1100 is past every cap and no
  // exponent overflows; every ceiling below 104 days is exact there.
  const int doublings = std::clamp(retry, 1, 1100) - 1;
  const double doubled = std::ldexp(static_cast<double>(base.count()), doublings);
  return std::chrono::nanoseconds(
      static_cast<std::chrono::nanoseconds::rep>(std::min(static_cast<double>(cap.count()), doubled)));
}

std::chrono::nanoseconds backoff::wait(int retry, double random) const {
  const double share = std::clamp(jitter, 0.0, 1.0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ceiling(retry) *
                                                               (1.0 - share + share * std::clamp(random, 0.0, 1.0)));
}

}  // namespace orv::detail
