#pragma once

#include <optional>
#include <string>

#include "orv/client.h"

namespace orv::detail {

using orv::client_authentication;

struct client_credentials {
  std::string id;      // ORV_CLIENT_ID
  std::string secret;  // ORV_CLIENT_SECRET or ORV_CLIENT_SECRET_FILE's first line; never printed
  client_authentication authentication = client_authentication::basic;
};

// Where tokens are kept between runs: nowhere (ORV_TOKEN_CACHE=off, or no
// home to put the default in), or a directory.
struct token_cache_setting {
  bool enabled = false;
  std::string directory;
};

// The environment variables these settings come from, as read; an unset
// variable is the empty text.
struct credential_variables {
  std::string client_id;           // ORV_CLIENT_ID
  std::string client_secret;       // ORV_CLIENT_SECRET
  std::string client_secret_file;  // ORV_CLIENT_SECRET_FILE
  std::string client_auth;         // ORV_CLIENT_AUTH
  std::string token_cache;         // ORV_TOKEN_CACHE
  std::string xdg_cache_home;      // XDG_CACHE_HOME
  std::string home;                // HOME
};

// Whether any of ORV_CLIENT_ID, ORV_CLIENT_SECRET and ORV_CLIENT_SECRET_FILE
// is set: the user means to obtain tokens.
bool names_client_credentials(const credential_variables& variables);

// The client credentials the variables give. When one of the pair is missing,
// both secret forms are set, the secret file cannot be read or ORV_CLIENT_AUTH
// is neither "basic" nor "body", returns nothing and sets `problem` to one
// message naming what is at fault; it never holds the secret.
std::optional<client_credentials> read_client_credentials(const credential_variables& variables,
                                                          std::string& problem);

// The cache setting: ORV_TOKEN_CACHE "off", an absolute directory, or unset
// for $XDG_CACHE_HOME/orv (when that is absolute, as the XDG base directory
// rules ask), else $HOME/.cache/orv, else off. A relative ORV_TOKEN_CACHE is
// refused with `problem` set.
std::optional<token_cache_setting> read_token_cache_setting(const credential_variables& variables,
                                                            std::string& problem);

// The message for a run that has neither an access token nor client
// credentials.
extern const char* const no_credentials_message;

}  // namespace orv::detail
