/*
 * Decides whether a failed attempt is repeated and after what wait. decide_retry() first has
 * classify_attempt() sort the outcome by status or by libcurl code, then applies the caller's
 * rules, the attempt count and the Retry-After limit, and last draws the wait from
 * backoff_ceiling(). parse_retry_after() turns the header's text into the seconds that an outcome
 * carries. No state is kept between calls.
 */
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

retry_class classify_status(long status) {
  switch (status) {
    case 429:
    case 503:
      return retry_class::by_default;
    case 500:
    case 502:
    case 504:
      return retry_class::with_retry_all;
    default:
      return retry_class::never;
  }
}

}  // namespace

retry_class classify_attempt(const attempt_outcome& outcome) {
  if (outcome.http_status != 0) {
    const retry_class by_status = classify_status(outcome.http_status);
    // A 503 is enough by itself, even if its body broke off. A 200 cut short by a receive error
    // goes on to the test below and becomes with_retry_all.
    if (outcome.curl_code == CURLE_OK || by_status == retry_class::by_default) return by_status;
    // The answer broke off: the request had reached the service.
    return is_network_failure(outcome.curl_code) ? retry_class::with_retry_all : retry_class::never;
  }
  // This must come before the tests below: a refused second connection would otherwise count as
  // by_default, although part of the body had already gone out on the first.
  if (outcome.sent_before_starting_over) {
    const bool network = fails_before_sending(outcome.curl_code) || is_network_failure(outcome.curl_code);
    return network ? retry_class::with_retry_all : retry_class::never;
  }
  if (fails_before_sending(outcome.curl_code)) return retry_class::by_default;
  if (is_network_failure(outcome.curl_code)) {
    // A time-out can strike while connecting, sending or waiting, so the code alone does not
    // settle it; whether the whole request went out does.
    return outcome.request_sent_in_full ? retry_class::with_retry_all : retry_class::by_default;
  }
  return retry_class::never;
}

double backoff_ceiling(int retry) {
  constexpr double base = 0.5, cap = 30.0;
  if (retry < 1) retry = 1;
  // 2^6 * 0.5 already passes the cap; larger exponents must not overflow.
  if (retry > 7) return cap;
  // Retry 3 gives 0.5 * 4 = 2 s and retry 6 gives 16 s; retry 7 would give 32 s and is cut to 30.
  return std::min(cap, base * std::ldexp(1.0, retry - 1));
}

retry_decision decide_retry(const attempt_outcome& outcome, int attempts, const retry_rules& rules, double jitter) {
  retry_decision decision;
  const retry_class kind = classify_attempt(outcome);
  if (kind == retry_class::never || (kind == retry_class::with_retry_all && !rules.retry_all)) return decision;
  // The attempt just ended is counted, so with 3 retries attempts 1 to 3 may be followed by
  // another and the fourth is final.
  if (attempts > rules.retries) return decision;
  // Reached only when a retry was otherwise allowed, so the flag never marks a failure that was
  // final anyway. Exactly 300 s is still waited for.
  if (outcome.retry_after && *outcome.retry_after > longest_retry_after) {
    decision.retry_after_too_long = true;
    return decision;
  }
  decision.retry = true;
  // After attempt 3 a jitter of 0.5 gives 0.5 * 2 = 1 s; a Retry-After of 5 then raises the wait
  // to 5 s.
  decision.wait = std::clamp(jitter, 0.0, 1.0) * backoff_ceiling(attempts);
  if (outcome.retry_after && *outcome.retry_after > decision.wait) decision.wait = *outcome.retry_after;
  return decision;
}

std::optional<double> parse_retry_after(std::string_view value, std::time_t now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n')) {
    value.remove_suffix(1);
  }
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    double seconds = 0;
    // Summing in a double lets an absurdly long number grow huge instead of overflowing an
    // integer; decide_retry() then finds it too long.
    for (const char c : value) seconds = seconds * 10 + (c - '0');
    return seconds;
  }
  // Only the date forms start with a letter (a day name); curl_getdate also
  // reads bare numbers and odd forms that no server sends here.
  if (!((value.front() >= 'A' && value.front() <= 'Z') || (value.front() >= 'a' && value.front() <= 'z'))) {
    return std::nullopt;
  }
  // curl_getdate needs a terminated string, which a string_view does not promise.
  const std::string text(value);
  const std::time_t date = curl_getdate(text.c_str(), nullptr);
  if (date == -1) return std::nullopt;
  return date > now ? static_cast<double>(date - now) : 0.0;
}

}  // namespace orv::detail
