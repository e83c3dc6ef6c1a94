/*
 * Gathers a tool's token settings from environment variables, checking each group before the next
 * is read and giving up at the first that fails.
 */
#include "token_settings.h"

#include "settings.h"

namespace orv::detail {

std::optional<token_settings> load_token_settings(std::string& problem) {
  const credential_variables variables = credential_variables_from_environment();
  std::optional<client_credentials> credentials = read_client_credentials(variables, problem);
  if (!credentials) return std::nullopt;
  const std::string host = environment_value("ORV_HOST");
  if (problem = host_setting_problem(host); !problem.empty()) return std::nullopt;
  // Uses the same `variables` as the credentials above, so both are judged on one reading of the
  // environment.
  std::optional<token_cache_setting> cache = read_token_cache_setting(variables, problem);
  if (!cache) return std::nullopt;
  transfer_options transfer;
  transfer.ca_bundle = environment_value("ORV_CA_BUNDLE");
  if (problem = ca_bundle_setting_problem(transfer.ca_bundle); !problem.empty()) return std::nullopt;
  return token_settings{host, std::move(*credentials), std::move(*cache), std::move(transfer)};
}

}  // namespace orv::detail
