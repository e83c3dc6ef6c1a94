/*
 * Feeds a table of finished transfer attempts to judge_attempt and compares the verdict with the
 * one each row expects. Small helpers build the attempt reports and rule sets, cases() combines
 * them into rows, and the single parameterised test runs once per row. Before judging, the test
 * drains a fresh retry budget down to the row's level, and afterwards it checks that judging left
 * that level alone. The jitter is passed in as a number, so the waits are exact.
 */
#include "engine/verdict.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using orv::photo_status;
using orv::detail::attempt_outcome;
using orv::detail::attempt_report;
using orv::detail::judge_attempt;
using orv::detail::next_step;
using orv::detail::photo_history;
using orv::detail::retry_budget;
using orv::detail::verdict_rules;

// Compared as a whole, so a change to the wording of this advice has to be made here too.
constexpr const char* fixed_token_words =
    "the service answered with HTTP status 401: the access token was not accepted; a fixed token (access_token, "
    "ORV_ACCESS_TOKEN) is never renewed: leave it unset and set the client credentials (client_id and "
    "client_secret, ORV_CLIENT_ID and ORV_CLIENT_SECRET) to have tokens obtained and renewed";

// An HTTP status means the transfer itself worked, hence CURLE_OK and a request marked as fully
// sent. retry_after is in seconds.
attempt_report answered(long status, std::optional<double> retry_after = std::nullopt) {
  attempt_report report;
  report.outcome.curl_code = CURLE_OK;
  report.outcome.http_status = status;
  report.outcome.request_sent_in_full = true;
  report.outcome.retry_after = retry_after;
  return report;
}

// By default the request had not fully gone out, which is the case where a timeout or framing
// error may be retried. Pass true for sent_in_full to get the other case.
attempt_report failed(CURLcode code, std::string message = "", bool sent_in_full = false) {
  attempt_report report;
  report.outcome.curl_code = code;
  report.outcome.request_sent_in_full = sent_in_full;
  report.curl_message = std::move(message);
  return report;
}

attempt_report turned_away(CURLcode code) {
  attempt_report report = failed(code);
  report.turned_away = true;
  return report;
}

// Carries both a curl code and a body problem. The row that uses it expects the body problem to
// win: file_error, with no curl text in the message.
attempt_report unreadable() {
  attempt_report report = failed(CURLE_ABORTED_BY_CALLBACK);
  report.body_problem = "cannot read /photos/a.jpg: it shrank while it was sent";
  return report;
}

// The defaults describe a first attempt with a renewable token, three retries and a full budget,
// so a row names only what differs. Designated initialisers must follow the order of declaration,
// so moving a field here breaks the rows.
struct verdict_case {
  std::string name;
  attempt_report report;
  // Attempts made so far, this one included, then how many of them were resends with a new token.
  // {4, 0} is the first try plus three retries.
  photo_history photo{1, 0};
  // In order: the number of retries and whether to retry all failures, whether the token can be
  // renewed, and whether the run is winding down.
  verdict_rules rules{{3, false}, true, false};
  // Must be reachable from capacity in whole steps of retry_cost, or the test stops at its own
  // check.
  int budget_left = retry_budget::capacity;
  // Scales the backoff: on a first retry 0.5 gives a wait of 0.25 s, and 0.0 gives no wait.
  double jitter = 0.5;
  next_step step;
  photo_status status = photo_status::ok;
  std::string error;
  // In seconds, and compared only when the expected step is retry.
  double wait = 0.0;
  bool token_refused = false;
};

// Status 200, because an error inside the body counts only in a 2xx answer.
attempt_report answered_with(std::string_view body, std::optional<double> retry_after = std::nullopt) {
  attempt_report report = answered(200, retry_after);
  report.answer = body;
  return report;
}

// Members error_code and error; the value 18 heals.
const orv::detail::answer_error_rules answer_rules{{"error_code", "error"}, {"18"}};
// The rules hold a pointer to answer_rules, which has static storage and so outlives every row.
verdict_rules answer_errors() { return {{3, false}, true, false, &answer_rules}; }
verdict_rules answer_errors_winding_down() { return {{3, false}, true, true, &answer_rules}; }
// The message member of the body is appended after the value; error_18 below is the form for a
// body without one.
const std::string error_17 = "the answer reports an error: error_code 17: no plate in the photo";
const std::string error_18 = "the answer reports an error: error_code 18";

verdict_rules fixed_token() { return {{3, false}, false, false}; }
verdict_rules winding_down() { return {{3, false}, true, true}; }
verdict_rules retry_all() { return {{3, true}, true, false}; }

const std::string http_503 = "the service answered with HTTP status 503";
// Added only when the budget is what prevents a retry. Rows that run out of retries or are winding
// down expect the plain error.
const std::string budget_spent = "; not retried: the retries allowed for the whole run are spent";

std::vector<verdict_case> cases() {
  std::vector<verdict_case> all;
  const auto row = [&](verdict_case c) { all.push_back(std::move(c)); };
  row({.name = "OkIsDone", .report = answered(200), .step = next_step::done, .error = ""});
  row({.name = "Ok204IsDone", .report = answered(204), .step = next_step::done, .error = ""});
  // The first backoff times the jitter: a wait of 0.25 s at jitter 0.5.
  row({.name = "ServiceUnavailableRetriedWithinBackoff", .report = answered(503), .jitter = 0.5,
       .step = next_step::retry, .status = photo_status::http_error, .error = http_503, .wait = 0.25});
  // The server's 2 s exceeds the 0.25 s that the backoff would give, so the longer wait is used.
  row({.name = "LongerRetryAfterWins", .report = answered(429, 2.0), .step = next_step::retry,
       .status = photo_status::http_error, .error = "the service answered with HTTP status 429", .wait = 2.0});
  // 400 s is over the limit of 300 s, so the photo is given up at once and the error says why.
  row({.name = "RetryAfterOverFiveMinutesNotWaitedFor", .report = answered(503, 400.0), .step = next_step::done,
       .status = photo_status::http_error, .error = http_503 + "; not retried: the server asked to wait 400 s"});
  row({.name = "RetriesUsedUp", .report = answered(503), .photo = {4, 0}, .step = next_step::done,
       .status = photo_status::http_error, .error = http_503});
  // Four attempts less one resend leaves three that count, so one of the three retries is still
  // free. With {4, 0} the same answer is final.
  row({.name = "ResendWithNewTokenIsNotARetry", .report = answered(503), .photo = {4, 1}, .jitter = 0.0,
       .step = next_step::retry, .status = photo_status::http_error, .error = http_503, .wait = 0.0});
  row({.name = "BudgetSpent", .report = answered(503), .budget_left = 0, .step = next_step::done,
       .status = photo_status::http_error, .error = http_503 + budget_spent});
  // Five units are one ordinary retry_cost, but a retry after a timeout needs ten, so it is
  // refused although the budget is not empty.
  row({.name = "TimeoutCostsTwiceSoFiveCannotPay", .report = failed(CURLE_OPERATION_TIMEDOUT, "after 200 ms"),
       .budget_left = 5, .step = next_step::done, .status = photo_status::transfer_error,
       .error = std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + ": after 200 ms" + budget_spent});
  // The service cannot have handled a request it did not fully receive, so sending it again does
  // not risk doing the work twice.
  row({.name = "TimeoutBeforeTheRequestWentOutRetried", .report = failed(CURLE_OPERATION_TIMEDOUT), .jitter = 0.0,
       .step = next_step::retry, .status = photo_status::transfer_error,
       .error = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)});
  // Here the service may already have processed the photo, so without retry_all the timeout is
  // final.
  row({.name = "TimeoutAfterTheRequestWentOutNotRetried", .report = failed(CURLE_OPERATION_TIMEDOUT, "", true),
       .step = next_step::done, .status = photo_status::transfer_error,
       .error = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)});
  row({.name = "TimeoutAfterTheRequestWentOutWithRetryAll", .report = failed(CURLE_OPERATION_TIMEDOUT, "", true),
       .rules = retry_all(), .jitter = 0.0, .step = next_step::retry, .status = photo_status::transfer_error,
       .error = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)});
  // HTTP/2 framing errors follow the same split as timeouts: whether the request was fully sent
  // decides.
  row({.name = "FramingErrorBeforeTheRequestWentOutRetried", .report = failed(CURLE_HTTP2), .jitter = 0.0,
       .step = next_step::retry, .status = photo_status::transfer_error, .error = curl_easy_strerror(CURLE_HTTP2)});
  row({.name = "FramingErrorAfterTheRequestWentOutFinal", .report = failed(CURLE_HTTP2, "", true),
       .step = next_step::done, .status = photo_status::transfer_error, .error = curl_easy_strerror(CURLE_HTTP2)});
  // Unlike 503 and 429, a 500 does not say that the request was left undone, so only retry_all
  // makes it retryable.
  row({.name = "InternalErrorFinalWithoutRetryAll", .report = answered(500), .step = next_step::done,
       .status = photo_status::http_error, .error = "the service answered with HTTP status 500"});
  row({.name = "InternalErrorRetriedWithRetryAll", .report = answered(500), .rules = retry_all(), .jitter = 0.0,
       .step = next_step::retry, .status = photo_status::http_error,
       .error = "the service answered with HTTP status 500"});
  row({.name = "WindingDownRetriesNothing", .report = answered(503), .rules = winding_down(),
       .step = next_step::done, .status = photo_status::http_error, .error = http_503});
  // curl's own detail follows the general text after a colon; without a detail the colon is left
  // out too.
  row({.name = "CertificateFailureFinal", .report = failed(CURLE_PEER_FAILED_VERIFICATION, "bad issuer"),
       .step = next_step::done, .status = photo_status::transfer_error,
       .error = std::string(curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)) + ": bad issuer"});
  row({.name = "UnreadablePhotoIsAFileError", .report = unreadable(), .step = next_step::done,
       .status = photo_status::file_error, .error = "cannot read /photos/a.jpg: it shrank while it was sent"});
  row({.name = "RefusedTokenResentWithANewOne", .report = answered(401), .step = next_step::resend_with_new_token,
       .status = photo_status::http_error, .error = "the service answered with HTTP status 401",
       .token_refused = true});
  // An empty budget does not stop the resend, since it is not paid for as a retry.
  row({.name = "RefusedTokenResentWithFullBudgetGone", .report = answered(401), .budget_left = 0,
       .step = next_step::resend_with_new_token, .status = photo_status::http_error,
       .error = "the service answered with HTTP status 401", .token_refused = true});
  // {2, 1} means that this was the resend. A second 401 ends the photo, which keeps a service that
  // refuses every token from causing an endless loop.
  row({.name = "NewTokenRefusedToo", .report = answered(401), .photo = {2, 1}, .step = next_step::done,
       .status = photo_status::http_error,
       .error = "the service answered with HTTP status 401: the service refused a newly obtained access token too",
       .token_refused = true});
  // token_refused stays true although nothing is resent, so the refusal is still reported.
  row({.name = "RefusedTokenWhileWindingDownNotResent", .report = answered(401), .rules = winding_down(),
       .step = next_step::done, .status = photo_status::http_error,
       .error = "the service answered with HTTP status 401", .token_refused = true});
  // token_refused keeps its default of false here: the flag is not raised for a token that cannot
  // be renewed.
  row({.name = "RefusedFixedTokenNeverRenewed", .report = answered(401), .rules = fixed_token(),
       .step = next_step::done, .status = photo_status::http_error, .error = fixed_token_words});
  // 17 is not among the healing values, so the error is final on the first attempt despite the
  // HTTP 200.
  row({.name = "AnswerErrorIsFinal", .report = answered_with(R"({"error_code":17,"message":"no plate in the photo"})"),
       .rules = answer_errors(), .step = next_step::done, .status = photo_status::answer_error, .error = error_17});
  // 18 is listed as healing, so this 200 gets the same backoff as a 503; the rows after it check
  // that Retry-After, the retry count, the budget and winding down apply as well.
  row({.name = "AnswerErrorOfATransientValueRetriedAsA429", .report = answered_with(R"({"error_code":18})"),
       .rules = answer_errors(), .jitter = 0.5, .step = next_step::retry, .status = photo_status::answer_error,
       .error = error_18, .wait = 0.25});
  row({.name = "AnswerErrorOfATransientValueHonoursRetryAfter", .report = answered_with(R"({"error_code":18})", 2.0),
       .rules = answer_errors(), .step = next_step::retry, .status = photo_status::answer_error, .error = error_18,
       .wait = 2.0});
  row({.name = "AnswerErrorOfATransientValueWithinTheRetries", .report = answered_with(R"({"error_code":18})"),
       .photo = {4, 0}, .rules = answer_errors(), .step = next_step::done, .status = photo_status::answer_error,
       .error = error_18});
  row({.name = "AnswerErrorOfATransientValueWithinTheBudget", .report = answered_with(R"({"error_code":18})"),
       .rules = answer_errors(), .budget_left = 0, .step = next_step::done, .status = photo_status::answer_error,
       .error = error_18 + budget_spent});
  row({.name = "AnswerErrorWhileWindingDownNotRetried", .report = answered_with(R"({"error_code":18})"),
       .rules = answer_errors_winding_down(), .step = next_step::done, .status = photo_status::answer_error,
       .error = error_18});
  // Built by a lambda because answered_with() fixes the status at 200. The 404 decides, and the
  // body's error_code does not reach the message.
  row({.name = "AnswerErrorOnlyIn2xx", .report = [] {
         attempt_report report = answered(404);
         report.answer = R"({"error_code":17})";
         return report;
       }(),
       .rules = answer_errors(), .step = next_step::done, .status = photo_status::http_error,
       .error = "the service answered with HTTP status 404"});
  row({.name = "AnswersNotLookedIntoWithoutRules", .report = answered_with(R"({"error_code":17})"),
       .step = next_step::done, .error = ""});
  // A member that is present but null does not count as an error.
  row({.name = "AnswerWithoutErrorMemberOk", .report = answered_with(R"({"plate":"A12345","error":null})"),
       .rules = answer_errors(), .step = next_step::done, .error = ""});
  row({.name = "TurnedAwayHeldForTheConnection", .report = turned_away(CURLE_COULDNT_CONNECT),
       .step = next_step::hold_for_connection, .error = ""});
  row({.name = "TurnedAwayWhileWindingDownKeepsItsLastResult", .report = turned_away(CURLE_COULDNT_CONNECT),
       .rules = winding_down(), .step = next_step::keep_last_result, .error = ""});
  // The flag alone does not hold a photo: with CURLE_OK and a 200 the attempt is judged by its
  // answer.
  row({.name = "TurnedAwayThenAnsweredIsAnAttempt", .report = [] {
         attempt_report report = answered(200);
         report.turned_away = true;
         return report;
       }(),
       .step = next_step::done, .error = ""});
  return all;
}

class Verdict : public testing::TestWithParam<verdict_case> {};

TEST_P(Verdict, Judges) {
  const verdict_case& c = GetParam();
  retry_budget budget;
  // The second condition stops the loop before it would pass below the target, so an unreachable
  // value shows up as a mismatch in the check after the loop.
  while (budget.left() > c.budget_left && budget.left() - retry_budget::retry_cost >= c.budget_left) {
    // A refused spend would leave the level unchanged and the loop running for ever, so it ends
    // the test.
    ASSERT_TRUE(budget.spend(false));
  }
  ASSERT_EQ(budget.left(), c.budget_left) << "the row's budget must be reachable in steps of 5";
  const auto judged = judge_attempt(c.report, c.photo, c.rules, budget, c.jitter);
  EXPECT_EQ(judged.step, c.step);
  // judge_attempt only looks at the budget; paying for a retry is left to its caller.
  EXPECT_EQ(budget.left(), c.budget_left) << "the verdict spends nothing";
  // These two steps give the photo no new result, so the remaining fields carry no expectation.
  if (c.step == next_step::hold_for_connection || c.step == next_step::keep_last_result) return;
  EXPECT_EQ(judged.status, c.status);
  EXPECT_EQ(judged.error, c.error);
  EXPECT_EQ(judged.token_refused, c.token_refused);
  EXPECT_EQ(judged.succeeded, c.status == photo_status::ok);
  if (c.step == next_step::retry) {
    EXPECT_DOUBLE_EQ(judged.wait, c.wait);
  }
  // Derived from the row instead of stored in it: true only when a timeout is actually going to be
  // retried.
  EXPECT_EQ(judged.retry_after_timeout,
            c.step == next_step::retry && c.report.outcome.curl_code == CURLE_OPERATION_TIMEDOUT);
}

// The row name becomes part of the test name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Outcomes, Verdict, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<verdict_case>& info) { return info.param.name; });

}  // namespace
