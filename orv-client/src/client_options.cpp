/*
 * Judges whether client options can make a client, fills them from the environment and names photo
 * outcomes. from_environment copies three settings that load_settings has accepted and leaves the
 * rest at their defaults; problem() checks those three again, since a caller may also set members
 * by hand, and then the numbers. The first fault found is the one reported.
 */
#include <cmath>

#include "orv/client.h"
#include "settings.h"

namespace orv {

namespace {

constexpr int most_jobs = 256;
constexpr int most_retries = 100;
constexpr std::chrono::milliseconds longest_timeout = std::chrono::seconds(1'000'000);

// Both ends matter: 0 ms is refused rather than taken as no limit, and exactly 1,000,000 s passes.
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
  const std::optional<client_settings> settings = load_settings(problem);
  if (!settings) return std::nullopt;
  client_options options;
  options.host = settings->host;
  options.access_token = settings->access_token;
  options.ca_bundle = settings->ca_bundle;
  return options;
}

std::string client_options::problem() const {
  std::string problem;
  if (!check_settings({access_token, host, ca_bundle}, problem)) return problem;
  if (jobs < 1 || jobs > most_jobs) return "jobs must be from 1 to 256, not " + std::to_string(jobs);
  // NaN < 0 is false, so without isfinite a NaN would pass as a rate, as would infinity.
  if (!std::isfinite(rate) || rate < 0) return "rate must be a number of starts a second, 0 or more (0: no limit)";
  if (retries < 0 || retries > most_retries) return "retries must be from 0 to 100, not " + std::to_string(retries);
  if (!is_timeout(connect_timeout)) return "connect_timeout must be above 0 and at most 1,000,000 s";
  if (!is_timeout(attempt_timeout)) return "attempt_timeout must be above 0 and at most 1,000,000 s";
  return "";
}

}  // namespace orv
