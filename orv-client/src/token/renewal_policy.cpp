/*
 * Computes renewal and retry times from the values passed in, without reading a clock or drawing
 * random numbers.
 */
#include "token/renewal_policy.h"

#include <algorithm>

namespace orv::detail {

using namespace std::chrono_literals;

// An hour's token gets 5 minutes, a 4-minute one 2 minutes.
token_clock::duration renewal_margin(token_clock::duration lifetime) {
  return std::min<token_clock::duration>(5min, lifetime / 2);
}

bool needs_renewal(token_clock::time_point expires_at, token_clock::duration lifetime, token_clock::time_point now) {
  return expires_at - now < renewal_margin(lifetime);
}

backoff renewal_backoff(token_clock::duration lifetime) {
  // Doubled because the jitter share of 0.5 takes away up to half: an hour's lifetime waits 30 to
  // 60 s, 100 s waits 10 to 20 s.
  const token_clock::duration ceiling = 2 * std::min<token_clock::duration>(30s, lifetime / 10);
  return {ceiling, ceiling, 0.5};
}

token_clock::duration renewal_retry_delay(token_clock::duration lifetime, double jitter) {
  return std::chrono::duration_cast<token_clock::duration>(renewal_backoff(lifetime).wait(1, jitter));
}

token_clock::duration outage_window(int failures) {
  return std::chrono::duration_cast<token_clock::duration>(outage_backoff.ceiling(failures));
}

}  // namespace orv::detail
