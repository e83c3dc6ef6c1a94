#include "token/token_source.h"

#include <random>
#include <vector>

#include "support/curl_handles.h"
#include "token/cache_directory.h"
#include "token/token_cache_file.h"
#include "token/token_keeper.h"
#include "token/token_request.h"
#include "token/token_text.h"
#include "token/token_transfer.h"

namespace orv::detail {
namespace {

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
// other processes. The engine's renewal takes no lock on the cache: it reads
// the cache again before each request, so that a token another process
// renewed meanwhile is taken instead.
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
    if (!photos_wait || !keeper_.should_request(now)) return std::nullopt;
    // Another process may have renewed it meanwhile.
    read_cached_token(now);
    if (!keeper_.should_request(now)) return std::nullopt;
    return start_request(now);
  }

  std::optional<token_clock::time_point> next_wake() const override { return keeper_.next_request_time(); }

  std::optional<std::string> transfer_ended(CURLcode code, token_clock::time_point now) override {
    token_answer fetched = running_->outcome(code);
    curl_multi_remove_handle(multi_, running_->handle());
    running_.reset();
    const double jitter = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
    if (fetched.grant && sent_at_ + fetched.grant->lifetime <= now) {
      fetched = {std::nullopt, "the token endpoint's answer came after the token it gave had expired"};
    }
    if (!fetched.grant) {
      keeper_.request_failed(std::move(fetched.problem), now, jitter);
      return lost(now);
    }
    const token_grant& grant = *fetched.grant;
    keeper_.request_succeeded(grant.access_token, sent_at_, grant.lifetime);
    if (cache_) {
      std::vector<std::string> ignored;
      write_cache_file(*cache_, cache_name_, {grant.access_token, sent_at_wall_ + grant.lifetime, grant.lifetime},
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
  std::optional<std::string> lost(token_clock::time_point now) const {
    if (keeper_.usable(now) != nullptr) return std::nullopt;
    return keeper_.problem();
  }

  std::optional<std::string> start_request(token_clock::time_point now) {
    keeper_.request_started();
    running_ = std::make_unique<token_transfer>();
    // The lifetime counts from before the request goes out, so that a slow
    // answer shortens the token's life rather than stretching it.
    sent_at_ = now;
    sent_at_wall_ = std::chrono::system_clock::now();
    if (!running_->set_up(request_, transfer_options_, &tag_) ||
        curl_multi_add_handle(multi_, running_->handle()) != CURLM_OK) {
      running_.reset();
      keeper_.request_failed("cannot prepare the token request: libcurl refused an option or ran out of memory",
                             now, 0.0);
      return lost(now);
    }
    return std::nullopt;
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
  std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace

std::unique_ptr<token_source> make_token_source(const client_options& options, CURLM* multi,
                                                token_clock::time_point now) {
  if (!options.access_token.empty()) return std::make_unique<fixed_token>(options);
  return std::make_unique<credentials_token>(options, multi, now);
}

}  // namespace orv::detail
