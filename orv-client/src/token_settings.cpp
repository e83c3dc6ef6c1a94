#include "token_settings.h"

#include <chrono>
#include <cstdio>

#include "settings.h"

namespace {

using namespace std::chrono_literals;

// The batch client's defaults for its own requests: a token request that
// hangs would hold every process that waits on the cache's lock with it.
constexpr std::chrono::milliseconds token_connect_timeout = 10s;
constexpr std::chrono::milliseconds token_timeout = 60s;

}  // namespace

std::optional<orv::detail::token_settings> load_token_settings(std::string& problem) {
  const orv::detail::credential_variables variables = orv::detail::credential_variables_from_environment();
  std::optional<orv::detail::client_credentials> credentials = orv::detail::read_client_credentials(variables, problem);
  if (!credentials) return std::nullopt;
  const std::string host = environment_value("ORV_HOST");
  if (problem = host_setting_problem(host); !problem.empty()) return std::nullopt;
  std::optional<orv::detail::token_cache_setting> cache = orv::detail::read_token_cache_setting(variables, problem);
  if (!cache) return std::nullopt;
  orv::detail::transfer_options transfer;
  transfer.ca_bundle = environment_value("ORV_CA_BUNDLE");
  if (problem = ca_bundle_setting_problem(transfer.ca_bundle); !problem.empty()) return std::nullopt;
  transfer.connect_timeout = token_connect_timeout;
  transfer.timeout = token_timeout;
  return orv::detail::token_settings{host, std::move(*credentials), std::move(*cache), std::move(transfer)};
}

orv::detail::obtained_token obtain_token_for_tool(const char* program, const orv::detail::token_settings& settings,
                                                  bool force_new) {
  orv::detail::obtained_token obtained =
      orv::detail::obtain_token(settings, orv::detail::easy_fetcher(settings), force_new);
  for (const std::string& warning : obtained.warnings) std::fprintf(stderr, "%s: warning: %s\n", program, warning.c_str());
  return obtained;
}
