#include "config/settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "token/token_check.h"
#include "support/bounded_io.h"
#include "support/unique_fd.h"

namespace orv::detail {

namespace {

constexpr std::size_t longest_name = 253;
constexpr std::size_t longest_label = 63;
constexpr std::size_t longest_port = 5;
constexpr unsigned highest_port = 65535;

const char* const port_reason = "the port is not a number from 1 to 65535";

// Explicit ranges rather than <cctype>, whose classes follow the locale.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_label_byte(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_'; }

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

bool is_port(std::string_view text) {
  if (text.size() > longest_port || !all_digits(text)) return false;
  unsigned value = 0;
  for (const char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value >= 1 && value <= highest_port;
}

// A letter, then letters, digits, "+", "-" and ".".
bool is_scheme(std::string_view text) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return !text.empty() && letter(text.front()) && std::all_of(text.begin(), text.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

bool is_address(int family, std::string_view text) {
  // inet_pton would stop at a NUL and judge only what stands before it.
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string terminated(text);
  in6_addr address{};  // room for either family
  return ::inet_pton(family, terminated.c_str(), &address) == 1;
}

std::string name_problem(std::string_view name) {
  if (name.empty()) return "it has no host before the port";
  // libcurl passes the dot on to the resolver, and the system's host file
  // does not know "localhost." for "localhost".
  if (name.back() == '.') return "it ends with a dot; write the name without it";
  if (name.size() > longest_name) return "the name is longer than 253 bytes";
  std::string_view last_label;
  std::string_view rest = name;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty()) return "the name has an empty label (a leading dot or two dots in a row)";
    if (label.size() > longest_label) return "a label of the name is longer than 63 bytes";
    if (!std::all_of(label.begin(), label.end(), is_label_byte)) {
      return "it holds a byte other than letters, digits, \"-\", \"_\", \".\" and one \":\" before the port";
    }
    if (label.front() == '-' || label.back() == '-') return "a label of the name starts or ends with \"-\"";
    last_label = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // libcurl reads such a name as an IPv4 address in any of the old forms
  // ("1.2.3" is 1.2.0.3, "010.0.0.1" is 8.0.0.1): only the plain form passes.
  if (all_digits(last_label) && !is_address(AF_INET, name)) {
    return "it is neither a DNS name nor an IPv4 address in dotted decimal such as 192.0.2.7";
  }
  return "";
}

const std::string_view certificate_marker = "-----BEGIN CERTIFICATE-----";

// Whether `fd` holds certificate_marker, read until it shows, so that a large
// file is not held whole; false with errno set when a read fails, else with
// errno 0.
bool holds_certificate_marker(int fd) {
  constexpr std::size_t chunk = 16384;
  std::string window;
  while (true) {
    const std::size_t kept = window.size();
    const bool read = read_at_most(fd, window, chunk);
    if (window.find(certificate_marker) != std::string::npos) return true;
    if (!read) return false;
    if (window.size() - kept < chunk) {
      errno = 0;
      return false;
    }
    // A marker cut between two reads starts in the tail kept here.
    window.erase(0, window.size() - std::min(window.size(), certificate_marker.size() - 1));
  }
}

}  // namespace

std::string host_problem(std::string_view host) {
  if (host.empty()) return "it is empty";
  // A URL where the host goes: "https://api.example.com" would otherwise be
  // read as the name "https" with a port that is no number.
  // Only a real scheme (RFC 3986 3.1) is quoted: the text goes to a
  // terminal, and whatever else stands before "://" may hold any byte.
  if (const std::size_t scheme = host.find("://"); scheme != std::string_view::npos && is_scheme(host.substr(0, scheme))) {
    return "it starts with a scheme (" + std::string(host.substr(0, scheme + 3)) +
           "): give the host without a scheme, such as api.example.com";
  }
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return "\"[\" has no closing \"]\"";
    if (!is_address(AF_INET6, host.substr(1, close - 1))) {
      return "what stands in brackets is not an IPv6 address (zones are not taken)";
    }
    const std::string_view rest = host.substr(close + 1);
    if (rest.empty()) return "";
    if (rest.front() != ':') return "only a port may follow \"]\"";
    return is_port(rest.substr(1)) ? "" : port_reason;
  }
  if (is_address(AF_INET6, host)) return "an IPv6 address must stand in brackets, as in [::1]:8443";
  const std::size_t colon = host.find(':');
  if (colon != std::string_view::npos && !is_port(host.substr(colon + 1))) return port_reason;
  return name_problem(host.substr(0, colon));
}

bool is_valid_host(const std::string& host) { return host_problem(host).empty(); }

std::string host_setting_problem(const std::string& host) {
  if (host.empty()) return "ORV_HOST is not set: set it to the service's host name, such as api.example.com";
  if (const std::string reason = host_problem(host); !reason.empty()) {
    return "ORV_HOST must be a DNS name, an IPv4 address or a bracketed IPv6 address, with an optional "
           "port (such as api.example.com, 127.0.0.1:8443 or [::1]:8443), but " +
           reason;
  }
  return "";
}

bool check_settings(const client_settings& settings, std::string& problem) {
  if (settings.access_token.empty()) {
    problem = "ORV_ACCESS_TOKEN is not set: set it to the access token issued by the service";
    return false;
  }
  if (problem = host_setting_problem(settings.host); !problem.empty()) return false;
  if (const std::string reason = token_problem(settings.access_token); !reason.empty()) {
    problem = "ORV_ACCESS_TOKEN cannot go into the request URL as it is: " + reason;
    return false;
  }
  problem = ca_bundle_setting_problem(settings.ca_bundle);
  return problem.empty();
}

std::string ca_bundle_setting_problem(const std::string& ca_bundle) {
  if (ca_bundle.empty()) return "";
  const std::string reason = ca_bundle_problem(ca_bundle);
  if (reason.empty()) return "";
  return "ORV_CA_BUNDLE must name a PEM file of CA certificates, but " + ca_bundle + " " + reason;
}

std::string ca_bundle_problem(const std::string& path) {
  const unique_fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.fd < 0) return std::string("cannot be opened: ") + std::strerror(errno);
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) return std::string("cannot be examined: ") + std::strerror(errno);
  if (S_ISDIR(status.st_mode)) return "is a directory";
  if (!S_ISREG(status.st_mode)) return "is not a regular file";
  if (holds_certificate_marker(file.fd)) return "";
  if (errno != 0) return std::string("cannot be read: ") + std::strerror(errno);
  return "holds no certificate (no \"-----BEGIN CERTIFICATE-----\" line)";
}


}  // namespace orv::detail
