#include "engine/retry_policy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace orv::detail {

namespace {

// Failures that happen before a byte of the request can reach the service.
bool fails_before_sending(int code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

// Failures of the network that may strike at any point of the exchange.
bool is_network_failure(int code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return true;
    default:
      return false;
  }
}

}  // namespace

retry_class classify_attempt(const attempt_outcome& outcome) {
  if (outcome.http_status != 0) {
    const retry_class by_status = retry_class_of_status(outcome.http_status);
    if (outcome.curl_code == CURLE_OK || by_status == retry_class::by_default) return by_status;
    // The answer broke off: the request had reached the service.
    return is_network_failure(outcome.curl_code) ? retry_class::with_retry_all : retry_class::never;
  }
  if (outcome.sent_before_starting_over) {
    const bool network = fails_before_sending(outcome.curl_code) || is_network_failure(outcome.curl_code);
    return network ? retry_class::with_retry_all : retry_class::never;
  }
  if (fails_before_sending(outcome.curl_code)) return retry_class::by_default;
  if (is_network_failure(outcome.curl_code)) {
    return outcome.request_sent_in_full ? retry_class::with_retry_all : retry_class::by_default;
  }
  return retry_class::never;
}

double backoff_ceiling(int retry) {
  return std::chrono::duration<double>(photo_backoff.ceiling(retry)).count();
}

retry_decision decide_retry(const attempt_outcome& outcome, int attempts, const retry_rules& rules, double jitter) {
  retry_decision decision;
  const retry_class kind = classify_attempt(outcome);
  if (!may_retry(kind, rules.retry_all)) return decision;
  if (attempts > rules.retries) return decision;
  if (outcome.retry_after && *outcome.retry_after > longest_retry_after) {
    decision.retry_after_too_long = true;
    return decision;
  }
  decision.retry = true;
  decision.wait = std::chrono::duration<double>(photo_backoff.wait(attempts, jitter)).count();
  if (outcome.retry_after && *outcome.retry_after > decision.wait) decision.wait = *outcome.retry_after;
  return decision;
}

}  // namespace orv::detail
