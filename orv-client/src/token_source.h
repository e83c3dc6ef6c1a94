#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "renewal_policy.h"
#include "token_answer.h"

namespace orv::detail {

// What one attempt to obtain a token gave: a grant whose lifetime counts from
// the moment the attempt started, or a problem (one line, no secret).
struct token_fetch {
  std::optional<token_grant> grant;
  std::string problem;
};

// A token to send, or why there is none.
struct token_or_problem {
  std::string token;  // empty when there is none
  std::string problem;
};

// Hands out a token from client credentials to any number of threads and
// renews it before it expires (renewal_policy.h): one renewal at a time, the
// old token serving while it runs, and a failed renewal keeping a token that
// is still valid until the next try.
//
// The request itself is `fetch`, a function the owner supplies (a one-shot
// easy transfer, or one that hands the request to a multi handle's loop and
// waits); it is called without the lock held, from the thread that found the
// token due, and must not throw. `now` and `jitter` (0 to 1) are the clock
// and random source, injected so that tests run on a fake clock.
class token_source {
 public:
  using fetch_function = std::function<token_fetch()>;
  using clock_function = std::function<token_clock::time_point()>;
  using jitter_function = std::function<double()>;

  explicit token_source(fetch_function fetch, clock_function now = token_clock::now, jitter_function jitter = {});

  // A token that is valid now. When the token is due for renewal and no other
  // thread renews it, this thread does, and returns the new one (or, when that
  // fails, the old while it lasts). A thread that finds no valid token while
  // another renews waits for that renewal and shares its outcome.
  token_or_problem current_token();

  // The service refused `token` (an HTTP 401): it is dropped, so that the next
  // current_token fetches a new one. A token other than the one held (already
  // replaced) is left alone.
  void token_rejected(const std::string& token);

  // Whether current_token would start a renewal at `now`: there is no token,
  // or it is due and no renewal runs and no failed one holds it back.
  bool needs_renewal(token_clock::time_point now) const;

 private:
  struct held_token {
    std::string value;
    token_clock::time_point expires_at;
    token_clock::duration lifetime;
  };

  bool is_valid(token_clock::time_point now) const;
  bool renewal_due(token_clock::time_point now) const;
  token_or_problem renew(std::unique_lock<std::mutex>& lock);

  fetch_function fetch_;
  clock_function now_;
  jitter_function jitter_;

  mutable std::mutex mutex_;
  std::condition_variable renewed_;
  std::optional<held_token> held_;
  bool renewing_ = false;
  std::uint64_t renewals_ = 0;  // finished renewals, so that waiters know theirs ended
  std::string last_problem_;
  std::optional<token_clock::time_point> retry_not_before_;
};

}  // namespace orv::detail
