/*
 * Shares one access token among threads and renews it through fetch_ when a caller finds it due.
 * mutex_ guards the state, and renewing_ lets one thread fetch while the others use the old token
 * or, without a valid one, wait on renewed_ for that fetch's outcome.
 */
#include "token_source.h"

#include <random>

namespace orv::detail {
namespace {

// One generator per thread, because token_source objects with different mutexes may call this at
// the same time.
double default_jitter() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace

token_source::token_source(fetch_function fetch, clock_function now, jitter_function jitter)
    : fetch_(std::move(fetch)), now_(std::move(now)), jitter_(jitter ? std::move(jitter) : default_jitter) {}

bool token_source::is_valid(token_clock::time_point now) const { return held_ && now < held_->expires_at; }

// The caller must hold mutex_. A missing or expired token is due at once, whereas the retry delay
// after a failure only holds back renewal of a token that is still valid.
bool token_source::renewal_due(token_clock::time_point now) const {
  if (renewing_) return false;
  if (!is_valid(now)) return true;
  if (!detail::needs_renewal(held_->expires_at, held_->lifetime, now)) return false;
  return !retry_not_before_ || now >= *retry_not_before_;
}

bool token_source::needs_renewal(token_clock::time_point now) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return renewal_due(now);
}

token_or_problem token_source::current_token() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    // Checked again after every wait: another thread may have renewed.
    const token_clock::time_point now = now_();
    if (renewal_due(now)) return renew(lock);
    if (is_valid(now)) return {held_->value, ""};
    // No valid token, and another thread is fetching one: share its outcome.
    const std::uint64_t awaited = renewals_;
    // The counter tells a finished renewal from a spurious wake-up, and a failed one counts too,
    // so waiters return its problem instead of each sending a request.
    renewed_.wait(lock, [&] { return renewals_ != awaited; });
    if (is_valid(now_())) return {held_->value, ""};
    return {"", last_problem_};
  }
}

token_or_problem token_source::renew(std::unique_lock<std::mutex>& lock) {
  renewing_ = true;
  // Taken before the fetch so that expiry errs early: a 3600 s token whose answer takes 5 s has
  // 3595 s left.
  const token_clock::time_point sent_at = now_();
  // Never across the request: other threads keep the old token meanwhile.
  lock.unlock();
  token_fetch fetched = fetch_();
  lock.lock();
  renewing_ = false;
  ++renewals_;
  if (fetched.grant) {
    const token_clock::duration lifetime = fetched.grant->lifetime;
    held_ = held_token{std::move(fetched.grant->access_token), sent_at + lifetime, lifetime};
    retry_not_before_.reset();
    last_problem_.clear();
  } else {
    last_problem_ = fetched.problem;
    const token_clock::time_point now = now_();
    if (is_valid(now)) {
      retry_not_before_ = now + renewal_retry_delay(held_->lifetime, jitter_());
    } else {
      held_.reset();
      retry_not_before_.reset();
    }
  }
  // A grant can arrive already expired, such as a 30 s token after 40 s, with last_problem_ just
  // cleared.
  if (!is_valid(now_()) && last_problem_.empty()) {
    last_problem_ = "the token endpoint's answer came after the token it gave had expired";
  }
  renewed_.notify_all();
  if (is_valid(now_())) return {held_->value, ""};
  return {"", last_problem_};
}

void token_source::token_rejected(const std::string& token) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Compared by value, so a late refusal of an older token does not discard its replacement.
  if (held_ && held_->value == token) {
    held_.reset();
    retry_not_before_.reset();
  }
}

}  // namespace orv::detail
