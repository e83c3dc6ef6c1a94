#pragma once

#include <optional>
#include <string>

#include "token/cached_token.h"

namespace orv::detail {

// The settings of a tool that obtains its token from client credentials:
// ORV_HOST, ORV_CLIENT_ID, ORV_CLIENT_SECRET or ORV_CLIENT_SECRET_FILE,
// ORV_CLIENT_AUTH and ORV_TOKEN_CACHE, checked as the README says. On a
// missing or malformed setting returns nothing and sets `problem` to one
// message naming the variable (never holding a secret).
std::optional<token_settings> load_token_settings(std::string& problem);

// Obtains a token for `settings` (from the cache or the token endpoint),
// writing each warning to standard error as "PROGRAM: warning: ...".
obtained_token obtain_token_for_tool(const char* program, const token_settings& settings, bool force_new);

}  // namespace orv::detail
