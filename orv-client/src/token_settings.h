#pragma once

#include <optional>
#include <string>

#include "cached_token.h"

namespace orv::detail {

// The settings of a tool that obtains its token from client credentials:
// ORV_HOST, ORV_CLIENT_ID, ORV_CLIENT_SECRET or ORV_CLIENT_SECRET_FILE,
// ORV_CLIENT_AUTH, ORV_TOKEN_CACHE and ORV_CA_BUNDLE, checked as the README
// says; the transfer's time limits are left at none for the caller to set.
// On a missing or malformed setting returns nothing and sets `problem` to one
// message naming the variable (never holding a secret).
std::optional<token_settings> load_token_settings(std::string& problem);

}  // namespace orv::detail
