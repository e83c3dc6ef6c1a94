#include "settings.h"

#include <cstdlib>

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool is_valid_host(const std::string& host) {
  if (host.empty()) return false;
  for (const unsigned char c : host) {
    // A "/", "?" or "#" would end the authority early and an "@" would turn the
    // host into user information, sending the request, token and all,
    // somewhere else.
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@') return false;
  }
  return true;
}

std::optional<client_settings> load_settings(std::string& problem) {
  client_settings settings{environment_value("ORV_ACCESS_TOKEN"), environment_value("ORV_HOST")};
  if (settings.access_token.empty()) {
    problem = "ORV_ACCESS_TOKEN is not set: set it to the access token issued by the service";
    return std::nullopt;
  }
  if (settings.host.empty()) {
    problem = "ORV_HOST is not set: set it to the service's host name, such as api.example.com";
    return std::nullopt;
  }
  if (!is_valid_host(settings.host)) {
    problem = "ORV_HOST must be a host name with an optional port (such as api.example.com:443), "
              "without scheme, path, user or spaces";
    return std::nullopt;
  }
  return settings;
}
