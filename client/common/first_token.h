#pragma once

#include <optional>
#include <string>
#include <vector>

#include "token/cached_token.h"

// The token settings of a tool from the environment (as the library reads
// them), with the tools' own time-outs (tool_defaults.h). On a problem
// nothing, with `problem` set.
std::optional<orv::detail::token_settings> load_tool_token_settings(std::string& problem);

// Obtains a token for `settings` (from the cache or the token endpoint), as
// every tool has its first one, writing each warning to standard error.
orv::detail::obtained_token obtain_token_for_tool(const char* program, const orv::detail::token_settings& settings,
                                                  bool force_new);

// A tool that obtains tokens without ORV_TOKEN_CACHE, an absolute
// XDG_CACHE_HOME or an absolute HOME (a service started with an empty
// environment) has no cache to keep them in, and would ask for a new token
// on every run: this says so once, on standard error, naming the setting
// that gives it one. Nothing when ORV_TOKEN_CACHE is off, as asked.
void warn_when_token_cache_has_no_place(const char* program);

// Each warning as "PROGRAM: warning: ..." on standard error.
void print_warnings(const char* program, const std::vector<std::string>& warnings);
