#pragma once

#include <optional>
#include <string>

#include "token/cached_token.h"
#include "token/client_credentials.h"
#include "config/settings.h"

// The one place the library reads its environment: every getenv is here,
// and what is read is handed on as values to the checks that know nothing of
// where their input came from (settings.h, client_credentials.h,
// client_options::problem). orv::client_options::from_environment is
// defined here too.
namespace orv::detail {

// The value of the environment variable `name`, or the empty text.
std::string environment_value(const char* name);

// ORV_CLIENT_ID, ORV_CLIENT_SECRET, ORV_CLIENT_SECRET_FILE, ORV_CLIENT_AUTH,
// ORV_TOKEN_CACHE, XDG_CACHE_HOME and HOME as they are set.
credential_variables credential_variables_from_environment();

// Whether tokens are to be obtained from client credentials: no
// ORV_ACCESS_TOKEN is given (a token given is used as it is) and one of the
// client credential variables is set.
bool obtains_tokens_from_environment();

// Reads ORV_ACCESS_TOKEN, ORV_HOST and ORV_CA_BUNDLE. On a missing, empty or
// malformed setting returns nothing and sets `problem` to a message that
// names the variable (and never holds the token): check_settings.
std::optional<client_settings> load_settings(std::string& problem);

// The settings of a tool that obtains its token from client credentials:
// ORV_HOST, ORV_CLIENT_ID, ORV_CLIENT_SECRET or ORV_CLIENT_SECRET_FILE,
// ORV_CLIENT_AUTH, ORV_TOKEN_CACHE and ORV_CA_BUNDLE, checked as the README
// says. The transfer's time limits are left at none: the caller sets its
// own. On a missing or malformed setting returns nothing and sets `problem`
// to one message naming the variable (never holding a secret).
std::optional<token_settings> load_token_settings(std::string& problem);

}  // namespace orv::detail
