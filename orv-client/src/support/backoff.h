#pragma once

#include <chrono>

namespace orv::detail {

// One back-off curve, for whatever is tried again after a wait: photos,
// token requests, a lost database, a lock, a photo of a watched folder.
// Each wait's ceiling starts at `base` for the first retry and doubles with
// each retry after it, up to `cap`; `jitter` is the share of the ceiling
// drawn at random, taken off its top, so that clients that failed together
// do not come back together: 0 waits the whole ceiling, 1 anywhere from no
// wait up to it ("full jitter"), 0.25 from three quarters of it up to it.
// A curve whose base is its cap waits the same each time.
struct backoff {
  std::chrono::nanoseconds base{0};
  std::chrono::nanoseconds cap{0};
  double jitter = 0;

  // The ceiling of the wait before retry `retry`, 1 for the first (a lower
  // number counts as 1): base × 2^(retry − 1), never above cap, for any
  // retry however large.
  std::chrono::nanoseconds ceiling(int retry) const;

  // The wait before retry `retry`: `random`, from 0 to 1 (clamped there),
  // picks it from ceiling × (1 − jitter) up to the ceiling, rising with it.
  std::chrono::nanoseconds wait(int retry, double random) const;
};

}  // namespace orv::detail
