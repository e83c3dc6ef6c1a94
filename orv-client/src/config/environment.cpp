/*
 * Reads the configuration variables and turns them into checked settings, or into nothing and one
 * message. load_settings serves a fixed token and load_token_settings client credentials;
 * from_environment lets obtains_tokens_from_environment choose between them and flattens either
 * result into client_options. Nothing is cached, so each call reads the environment anew, and no
 * other thread may change it meanwhile, as getenv is not synchronized with setenv.
 */
#include "config/environment.h"

#include <cstdlib>

#include "orv/client.h"

namespace orv::detail {

// A variable that is unset and one set to nothing look the same to callers. The text is copied,
// because a later setenv may invalidate getenv's pointer.
std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

credential_variables credential_variables_from_environment() {
  // Values meet members by position and all have the same type, so a swapped pair would still
  // compile.
  return {environment_value("ORV_CLIENT_ID"),   environment_value("ORV_CLIENT_SECRET"),
          environment_value("ORV_CLIENT_SECRET_FILE"), environment_value("ORV_CLIENT_AUTH"),
          environment_value("ORV_TOKEN_CACHE"), environment_value("XDG_CACHE_HOME"),
          environment_value("HOME")};
}

bool obtains_tokens_from_environment() {
  return environment_value("ORV_ACCESS_TOKEN").empty() &&
         names_client_credentials(credential_variables_from_environment());
}

std::optional<client_settings> load_settings(std::string& problem) {
  client_settings settings{environment_value("ORV_ACCESS_TOKEN"), environment_value("ORV_HOST"),
                           environment_value("ORV_CA_BUNDLE")};
  if (!check_settings(settings, problem)) return std::nullopt;
  return settings;
}

std::optional<token_settings> load_token_settings(std::string& problem) {
  // Read once, so that the credentials and the cache setting are judged on the same values.
  const credential_variables variables = credential_variables_from_environment();
  std::optional<client_credentials> credentials = read_client_credentials(variables, problem);
  if (!credentials) return std::nullopt;
  const std::string host = environment_value("ORV_HOST");
  // The assignment also clears an older message when the host is good.
  if (problem = host_setting_problem(host); !problem.empty()) return std::nullopt;
  std::optional<token_cache_setting> cache = read_token_cache_setting(variables, problem);
  if (!cache) return std::nullopt;
  transfer_options transfer;
  transfer.ca_bundle = environment_value("ORV_CA_BUNDLE");
  if (problem = ca_bundle_setting_problem(transfer.ca_bundle); !problem.empty()) return std::nullopt;
  return token_settings{host, std::move(*credentials), std::move(*cache), std::move(transfer)};
}

}  // namespace orv::detail

namespace orv {

std::optional<client_options> client_options::from_environment(std::string& problem) {
  client_options options;
  // As the tools decide: a token given is used as it is; only without one
  // do client credentials come into play.
  if (detail::obtains_tokens_from_environment()) {
    const std::optional<detail::token_settings> settings = detail::load_token_settings(problem);
    if (!settings) return std::nullopt;
    options.host = settings->host;
    options.client_id = settings->credentials.id;
    options.client_secret = settings->credentials.secret;
    options.client_auth = settings->credentials.authentication;
    options.ca_bundle = settings->transfer.ca_bundle;
    if (settings->cache.enabled) options.token_cache = settings->cache.directory;
    return options;
  }
  // Reached with a token set, or with neither token nor credentials; in the second case
  // load_settings fails on the empty token, whatever the host holds.
  const std::optional<detail::client_settings> settings = detail::load_settings(problem);
  if (!settings) {
    // Neither a token nor client credentials: the message names both ways.
    if (detail::environment_value("ORV_ACCESS_TOKEN").empty()) problem = detail::no_credentials_message;
    return std::nullopt;
  }
  options.host = settings->host;
  options.access_token = settings->access_token;
  options.ca_bundle = settings->ca_bundle;
  return options;
}

}  // namespace orv
