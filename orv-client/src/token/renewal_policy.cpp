/*
 * Scales both waits to the token's lifetime, with a fixed ceiling on each.
 */
#include "token/renewal_policy.h"

#include <algorithm>

namespace orv::detail {

using namespace std::chrono_literals;

token_clock::duration renewal_margin(token_clock::duration lifetime) {
  // An hour's token gets 5 minutes, a 60-second one 30 seconds.
  return std::min<token_clock::duration>(5min, lifetime / 2);
}

bool needs_renewal(token_clock::time_point expires_at, token_clock::duration lifetime, token_clock::time_point now) {
  return expires_at - now < renewal_margin(lifetime);
}

token_clock::duration renewal_retry_delay(token_clock::duration lifetime, double jitter) {
  const token_clock::duration base = std::min<token_clock::duration>(30s, lifetime / 10);
  // Clamped so that no jitter below 0 can shorten the wait: 60 seconds of lifetime waits 6 to 12.
  const double stretch = std::clamp(jitter, 0.0, 1.0);
  return base + std::chrono::duration_cast<token_clock::duration>(base * stretch);
}

}  // namespace orv::detail
