/*
 * Turns the texts of environment variables, already read by the caller, into client credentials
 * and a cache setting. Empty text counts as unset throughout. Both readers return nothing and set
 * `problem` at the first fault they meet, so the order of their checks decides which message the
 * user sees.
 */
#include "token/client_credentials.h"

#include "support/secret_file.h"

namespace orv::detail {

const char* const no_credentials_message =
    "ORV_ACCESS_TOKEN is not set: set it to the access token issued by the service, or set ORV_CLIENT_ID and "
    "ORV_CLIENT_SECRET (or ORV_CLIENT_SECRET_FILE) to obtain one";

// One variable is enough, even half of a pair: read_client_credentials can then name the missing
// half.
bool names_client_credentials(const credential_variables& variables) {
  return !variables.client_id.empty() || !variables.client_secret.empty() || !variables.client_secret_file.empty();
}

std::optional<client_credentials> read_client_credentials(const credential_variables& variables,
                                                          std::string& problem) {
  const bool has_secret = !variables.client_secret.empty() || !variables.client_secret_file.empty();
  // Tested before the single missing parts, so that a user who set nothing reads about the access
  // token as well.
  if (variables.client_id.empty() && !has_secret) {
    problem = no_credentials_message;
    return std::nullopt;
  }
  if (variables.client_id.empty()) {
    problem = "ORV_CLIENT_ID is not set: a client secret is given, but not the client id it belongs to";
    return std::nullopt;
  }
  if (!has_secret) {
    problem = "ORV_CLIENT_SECRET is not set: ORV_CLIENT_ID is given, but neither ORV_CLIENT_SECRET nor "
              "ORV_CLIENT_SECRET_FILE";
    return std::nullopt;
  }
  // From here on the id and at least one form of the secret are known to be set.
  if (!variables.client_secret.empty() && !variables.client_secret_file.empty()) {
    problem = "ORV_CLIENT_SECRET and ORV_CLIENT_SECRET_FILE are both set: set only one";
    return std::nullopt;
  }
  client_credentials credentials;
  credentials.id = variables.client_id;
  // The comparison is exact, so "Body" is refused. Empty text and "basic" both leave the struct's
  // default.
  if (variables.client_auth == "body") {
    credentials.authentication = client_authentication::body;
  } else if (!variables.client_auth.empty() && variables.client_auth != "basic") {
    problem = "ORV_CLIENT_AUTH must be basic (the default) or body";
    return std::nullopt;
  }
  if (!variables.client_secret.empty()) {
    credentials.secret = variables.client_secret;
    return credentials;
  }
  std::string reason;
  // The file is read last: a fault in the other variables is reported without opening it.
  std::optional<std::string> secret = read_secret_file(variables.client_secret_file, reason);
  if (!secret) {
    problem = "ORV_CLIENT_SECRET_FILE: " + reason;
    return std::nullopt;
  }
  credentials.secret = std::move(*secret);
  return credentials;
}

std::optional<token_cache_setting> read_token_cache_setting(const credential_variables& variables,
                                                            std::string& problem) {
  // Must come before the test for a leading slash, which would refuse "off" as a relative path.
  if (variables.token_cache == "off") return token_cache_setting{};
  if (!variables.token_cache.empty()) {
    if (variables.token_cache.front() != '/') {
      problem = "ORV_TOKEN_CACHE must be off or an absolute directory";
      return std::nullopt;
    }
    // A directory the user names is taken as it is; "/orv" is added only to the defaults below.
    return token_cache_setting{true, variables.token_cache};
  }
  // A relative value is passed over, not refused: XDG_CACHE_HOME "cache" with HOME "/home/u" gives
  // "/home/u/.cache/orv".
  if (!variables.xdg_cache_home.empty() && variables.xdg_cache_home.front() == '/') {
    return token_cache_setting{true, variables.xdg_cache_home + "/orv"};
  }
  if (!variables.home.empty() && variables.home.front() == '/') {
    return token_cache_setting{true, variables.home + "/.cache/orv"};
  }
  // No usable home is no error: the cache is off and `problem` stays untouched.
  return token_cache_setting{};
}

}  // namespace orv::detail
