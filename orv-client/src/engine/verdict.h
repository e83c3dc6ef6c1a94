#pragma once

#include <string>
#include <string_view>

#include "engine/answer_error.h"
#include "engine/retry_budget.h"
#include "engine/retry_policy.h"
#include "orv/client.h"

namespace orv::detail {

// What an ended attempt came to, as the worker read it from the transfer.
struct attempt_report {
  attempt_outcome outcome;
  // The connection gate turned the attempt away before it opened a
  // connection (attempt::turned_away()).
  bool turned_away = false;
  // Why the photo could not be read while it was being sent; empty when it could.
  std::string body_problem;
  std::string curl_message;  // libcurl's words for a failed transfer
  std::string_view answer;   // the attempt's body, as received
};

// The photo's side of the verdict.
struct photo_history {
  int attempts = 0;                  // the one just ended included
  int attempts_outside_retries = 0;  // resends with a new token
};

// The client's side of the verdict.
struct verdict_rules {
  retry_rules retries;
  bool renews_tokens = false;  // tokens come from client credentials
  bool winding_down = false;
  // Which 2xx answers report an error in their body; none looked into when null.
  const answer_error_rules* answer_errors = nullptr;
};

enum class next_step {
  done,                   // the attempt's result is the photo's
  retry,                  // the attempt's result stands until a retry `wait` s later
  resend_with_new_token,  // sent again at once, outside the retries, once a new token is had
  hold_for_connection,    // it never started: it waits for the connection being opened
  keep_last_result,       // it never started, and no new attempt will: its last result is the photo's
};

struct verdict {
  next_step step = next_step::done;
  photo_status status = photo_status::ok;  // of the attempt, for done and retry
  std::string error;                       // of the attempt, for done and retry
  double wait = 0.0;                       // for retry
  bool succeeded = false;                  // a 2xx: it refills the retry budget
  bool retry_after_timeout = false;        // a retry that costs a time-out's price
  bool token_refused = false;              // a 401: the token the attempt was sent with is no good
};

// The one judgement on an ended attempt: whether the photo is done, retried
// when, sent again with a new token, or held, and every word of why. Pure:
// everything it weighs is given, `jitter` in [0, 1) included, and the
// budget is only asked whether it could pay (the caller spends on retry).
verdict judge_attempt(const attempt_report& report, const photo_history& photo, const verdict_rules& rules,
                      const retry_budget& budget, double jitter);

// The words of a photo that ends without a new attempt, for each way it can.
inline constexpr std::string_view winding_down_text = "not sent: the client was winding down";
inline constexpr std::string_view interrupted_unsent_text = "interrupted before it was sent";
inline constexpr std::string_view interrupted_running_text = "interrupted before the transfer finished";
// Appended to the last attempt's error of a photo that is not tried again.
std::string not_retried(std::string_view why);
// The error of a photo cancelled while it waited for a retry.
std::string interrupted_before_retry(std::string_view last_error);
// Why a photo ends for want of a token.
std::string no_token(std::string_view problem);

}  // namespace orv::detail
