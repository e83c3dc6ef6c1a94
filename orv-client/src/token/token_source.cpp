#include "token/token_source.h"

#include <cstdio>
#include <random>
#include <vector>

#include "support/curl_handles.h"
#include "token/cache_directory.h"
#include "token/cache_lock.h"
#include "token/token_cache_file.h"
#include "token/token_keeper.h"
#include "token/token_request.h"
#include "token/token_text.h"
#include "token/token_transfer.h"

namespace orv::detail {
namespace {

// "600 s", "0.5 s": a wait as the user gave it.
std::string seconds_text(std::chrono::milliseconds wait) {
  const long long ms = wait.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", ms % 1000);
    std::string digits = fraction;
    while (digits.back() == '0') digits.pop_back();
    text += digits;
  }
  return text + " s";
}

// A token given in the options, sent as it is.
class fixed_token final : public token_source {
 public:
  // Client credentials set beside a fixed token are never shown either.
  explicit fixed_token(const client_options& options)
      : token_(options.access_token), hidden_(token_redaction(options.access_token)) {
    if (!options.client_secret.empty()) {
      hidden_.hide(credentials_redaction({options.client_id, options.client_secret, options.client_auth}));
    }
  }

  bool renews() const override { return false; }
  const std::string* usable(token_clock::time_point) const override { return &token_; }
  std::optional<std::string> look_after(token_clock::time_point, bool) override { return std::nullopt; }
  std::optional<token_clock::time_point> next_wake() const override { return std::nullopt; }
  std::optional<std::string> transfer_ended(CURLcode, token_clock::time_point) override { return std::nullopt; }
  std::optional<std::string> outage() const override { return std::nullopt; }
  void rejected(const std::string&) override {}
  std::string redacted(std::string text, std::string_view, token_clock::time_point) const override {
    return hidden_.apply(text);
  }

 private:
  std::string token_;
  redaction hidden_;
};

// Tokens from client credentials: the keeper decides, one token request at
// a time runs on the engine's multi handle, and the cache shares tokens with
// other processes under cache_lock.h's policy: the worker only ever tries the
// lock, and while another process holds it, looks at the cache again each
// lock_retry_interval instead of asking.
class credentials_token final : public token_source {
 public:
  credentials_token(const client_options& options, CURLM* multi, token_clock::time_point now)
      : options_(options),
        multi_(multi),
        request_(token_request(options.host,
                               client_credentials{options.client_id, options.client_secret, options.client_auth})),
        transfer_options_{options.ca_bundle, options.connect_timeout, options.attempt_timeout} {
    read_cached_token(now);
  }

  ~credentials_token() override {
    if (running_) curl_multi_remove_handle(multi_, running_->handle());
  }

  bool renews() const override { return true; }

  const std::string* usable(token_clock::time_point now) const override { return keeper_.usable(now); }

  std::optional<std::string> look_after(token_clock::time_point now, bool photos_wait) override {
    if (!photos_wait) return std::nullopt;
    if (keeper_.should_request(now) && (!lock_retry_at_ || now >= *lock_retry_at_)) {
      // Another process may have renewed it meanwhile.
      read_cached_token(now);
      if (!keeper_.should_request(now)) {
        end_lock_wait();
      } else if (may_ask(now)) {
        start_request(now);
      }
    }
    return lost(now);
  }

  std::optional<token_clock::time_point> next_wake() const override {
    std::optional<token_clock::time_point> wake = keeper_.next_request_time();
    if (lock_retry_at_) wake = wake ? std::max(*wake, *lock_retry_at_) : *lock_retry_at_;
    if (const std::optional<token_clock::time_point> deadline = wait_deadline()) {
      wake = wake ? std::min(*wake, *deadline) : *deadline;
    }
    return wake;
  }

  std::optional<std::string> outage() const override {
    if (!keeper_.outage_since()) return std::nullopt;
    return keeper_.problem();
  }

  std::optional<std::string> transfer_ended(CURLcode code, token_clock::time_point now) override {
    token_answer fetched = running_->outcome(code);
    curl_multi_remove_handle(multi_, running_->handle());
    running_.reset();
    // Written (below) before the lock is let go: the answer is read before
    // the next process's second look at the cache could miss it.
    struct release_at_end {
      std::optional<cache_lock>& lock;
      ~release_at_end() {
        if (lock) lock->release();
      }
    } release{lock_};
    const double jitter = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
    if (fetched.grant && sent_at_ + fetched.grant->lifetime <= now) {
      fetched = {std::nullopt, "the token endpoint's answer came after the token it gave had expired"};
    }
    if (!fetched.grant) {
      std::optional<token_clock::duration> retry_after;
      if (fetched.retry_after) retry_after = *fetched.retry_after;
      keeper_.request_failed({std::move(fetched.problem), fetched.transient, retry_after}, now, jitter);
      return lost(now);
    }
    const token_grant& grant = *fetched.grant;
    keeper_.request_succeeded(grant.access_token, sent_at_, grant.lifetime);
    if (cache_) {
      std::vector<std::string> ignored;
      write_cache_file(*cache_, cache_name_,
                       {grant.access_token, sent_at_wall_ + grant.lifetime, grant.lifetime, grant.lifetime_assumed},
                       ignored);
    }
    return std::nullopt;
  }

  void rejected(const std::string& token) override { keeper_.rejected(token); }

  std::string redacted(std::string text, std::string_view token_sent, token_clock::time_point now) const override {
    redaction hidden = request_.secrets;
    if (const std::string* token = keeper_.usable(now)) hidden.hide(token_redaction(*token));
    hidden.hide(token_redaction(token_sent));
    return hidden.apply(text);
  }

 private:
  // When photos stop waiting for the endpoint to come back.
  std::optional<token_clock::time_point> wait_deadline() const {
    if (!keeper_.outage_since() || !options_.token_wait) return std::nullopt;
    return *keeper_.outage_since() + *options_.token_wait;
  }

  std::optional<std::string> lost(token_clock::time_point now) const {
    if (keeper_.usable(now) != nullptr) return std::nullopt;
    if (keeper_.refused(now)) return keeper_.problem();
    if (const std::optional<token_clock::time_point> deadline = wait_deadline(); deadline && now >= *deadline) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(*options_.token_wait);
      return keeper_.problem() + " (the token endpoint has failed for " + seconds_text(waited) +
             ", the longest wait given)";
    }
    return std::nullopt;
  }

  // Whether the token request may start at `now` under the cache's lock
  // (cache_lock.h): the lock taken and the cache still without a token; or
  // no lock to be had. While another process holds it, false until the
  // wait's deadline, a request's own time-out, after which the request
  // starts unlocked, as it would without a cache.
  bool may_ask(token_clock::time_point now) {
    if (!cache_) return true;
    if (!lock_) {
      std::vector<std::string> ignored;  // the tools report the cache's state before they start a client
      lock_.emplace(*cache_, cache_name_, ignored);
    }
    switch (lock_->try_take()) {
      case cache_lock::state::held:
        end_lock_wait();
        read_cached_token(now);
        if (!keeper_.should_request(now)) {
          lock_->release();
          return false;
        }
        return true;
      case cache_lock::state::unusable:
        end_lock_wait();
        return true;
      case cache_lock::state::busy:
        break;
    }
    if (!lock_wait_until_) lock_wait_until_ = now + longest_lock_wait();
    if (now >= *lock_wait_until_) {
      end_lock_wait();
      return true;
    }
    lock_retry_at_ = now + lock_retry_interval;
    return false;
  }

  token_clock::duration longest_lock_wait() const {
    return options_.attempt_timeout.count() > 0 ? token_clock::duration(options_.attempt_timeout)
                                                : token_clock::duration(std::chrono::seconds(60));
  }

  void end_lock_wait() {
    lock_wait_until_.reset();
    lock_retry_at_.reset();
  }

  void start_request(token_clock::time_point now) {
    keeper_.request_started();
    running_ = std::make_unique<token_transfer>();
    // The lifetime counts from before the request goes out, so that a slow
    // answer shortens the token's life rather than stretching it.
    sent_at_ = now;
    sent_at_wall_ = std::chrono::system_clock::now();
    if (!running_->set_up(request_, transfer_options_, &tag_) ||
        curl_multi_add_handle(multi_, running_->handle()) != CURLM_OK) {
      running_.reset();
      if (lock_) lock_->release();
      keeper_.request_failed(
          {"cannot prepare the token request: libcurl refused an option or ran out of memory", false, std::nullopt},
          now, 0.0);
    }
  }

  // A token another process (or an earlier client) left in the cache, while
  // it has more than its renewal margin left by the wall clock; its expiry
  // is then carried over to the steady clock.
  void read_cached_token(token_clock::time_point now) {
    if (options_.token_cache.empty()) return;
    std::vector<std::string> ignored;  // the tools report the cache's state before they start a client
    if (!cache_) {
      std::optional<cache_directory> opened = cache_directory::open(options_.token_cache, ignored);
      if (!opened) return;
      cache_.emplace(std::move(*opened));
      cache_name_ = cache_file_name(options_.host, options_.client_id);
    }
    const std::optional<cache_entry> entry = read_cache_file(*cache_, cache_name_, ignored);
    const auto wall_now = std::chrono::system_clock::now();
    if (!entry || !is_trusted(*entry, wall_now)) return;
    const auto left = std::chrono::duration_cast<token_clock::duration>(entry->expires_at - wall_now);
    keeper_.offer(entry->token, now + left, entry->lifetime);
  }

  const client_options& options_;
  CURLM* multi_;
  http_request request_;
  transfer_options transfer_options_;
  token_keeper keeper_;
  std::unique_ptr<token_transfer> running_;
  transfer_tag tag_{transfer_tag::kind::token_request, 0};
  token_clock::time_point sent_at_;
  std::chrono::system_clock::time_point sent_at_wall_;
  std::optional<cache_directory> cache_;
  std::string cache_name_;
  std::optional<cache_lock> lock_;
  // While another process holds the lock: until when the worker waits, and
  // when it looks at the cache again.
  std::optional<token_clock::time_point> lock_wait_until_;
  std::optional<token_clock::time_point> lock_retry_at_;
  std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace

std::unique_ptr<token_source> make_token_source(const client_options& options, CURLM* multi,
                                                token_clock::time_point now) {
  if (!options.access_token.empty()) return std::make_unique<fixed_token>(options);
  return std::make_unique<credentials_token>(options, multi, now);
}

}  // namespace orv::detail
