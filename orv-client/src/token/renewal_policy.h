#pragma once

#include <chrono>

namespace orv::detail {

// When a token is renewed and when a failed renewal is tried again, as pure
// functions of times given to them, on a clock that does not jump.
using token_clock = std::chrono::steady_clock;

// How long before its expiry a token is renewed: min(5 minutes, half its
// lifetime), so that a short-lived token is not renewed at once.
token_clock::duration renewal_margin(token_clock::duration lifetime);

// Whether a token of `lifetime` that expires at `expires_at` should be renewed
// at `now`: less than the margin remains.
bool needs_renewal(token_clock::time_point expires_at, token_clock::duration lifetime, token_clock::time_point now);

// How long after a failed renewal the next may start: min(30 s, a tenth of
// the lifetime), stretched by up to as much again by `jitter` (0 to 1, from a
// random source), so that many clients that failed together do not retry
// together. Never less than the unstretched wait.
token_clock::duration renewal_retry_delay(token_clock::duration lifetime, double jitter);

}  // namespace orv::detail
