#pragma once

#include <chrono>
#include <optional>

#include "support/backoff.h"
#include "support/retry_class.h"

namespace orv::detail {

// What one attempt at sending a photo came to, as far as retrying cares.
struct attempt_outcome {
  int curl_code = 0;                  // libcurl's result of the transfer
  long http_status = 0;               // 0 when no status line arrived
  bool request_sent_in_full = false;  // every byte of the request went out
  std::optional<double> retry_after;  // seconds the server asked us to wait
  // libcurl started the request over, on its own, after some of its body had
  // gone out on a connection that then closed without an answer.
  bool sent_before_starting_over = false;
};

struct retry_rules {
  int retries = 3;         // attempts allowed after the first
  bool retry_all = false;  // also retry what the service may have done
};

// Sorts an attempt that did not end in 2xx. An answer that arrived decides by
// its status: 429 and 503 say the work was not done; 500, 502 and 504 leave
// it open; every other status is final. A failure with no status decides by
// how far the request got: one that never went out in full (resolving,
// connecting, the TLS handshake, a proxy, sending) is safe to repeat; one
// that failed while waiting for the answer is not. A request that went out
// before libcurl started it over is past the send, whatever the later
// connection met (even a failed handshake). Certificate failures and local
// errors are never retried.
retry_class classify_attempt(const attempt_outcome& outcome);

// The waits before a photo's retries: the n-th at random ("full jitter")
// up to 0.5 s doubled for each retry after the first, at most 30 s.
inline constexpr backoff photo_backoff{std::chrono::milliseconds(500), std::chrono::seconds(30), 1.0};

// The upper bound of the random wait before retry number `retry` (1 for the
// first), in seconds: photo_backoff's ceiling.
double backoff_ceiling(int retry);

// A Retry-After longer than this is not waited for: the photo fails instead,
// since a batch that stalls for hours is worse than one failed photo.
inline constexpr double longest_retry_after = 300.0;

struct retry_decision {
  bool retry = false;
  double wait = 0.0;           // seconds before the next attempt
  bool retry_after_too_long = false;
};

// Whether to try again after `attempts` attempts, the last of which ended in
// `outcome`, and how long to wait first. `jitter` in [0, 1) picks the wait
// within the back-off ("full jitter"); a longer Retry-After wins.
retry_decision decide_retry(const attempt_outcome& outcome, int attempts, const retry_rules& rules, double jitter);

}  // namespace orv::detail
