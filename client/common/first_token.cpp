/*
 * Puts the tools' own time-outs and standard error messages around the token library. Settings
 * loaded here are meant to be handed on to the function that obtains a token, and its warnings go
 * out through the same printer as the notice about a cache without a place. No state is kept
 * between calls.
 */
#include "first_token.h"

#include <cstdio>

#include "config/environment.h"
#include "token/client_credentials.h"
#include "tool_defaults.h"

std::optional<orv::detail::token_settings> load_tool_token_settings(std::string& problem) {
  std::optional<orv::detail::token_settings> settings = orv::detail::load_token_settings(problem);
  if (settings) {
    // Replaces whatever time-outs the library loaded; an empty optional has no transfer settings
    // to write to.
    settings->transfer.connect_timeout = tool_defaults::connect_timeout;
    settings->transfer.timeout = tool_defaults::timeout;
  }
  return settings;
}

orv::detail::obtained_token obtain_token_for_tool(const char* program, const orv::detail::token_settings& settings,
                                                  bool force_new) {
  orv::detail::obtained_token obtained = orv::detail::obtain_token(settings, orv::detail::easy_fetcher(settings), force_new);
  // Printed whether or not a token was obtained, before the caller sees the result.
  print_warnings(program, obtained.warnings);
  return obtained;
}

void warn_when_token_cache_has_no_place(const char* program) {
  const orv::detail::credential_variables variables = orv::detail::credential_variables_from_environment();
  std::string problem;
  const std::optional<orv::detail::token_cache_setting> cache = orv::detail::read_token_cache_setting(variables, problem);
  // Settings that cannot be read return quietly here, with `problem` dropped. A disabled cache is
  // reported unless the variable is exactly "off".
  if (!cache || cache->enabled || variables.token_cache == "off") return;
  print_warnings(program, {"no token cache: neither ORV_TOKEN_CACHE nor an absolute XDG_CACHE_HOME or HOME is set, "
                           "so each run asks for a new token; set ORV_TOKEN_CACHE to a directory of this user's "
                           "(or to off to silence this)"});
}

void print_warnings(const char* program, const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) std::fprintf(stderr, "%s: warning: %s\n", program, warning.c_str());
}
