#pragma once

#include <optional>
#include <string>

#include "token/renewal_policy.h"

namespace orv::detail {

// The token of a client that obtains its own from client credentials, as
// seen by the one thread that sends its requests: which token an attempt
// starting now is sent with, and when a token request should start. It
// sends nothing and reads no clock: the loop that owns it starts the token
// request when asked to and reports how it went, so tests run it on made-up
// times. The thresholds are renewal_policy's: renewed once less than
// min(5 min, half the lifetime) is left, the old token serving meanwhile; a
// failed renewal tried again no sooner than min(30 s, a tenth of the
// lifetime) later, with jitter. Every failed request, a renewal's too, is
// also tried again no sooner than within the next of renewal_policy's
// doubling windows, nor before a Retry-After; once no valid token is left,
// the photos wait while the failures may pass (the endpoint down, slow,
// 5xx, 429), and a request the endpoint refused leaves them nothing to wait
// for.
class token_keeper {
 public:
  // The token an attempt starting at `now` is sent with: nothing when there
  // is none or it has expired.
  const std::string* usable(token_clock::time_point now) const;

  // Whether a token request should start at `now`: none runs, no failed
  // request's wait holds it back, and there is no valid token or it is due
  // for renewal.
  bool should_request(token_clock::time_point now) const;

  // When should_request turns true: the renewal of the token held is due,
  // or a failed request's wait ends, whichever is later; nothing while a
  // request runs, or when it is true already for want of any token.
  std::optional<token_clock::time_point> next_request_time() const;

  void request_started() { requesting_ = true; }
  bool requesting() const { return requesting_; }

  // The request sent at `sent_at` gave `token`, valid for `lifetime` from then.
  void request_succeeded(std::string token, token_clock::time_point sent_at, token_clock::duration lifetime);

  // How a token request failed: `problem` is one line without a secret;
  // `transient` when asking again later may succeed; `retry_after` when the
  // endpoint said how long to wait.
  struct failure {
    std::string problem;
    bool transient = false;
    std::optional<token_clock::duration> retry_after;
  };

  // The request failed as `failed` says, learned at `now`; `jitter` from 0
  // to 1 picks the wait before the next. A token still valid is kept.
  void request_failed(failure failed, token_clock::time_point now, double jitter);

  // A token found elsewhere (another process's, in the cache) that expires
  // at `expires_at`: taken when it outlives the one held and is not the one
  // the service last refused.
  void offer(std::string token, token_clock::time_point expires_at, token_clock::duration lifetime);

  // The service refused `token` (an HTTP 401): when it is the one held, it
  // is dropped, so that the next attempt waits for a new one.
  void rejected(const std::string& token);

  // Why the last request failed; empty after a success.
  const std::string& problem() const { return problem_; }

  // Whether the photos should end for want of a token at `now`: none is
  // valid and the last request was refused (not transiently).
  bool refused(token_clock::time_point now) const { return usable(now) == nullptr && refused_request_; }

  // Since when requests have failed transiently while no valid token was
  // held (the photos waiting meanwhile); nothing once a token is had.
  std::optional<token_clock::time_point> outage_since() const { return outage_since_; }

 private:
  struct held_token {
    std::string value;
    token_clock::time_point expires_at;
    token_clock::duration lifetime;
  };

  void end_outage();

  std::optional<held_token> held_;
  bool requesting_ = false;
  std::optional<token_clock::time_point> retry_not_before_;
  // The doubling windows: failures in a row, and where the next window
  // begins.
  int failures_ = 0;
  token_clock::time_point window_end_{};
  std::optional<token_clock::time_point> outage_since_;
  bool refused_request_ = false;
  std::string problem_;
  std::string refused_;
};

}  // namespace orv::detail
