#include "engine/verdict.h"

#include <curl/curl.h>

namespace orv::detail {

std::string not_retried(std::string_view why) { return "; not retried: " + std::string(why); }

std::string interrupted_before_retry(std::string_view last_error) {
  return "interrupted before it was retried; the last attempt: " + std::string(last_error);
}

std::string no_token(std::string_view problem) { return "no access token: " + std::string(problem); }

verdict judge_attempt(const attempt_report& report, const photo_history& photo, const verdict_rules& rules,
                      const retry_budget& budget, double jitter) {
  verdict judged;
  const attempt_outcome& outcome = report.outcome;
  const auto code = static_cast<CURLcode>(outcome.curl_code);
  if (report.turned_away && code != CURLE_OK) {
    judged.step = rules.winding_down ? next_step::keep_last_result : next_step::hold_for_connection;
    return judged;
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && !report.body_problem.empty()) {
    judged.status = photo_status::file_error;
    judged.error = report.body_problem;
    return judged;
  }
  // What the retry decision weighs: the outcome, or, for an answer whose
  // error is marked transient, a 429's, since the service did not do the
  // work and may later.
  attempt_outcome retry_basis = outcome;
  const bool answered_2xx = code == CURLE_OK && outcome.http_status >= 200 && outcome.http_status < 300;
  std::optional<answer_error> reported;
  if (answered_2xx && rules.answer_errors != nullptr) reported = find_answer_error(report.answer, *rules.answer_errors);
  if (answered_2xx && !reported) {
    judged.status = photo_status::ok;
    judged.succeeded = true;
    return judged;
  }
  if (reported) {
    // The service did the work and said it failed: not tried again unless
    // the value is one that heals.
    judged.status = photo_status::answer_error;
    judged.error = std::move(reported->text);
    if (!reported->transient) return judged;
    retry_basis.http_status = 429;
  } else if (code == CURLE_OK) {
    judged.status = photo_status::http_error;
    judged.error = "the service answered with HTTP status " + std::to_string(outcome.http_status);
    // A 401 says the service did no work and took the token for no good one
    // (RFC 6750 3.1). A token from client credentials is then dropped and the
    // photo sent once more, with a new one, outside its retries and the run's
    // retry budget; a fixed token is never renewed.
    if (outcome.http_status == 401) {
      if (!rules.renews_tokens) {
        judged.error +=
            ": the access token was not accepted; a fixed token (access_token, ORV_ACCESS_TOKEN) is never renewed: "
            "leave it unset and set the client credentials (client_id and client_secret, ORV_CLIENT_ID and "
            "ORV_CLIENT_SECRET) to have tokens obtained and renewed";
      } else {
        judged.token_refused = true;
        if (photo.attempts_outside_retries > 0) {
          judged.error += ": the service refused a newly obtained access token too";
        } else if (!rules.winding_down) {
          judged.step = next_step::resend_with_new_token;
          return judged;
        }
      }
    }
  } else {
    judged.status = photo_status::transfer_error;
    judged.error = curl_easy_strerror(code);
    if (!report.curl_message.empty()) judged.error += ": " + report.curl_message;
  }

  const retry_decision decision =
      decide_retry(retry_basis, photo.attempts - photo.attempts_outside_retries, rules.retries, jitter);
  if (decision.retry_after_too_long) {
    judged.error += not_retried("the server asked to wait " +
                                std::to_string(static_cast<long long>(*outcome.retry_after)) + " s");
  }
  if (!decision.retry || rules.winding_down) return judged;
  // A time-out held a connection for the whole of it: its retry costs more.
  const bool after_timeout = code == CURLE_OPERATION_TIMEDOUT;
  if (!budget.can_pay(after_timeout)) {
    judged.error += not_retried("the retries allowed for the whole run are spent");
    return judged;
  }
  judged.step = next_step::retry;
  judged.retry_after_timeout = after_timeout;
  judged.wait = decision.wait;
  return judged;
}

}  // namespace orv::detail
