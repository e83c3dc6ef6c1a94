/*
 * Reads a tool's token settings from the environment and obtains a token with them. The checks run
 * in a fixed order, credentials, host, cache, then CA bundle, and the first failure ends the load
 * with its message in `problem`.
 */
#include "token/token_settings.h"

#include <chrono>
#include <cstdio>

#include "config/settings.h"

namespace orv::detail {

namespace {

using namespace std::chrono_literals;

// The batch client's defaults for its own requests: a token request that
// hangs would hold every process that waits on the cache's lock with it.
constexpr std::chrono::milliseconds token_connect_timeout = 10s;
// Limits the whole transfer, connecting included: a connection that takes 8 s leaves 52 s for the
// request and its answer.
constexpr std::chrono::milliseconds token_timeout = 60s;

}  // namespace

std::optional<token_settings> load_token_settings(std::string& problem) {
  const credential_variables variables = credential_variables_from_environment();
  std::optional<client_credentials> credentials = read_client_credentials(variables, problem);
  if (!credentials) return std::nullopt;
  const std::string host = environment_value("ORV_HOST");
  // The assignment also empties `problem` when the host passes, so text the caller left there does
  // not survive.
  if (problem = host_setting_problem(host); !problem.empty()) return std::nullopt;
  std::optional<token_cache_setting> cache = read_token_cache_setting(variables, problem);
  if (!cache) return std::nullopt;
  transfer_options transfer;
  transfer.ca_bundle = environment_value("ORV_CA_BUNDLE");
  if (problem = ca_bundle_setting_problem(transfer.ca_bundle); !problem.empty()) return std::nullopt;
  transfer.connect_timeout = token_connect_timeout;
  transfer.timeout = token_timeout;
  return token_settings{host, std::move(*credentials), std::move(*cache), std::move(transfer)};
}

obtained_token obtain_token_for_tool(const char* program, const token_settings& settings, bool force_new) {
  obtained_token obtained = obtain_token(settings, easy_fetcher(settings), force_new);
  for (const std::string& warning : obtained.warnings) std::fprintf(stderr, "%s: warning: %s\n", program, warning.c_str());
  return obtained;
}

}  // namespace orv::detail
