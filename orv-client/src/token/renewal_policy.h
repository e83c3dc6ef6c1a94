#pragma once

#include <chrono>

#include "support/backoff.h"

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
// together. Never less than the unstretched wait. It is renewal_backoff's
// wait: one that does not grow, from half its ceiling up to it.
token_clock::duration renewal_retry_delay(token_clock::duration lifetime, double jitter);
backoff renewal_backoff(token_clock::duration lifetime);

// The longest window of the back-off of token requests.
inline constexpr std::chrono::seconds longest_outage_window{60};

// The windows of token requests while the endpoint fails, and where in each
// the request starts: at random over the whole of it ("full jitter").
inline constexpr backoff outage_backoff{std::chrono::seconds(1), longest_outage_window, 1.0};

// The back-off of failed token requests: the n-th failure in a row (1 for
// the first) opens a window of min(60 s, 2^(n-1) s)
// that begins where the last one ended (or at the failure, if later), and
// the next request starts at a random point of it ("full jitter": clients
// that failed together spread over the whole window). Since every window
// holds one request, from the first failure on at most one request more
// starts than windows have begun: 7 in the first minute (windows begin at
// 0, 1, 3, 7, 15 and 31 s), 1 a minute after that, however many photos wait.
token_clock::duration outage_window(int failures);

// A Retry-After longer than this is waited for this long.
inline constexpr std::chrono::seconds longest_token_retry_after{300};

}  // namespace orv::detail
