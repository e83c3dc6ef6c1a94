/*
 * Tracks the held token, a running request and the wait after a failed renewal, all on times
 * passed in. The owner calls request_started once should_request says yes, then reports success or
 * failure, which clears the running mark.
 */
#include "token/token_keeper.h"

#include <algorithm>

namespace orv::detail {

const std::string* token_keeper::usable(token_clock::time_point now) const {
  if (held_ && now < held_->expires_at) return &held_->value;
  return nullptr;
}

bool token_keeper::should_request(token_clock::time_point now) const {
  if (requesting_) return false;
  if (usable(now) == nullptr) return true;
  // held_ is set here, since usable returned a token.
  if (!needs_renewal(held_->expires_at, held_->lifetime, now)) return false;
  return !retry_not_before_ || now >= *retry_not_before_;
}

std::optional<token_clock::time_point> token_keeper::next_request_time() const {
  if (requesting_ || !held_) return std::nullopt;
  const token_clock::time_point due = held_->expires_at - renewal_margin(held_->lifetime);
  return retry_not_before_ ? std::max(due, *retry_not_before_) : due;
}

void token_keeper::request_succeeded(std::string token, token_clock::time_point sent_at,
                                     token_clock::duration lifetime) {
  requesting_ = false;
  held_ = held_token{std::move(token), sent_at + lifetime, lifetime};
  retry_not_before_.reset();
  problem_.clear();
}

void token_keeper::request_failed(std::string problem, token_clock::time_point now, double jitter) {
  requesting_ = false;
  problem_ = std::move(problem);
  // The wait applies only while the old token still serves; without one, the next request may
  // start at once.
  if (usable(now) != nullptr) {
    retry_not_before_ = now + renewal_retry_delay(held_->lifetime, jitter);
  } else {
    held_.reset();
    retry_not_before_.reset();
  }
}

void token_keeper::offer(std::string token, token_clock::time_point expires_at, token_clock::duration lifetime) {
  // At equal expiry the held token stays.
  if (token == refused_ || (held_ && held_->expires_at >= expires_at)) return;
  held_ = held_token{std::move(token), expires_at, lifetime};
  retry_not_before_.reset();
}

void token_keeper::rejected(const std::string& token) {
  // Remembered even when another token is held, so that offer cannot bring this one back from the
  // cache.
  refused_ = token;
  if (held_ && held_->value == token) {
    held_.reset();
    retry_not_before_.reset();
  }
}

}  // namespace orv::detail
