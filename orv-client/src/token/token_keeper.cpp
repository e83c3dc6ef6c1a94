/*
 * Holds at most one token and works out, from times the caller passes in, whether it can be used
 * and when to request another. A started request blocks further ones until its success or failure
 * is reported. Success, or a better token offered from elsewhere, clears the back-off that
 * failures build up.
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
  if (retry_not_before_ && now < *retry_not_before_) return false;
  if (usable(now) == nullptr) return true;
  // A usable token implies that held_ is set, so it can be read here.
  return needs_renewal(held_->expires_at, held_->lifetime, now);
}

std::optional<token_clock::time_point> token_keeper::next_request_time() const {
  if (requesting_) return std::nullopt;
  std::optional<token_clock::time_point> due;
  if (held_) due = held_->expires_at - renewal_margin(held_->lifetime);
  if (retry_not_before_) due = due ? std::max(*due, *retry_not_before_) : *retry_not_before_;
  return due;
}

void token_keeper::request_succeeded(std::string token, token_clock::time_point sent_at,
                                     token_clock::duration lifetime) {
  requesting_ = false;
  // Counted from the sending, so a slow answer cannot stretch the token's life.
  held_ = held_token{std::move(token), sent_at + lifetime, lifetime};
  end_outage();
  problem_.clear();
}

void token_keeper::end_outage() {
  retry_not_before_.reset();
  failures_ = 0;
  window_end_ = {};
  outage_since_.reset();
  refused_request_ = false;
}

void token_keeper::request_failed(failure failed, token_clock::time_point now, double jitter) {
  requesting_ = false;
  problem_ = std::move(failed.problem);
  refused_request_ = !failed.transient;
  const double spread = std::clamp(jitter, 0.0, 1.0);
  const token_clock::duration asked =
      std::min<token_clock::duration>(failed.retry_after.value_or(token_clock::duration::zero()),
                                      longest_token_retry_after);
  // Renewals that fail open the windows too, so that the back-off has
  // grown by the time the token runs out.
  ++failures_;
  const token_clock::duration window = outage_window(failures_);
  // With the last window ending at 100 s, now at 90 s and 30 s asked for, the new window begins at
  // 120 s.
  const token_clock::time_point begins = std::max({window_end_, now, now + asked});
  retry_not_before_ = begins + std::chrono::duration_cast<token_clock::duration>(outage_backoff.wait(failures_, spread));
  window_end_ = begins + window;
  if (usable(now) != nullptr) {
    // While the old token still serves, the wait is at least the renewal delay.
    retry_not_before_ = std::max(*retry_not_before_, now + renewal_retry_delay(held_->lifetime, spread));
    return;
  }
  held_.reset();
  // Only the first transient failure sets the start; later ones must not move it.
  if (failed.transient && !outage_since_) outage_since_ = now;
}

void token_keeper::offer(std::string token, token_clock::time_point expires_at, token_clock::duration lifetime) {
  // An equal expiry is turned down too, so reading the same cache entry again does not reset the
  // back-off.
  if (token == refused_ || (held_ && held_->expires_at >= expires_at)) return;
  held_ = held_token{std::move(token), expires_at, lifetime};
  end_outage();
}

void token_keeper::rejected(const std::string& token) {
  refused_ = token;
  if (held_ && held_->value == token) {
    held_.reset();
    // Lets a replacement be requested at once; failures_ and window_end_ stay, so another failure
    // continues the back-off.
    retry_not_before_.reset();
  }
}

}  // namespace orv::detail
