#pragma once

#include <optional>
#include <string>

// What the client needs from its environment to send a request.
struct client_settings {
  std::string access_token;  // ORV_ACCESS_TOKEN; a secret, never printed
  std::string host;          // ORV_HOST: a host name with an optional port
};

// Reads ORV_ACCESS_TOKEN and ORV_HOST from the environment. On a missing,
// empty or malformed setting returns nothing and sets `problem` to a message
// that names the variable (and never holds the token).
std::optional<client_settings> load_settings(std::string& problem);

// The value of the environment variable `name`, or the empty text.
std::string environment_value(const char* name);

// Whether `host` can stand between "https://" and the path of a URL without
// changing what the URL points at.
bool is_valid_host(const std::string& host);
