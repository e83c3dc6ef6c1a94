#include <cmath>

#include "token/client_credentials.h"
#include "orv/client.h"
#include "config/settings.h"
#include "token/token_settings.h"

namespace orv {

using detail::ca_bundle_setting_problem;
using detail::check_settings;
using detail::client_settings;
using detail::environment_value;
using detail::host_setting_problem;
using detail::load_settings;
using detail::load_token_settings;

namespace {

constexpr int most_jobs = 256;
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
  }
  return "unknown";
}

std::optional<client_options> client_options::from_environment(std::string& problem) {
  client_options options;
  // As the tools decide: a token given is used as it is; only without one
  // do client credentials come into play.
  if (environment_value("ORV_ACCESS_TOKEN").empty() &&
      detail::names_client_credentials(detail::credential_variables_from_environment())) {
    const std::optional<detail::token_settings> settings = load_token_settings(problem);
    if (!settings) return std::nullopt;
    options.host = settings->host;
    options.client_id = settings->credentials.id;
    options.client_secret = settings->credentials.secret;
    options.client_auth = settings->credentials.authentication;
    options.ca_bundle = settings->transfer.ca_bundle;
    if (settings->cache.enabled) options.token_cache = settings->cache.directory;
    return options;
  }
  const std::optional<client_settings> settings = load_settings(problem);
  if (!settings) {
    // Neither a token nor client credentials: the message names both ways.
    if (environment_value("ORV_ACCESS_TOKEN").empty()) problem = detail::no_credentials_message;
    return std::nullopt;
  }
  options.host = settings->host;
  options.access_token = settings->access_token;
  options.ca_bundle = settings->ca_bundle;
  return options;
}

namespace {

std::string credentials_problem(const client_options& options) {
  if (options.client_id.empty() && options.client_secret.empty()) return detail::no_credentials_message;
  if (options.client_id.empty()) return "client_id (ORV_CLIENT_ID) is empty: a client secret is given, but not the client id it belongs to";
  if (options.client_secret.empty()) return "client_secret (ORV_CLIENT_SECRET) is empty: a client id is given, but not its secret";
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
