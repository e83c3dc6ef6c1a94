/*
 * Tests whether a libcurl attempt is tried again and how long the wait before that is. Small
 * helpers build the attempt outcomes that fill two tables. The first table checks the class an
 * outcome falls into, the second the full decision, which joins that class with the attempts made,
 * the rules, a jitter draw and a Retry-After time. The jitter is passed in as a number, so every
 * expected wait is exact and no test sleeps or draws at random.
 */
#include "engine/retry_policy.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

using orv::detail::attempt_outcome;
using orv::detail::backoff_ceiling;
using orv::detail::classify_attempt;
using orv::detail::decide_retry;
using orv::detail::retry_class;
using orv::detail::retry_decision;
using orv::detail::retry_rules;

namespace {

struct class_case {
  const char* name;
  attempt_outcome outcome;
  retry_class expected;
};

// An attempt that ended without an HTTP status, hence the 0. The flag can change the class of one
// and the same code: a timeout with the request only partly sent is retried by default, but once
// it was sent in full the service may have acted on it, and only retry-all repeats it.
attempt_outcome failed(int code, bool sent_in_full) { return {code, 0, sent_in_full, std::nullopt}; }
// An attempt that got a status, which implies a request sent in full. A `code` other than CURLE_OK
// stands for an answer that broke off after its status: 503 with CURLE_RECV_ERROR stays retried by
// default, while 200 with CURLE_PARTIAL_FILE needs retry-all.
attempt_outcome answered(long status, int code = CURLE_OK) { return {code, status, true, std::nullopt}; }
// libcurl started the request over after its body had gone out, in whole or
// in part, and the new connection then met `code`.
attempt_outcome started_over(int code, bool sent_in_full) {
  // `sent_in_full` tells only of the last connection, so the earlier sending needs a flag of its
  // own. With it a refused connection moves from by_default to with_retry_all, since the service
  // may already have the first request.
  attempt_outcome outcome = failed(code, sent_in_full);
  outcome.sent_before_starting_over = true;
  return outcome;
}

// The rows follow one question: can the service have done the work already? If not, as with a
// failed connection, a body cut short, 429 or 503, the retry is by default. If it may have, the
// retry needs retry-all. Failures that a repeat would not cure, such as a bad URL or an untrusted
// certificate, are never retried, not even after a start-over.
const class_case class_cases[] = {
    {"resolve", failed(CURLE_COULDNT_RESOLVE_HOST, false), retry_class::by_default},
    {"resolve_proxy", failed(CURLE_COULDNT_RESOLVE_PROXY, false), retry_class::by_default},
    {"connect", failed(CURLE_COULDNT_CONNECT, false), retry_class::by_default},
    {"tls_handshake", failed(CURLE_SSL_CONNECT_ERROR, false), retry_class::by_default},
    {"proxy", failed(CURLE_PROXY, false), retry_class::by_default},
    {"send_error_midway", failed(CURLE_SEND_ERROR, false), retry_class::by_default},
    {"timeout_while_sending", failed(CURLE_OPERATION_TIMEDOUT, false), retry_class::by_default},
    {"reset_while_sending", failed(CURLE_RECV_ERROR, false), retry_class::by_default},
    {"timeout_waiting_for_answer", failed(CURLE_OPERATION_TIMEDOUT, true), retry_class::with_retry_all},
    {"reset_waiting_for_answer", failed(CURLE_RECV_ERROR, true), retry_class::with_retry_all},
    {"closed_without_answer", failed(CURLE_GOT_NOTHING, true), retry_class::with_retry_all},
    {"http2_stream_reset_after_sending", failed(CURLE_HTTP2_STREAM, true), retry_class::with_retry_all},
    {"certificate_not_trusted", failed(CURLE_PEER_FAILED_VERIFICATION, false), retry_class::never},
    {"certificate_file", failed(CURLE_SSL_CACERT_BADFILE, false), retry_class::never},
    {"aborted_by_us", failed(CURLE_ABORTED_BY_CALLBACK, false), retry_class::never},
    {"out_of_memory", failed(CURLE_OUT_OF_MEMORY, false), retry_class::never},
    {"bad_url", failed(CURLE_URL_MALFORMAT, false), retry_class::never},
    {"started_over_then_handshake_reset", started_over(CURLE_SSL_CONNECT_ERROR, true), retry_class::with_retry_all},
    {"started_over_then_connect_refused", started_over(CURLE_COULDNT_CONNECT, false), retry_class::with_retry_all},
    {"started_over_then_timeout", started_over(CURLE_OPERATION_TIMEDOUT, false), retry_class::with_retry_all},
    {"started_over_then_send_error", started_over(CURLE_SEND_ERROR, false), retry_class::with_retry_all},
    {"started_over_then_certificate", started_over(CURLE_PEER_FAILED_VERIFICATION, true), retry_class::never},
    {"too_many_requests", answered(429), retry_class::by_default},
    {"unavailable", answered(503), retry_class::by_default},
    {"internal_error", answered(500), retry_class::with_retry_all},
    {"bad_gateway", answered(502), retry_class::with_retry_all},
    {"gateway_timeout", answered(504), retry_class::with_retry_all},
    {"bad_request", answered(400), retry_class::never},
    {"unauthorised", answered(401), retry_class::never},
    {"not_found", answered(404), retry_class::never},
    {"too_large", answered(413), retry_class::never},
    {"not_implemented", answered(501), retry_class::never},
    {"ok", answered(200), retry_class::never},
    {"redirect", answered(302), retry_class::never},
    {"answer_cut_off", answered(200, CURLE_PARTIAL_FILE), retry_class::with_retry_all},
    {"unavailable_cut_off", answered(503, CURLE_RECV_ERROR), retry_class::by_default},
    {"answer_with_write_error", answered(200, CURLE_WRITE_ERROR), retry_class::never},
};

// Named, not dumped byte by byte: the padding of a case is never written.
void PrintTo(const class_case& c, std::ostream* out) { *out << c.name; }

class Classify : public testing::TestWithParam<class_case> {};

TEST_P(Classify, SortsByWhatTheServiceMayHaveDone) {
  EXPECT_EQ(classify_attempt(GetParam().outcome), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Classify, testing::ValuesIn(class_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// One call of decide_retry with the answer it must give. The name also names the test, so it must
// be unique and hold only letters, digits and underscores.
struct decision_case {
  const char* name;
  attempt_outcome outcome;
  // Attempts already made, the first one included. With three retries allowed, 3 still permits the
  // last retry and 4 stops.
  int attempts;
  retry_rules rules;
  // The share of the backoff ceiling to wait, from 0 to 1: 0.999 of the first ceiling of 0.5 s is
  // 0.4995 s.
  double jitter;
  bool retry;
  // In seconds, and compared only when `retry` is true; the 0.0 in the other rows is a filler.
  double wait;
};

// Works on its own copy of the outcome, so it can be wrapped around answered() inside a table row.
attempt_outcome with_retry_after(attempt_outcome outcome, double seconds) {
  outcome.retry_after = seconds;
  return outcome;
}

// Takes whatever retry_rules sets by itself. The rows below count on three retries and no
// retry-all, so they fail if those defaults change.
const retry_rules defaults{};
const retry_rules all{3, true};
// Stops even a 503 after its first attempt, although its class is retried by default.
const retry_rules none{0, false};

// The longer of the jittered backoff and Retry-After wins: after 5 attempts the ceiling is 8 s,
// half of it is 4 s, and that beats a Retry-After of 1 s. A Retry-After of exactly 300 s is still
// waited for, but 301 s ends the retries instead of being cut down. The row with 100000 attempts
// shows that the doubling must reach the 30 s cap without overflowing.
const decision_case decision_cases[] = {
    {"first_retry_top_of_range", answered(503), 1, defaults, 0.999, true, 0.4995},
    {"first_retry_bottom_of_range", answered(503), 1, defaults, 0.0, true, 0.0},
    {"second_retry_doubles", answered(429), 2, defaults, 0.5, true, 0.5},
    {"third_retry_doubles_again", failed(CURLE_COULDNT_CONNECT, false), 3, defaults, 0.5, true, 1.0},
    {"last_allowed_retry", answered(503), 3, defaults, 1.0, true, 2.0},
    {"retries_used_up", answered(503), 4, defaults, 0.5, false, 0.0},
    {"no_retries_allowed", answered(503), 1, none, 0.5, false, 0.0},
    {"ceiling_capped_at_30_s", answered(503), 20, retry_rules{50, false}, 1.0, true, 30.0},
    {"huge_retry_count_stays_capped", answered(503), 100000, retry_rules{100000, false}, 1.0, true, 30.0},
    {"retry_after_longer_wins", with_retry_after(answered(503), 7), 1, defaults, 0.9, true, 7.0},
    {"retry_after_shorter_loses", with_retry_after(answered(429), 1), 5, retry_rules{9, false}, 0.5, true, 4.0},
    {"retry_after_zero", with_retry_after(answered(503), 0), 1, defaults, 0.5, true, 0.25},
    {"retry_after_at_the_limit", with_retry_after(answered(503), 300), 1, defaults, 0.5, true, 300.0},
    {"retry_after_beyond_the_limit", with_retry_after(answered(503), 301), 1, defaults, 0.5, false, 0.0},
    {"retry_after_on_a_final_status", with_retry_after(answered(404), 5), 1, defaults, 0.5, false, 0.0},
    {"may_have_been_done_not_retried", answered(502), 1, defaults, 0.5, false, 0.0},
    {"may_have_been_done_retried_when_asked", answered(502), 1, all, 0.5, true, 0.25},
    {"timeout_after_sending_retried_when_asked", failed(CURLE_OPERATION_TIMEDOUT, true), 2, all, 1.0, true, 1.0},
    {"certificate_never_even_when_asked", failed(CURLE_PEER_FAILED_VERIFICATION, false), 1, all, 0.5, false, 0.0},
};

// Named, not dumped byte by byte: the padding of a case is never written.
void PrintTo(const decision_case& c, std::ostream* out) { *out << c.name; }

class Decide : public testing::TestWithParam<decision_case> {};

TEST_P(Decide, WaitsWithFullJitterOrStops) {
  const decision_case& c = GetParam();
  const retry_decision decision = decide_retry(c.outcome, c.attempts, c.rules, c.jitter);
  EXPECT_EQ(decision.retry, c.retry);
  if (c.retry) {
    // Compared with a tolerance of a few units in the last place, since products such as 0.5 *
    // 0.999 need not round to the literal in the table.
    EXPECT_DOUBLE_EQ(decision.wait, c.wait);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Decide, testing::ValuesIn(decision_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// `retry` is false for used-up retries as well, so this flag is what tells a stop caused by the
// header from the others. 3600 s is over the 300 s limit and sets it, 30 s is not.
TEST(DecideRetry, SaysWhenARetryAfterWasTooLongToWaitFor) {
  EXPECT_TRUE(decide_retry(with_retry_after(answered(503), 3600), 1, defaults, 0.5).retry_after_too_long);
  EXPECT_FALSE(decide_retry(with_retry_after(answered(503), 30), 1, defaults, 0.5).retry_after_too_long);
}

TEST(BackoffCeiling, DoublesFromHalfASecondUpToThirty) {
  // Entry 0 belongs to retry 1, hence the index retry - 1. Retry 7 would double to 32 s and is the
  // first to be held at 30.
  const double expected[] = {0.5, 1, 2, 4, 8, 16, 30, 30, 30};
  for (int retry = 1; retry <= 9; ++retry) EXPECT_DOUBLE_EQ(backoff_ceiling(retry), expected[retry - 1]) << retry;
}

}  // namespace
