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
// lifetime) later, with jitter.
class token_keeper {
 public:
  // The token an attempt starting at `now` is sent with: nothing when there
  // is none or it has expired.
  const std::string* usable(token_clock::time_point now) const;

  // Whether a token request should start at `now`: none runs, and there is
  // no valid token (whatever failed before: a photo waits for it), or the
  // token is due for renewal and no failed renewal holds the next one back.
  bool should_request(token_clock::time_point now) const;

  // When should_request turns true for the token held: its renewal is due,
  // or a failed renewal's wait ends, whichever is later; nothing while a
  // request runs or no token is held.
  std::optional<token_clock::time_point> next_request_time() const;

  void request_started() { requesting_ = true; }
  bool requesting() const { return requesting_; }

  // The request sent at `sent_at` gave `token`, valid for `lifetime` from then.
  void request_succeeded(std::string token, token_clock::time_point sent_at, token_clock::duration lifetime);

  // The request failed with `problem` (one line, no secret), learned at
  // `now`; `jitter` from 0 to 1 stretches the wait before the next. A token
  // still valid is kept.
  void request_failed(std::string problem, token_clock::time_point now, double jitter);

  // A token found elsewhere (another process's, in the cache) that expires
  // at `expires_at`: taken when it outlives the one held and is not the one
  // the service last refused.
  void offer(std::string token, token_clock::time_point expires_at, token_clock::duration lifetime);

  // The service refused `token` (an HTTP 401): when it is the one held, it
  // is dropped, so that the next attempt waits for a new one.
  void rejected(const std::string& token);

  // Why the last request failed; empty after a success.
  const std::string& problem() const { return problem_; }

 private:
  struct held_token {
    std::string value;
    token_clock::time_point expires_at;
    token_clock::duration lifetime;
  };

  std::optional<held_token> held_;
  bool requesting_ = false;
  std::optional<token_clock::time_point> retry_not_before_;
  std::string problem_;
  std::string refused_;
};

}  // namespace orv::detail
