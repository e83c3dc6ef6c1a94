/*
 * Judges a filled-in client_options, wherever its values came from, and names photo outcomes.
 * problem() first follows one of two ways to authorize: a fixed token goes through check_settings,
 * an empty one leads to credentials_problem. Both ways check the host and the CA bundle, which may
 * mean reading a file; the numeric limits come after, and the first fault ends the search.
 */
#include <cmath>

#include "token/client_credentials.h"
#include "orv/client.h"
#include "config/settings.h"

namespace orv {

using detail::ca_bundle_setting_problem;
using detail::check_settings;
using detail::client_settings;
using detail::host_setting_problem;

namespace {

constexpr int most_jobs = 256;
// Retries come on top of the first attempt, so 100 allows up to 101 attempts.
constexpr int most_retries = 100;
constexpr std::chrono::milliseconds longest_timeout = std::chrono::seconds(1'000'000);

bool is_timeout(std::chrono::milliseconds duration) {
  return duration > std::chrono::milliseconds::zero() && duration <= longest_timeout;
}

}  // namespace

const char* status_name(photo_status status) {
  switch (status) {
    case photo_status::ok:
      return "ok";
    case photo_status::http_error:
      return "http_error";
    case photo_status::transfer_error:
      return "transfer_error";
    case photo_status::file_error:
      return "file_error";
    case photo_status::too_large:
      return "too_large";
    case photo_status::interrupted:
      return "interrupted";
    case photo_status::answer_error:
      return "answer_error";
  }
  return "unknown";
}

namespace {

// The order shapes the message: once the case of both being empty is gone, at most one of id and
// secret is missing, so the next two checks can name the missing half.
std::string credentials_problem(const client_options& options) {
  if (options.client_id.empty() && options.client_secret.empty()) return detail::no_credentials_message;
  if (options.client_id.empty()) return "client_id (ORV_CLIENT_ID) is empty: a client secret is given, but not the client id it belongs to";
  if (options.client_secret.empty()) return "client_secret (ORV_CLIENT_SECRET) is empty: a client id is given, but not its secret";
  // A cast can put a value outside its enumerators into an enum class, so the type alone does not
  // rule this out.
  if (options.client_auth != client_authentication::basic && options.client_auth != client_authentication::body) {
    return "client_auth (ORV_CLIENT_AUTH) must be basic or body";
  }
  if (const std::string reason = host_setting_problem(options.host); !reason.empty()) return reason;
  if (!options.token_cache.empty() && options.token_cache.front() != '/') {
    return "token_cache (ORV_TOKEN_CACHE) must be an absolute directory, or empty for none";
  }
  return ca_bundle_setting_problem(options.ca_bundle);
}

}  // namespace

std::string client_options::problem() const {
  std::string problem;
  // With a token given, the credentials and token_cache are not looked at, so a half-filled pair
  // is no fault then.
  if (access_token.empty()) {
    problem = credentials_problem(*this);
    if (!problem.empty()) return problem;
  } else if (!check_settings({access_token, host, ca_bundle}, problem)) {
    return problem;
  }
  if (jobs < 1 || jobs > most_jobs) return "jobs must be from 1 to 256, not " + std::to_string(jobs);
  if (!std::isfinite(rate) || rate < 0) return "rate must be a number of starts a second, 0 or more (0: no limit)";
  if (retries < 0 || retries > most_retries) return "retries must be from 0 to 100, not " + std::to_string(retries);
  if (!is_timeout(connect_timeout)) return "connect_timeout must be above 0 and at most 1,000,000 s";
  if (!is_timeout(attempt_timeout)) return "attempt_timeout must be above 0 and at most 1,000,000 s";
  return "";
}

}  // namespace orv
