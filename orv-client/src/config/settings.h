#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "token/token_check.h"

namespace orv::detail {

// What the client needs from its environment to send a request.
struct client_settings {
  std::string access_token;  // ORV_ACCESS_TOKEN; a secret, never printed
  std::string host;          // ORV_HOST: a host name with an optional port
  std::string ca_bundle;     // ORV_CA_BUNDLE: a PEM file of CA certificates; empty for the system's
};

// The checks of ORV_ACCESS_TOKEN, ORV_HOST and ORV_CA_BUNDLE on values already
// read (config/environment.h reads them): true when token and host
// can go into the request URL as they are and the CA bundle, when one is set,
// passes ca_bundle_problem; else false with `problem` set as above.
bool check_settings(const client_settings& settings, std::string& problem);

// Why `host` cannot stand between "https://" and the path of the request URL,
// or the empty text when it can. A host is one of
//   - a DNS name: dot-separated labels of 1 to 63 letters, digits, "-" and
//     "_", none starting or ending with "-", 253 bytes at most, no trailing
//     dot, ASCII only (an international name in its "xn--" form);
//   - an IPv4 address in dotted decimal (192.0.2.7; no leading zeros, which
//     would be read as octal); a name whose last label is all digits is taken
//     for one;
//   - an IPv6 address in brackets ([::1]), without a zone;
// followed by an optional ":" and a port from 1 to 65535 in decimal.
// So "localhost", "api.example.com:8443", "127.0.0.1:8443" and "[::1]:8443"
// pass; "localhost:", "localhost:0", "::1", "[::1", "a:1:2" and "host\name" do
// not.
std::string host_problem(std::string_view host);

// The message for an ORV_HOST that is unset or fails host_problem, naming
// the variable; the empty text for a good one.
std::string host_setting_problem(const std::string& host);

// Whether `host` passes host_problem.
bool is_valid_host(const std::string& host);


// Why the file at `path` cannot serve as the CA certificates that replace the
// system's, or the empty text when it can: it must be a regular file that this
// process can read and that holds at least one PEM "BEGIN CERTIFICATE" line.
// Anything else is opened without blocking and refused at once, so that a
// FIFO or a device never holds the client up. Whether the certificates parse
// is left to libcurl, which reports it as a transfer failure.
std::string ca_bundle_problem(const std::string& path);

// The message for ORV_CA_BUNDLE holding `ca_bundle`, or the empty text when
// it is empty or passes ca_bundle_problem.
std::string ca_bundle_setting_problem(const std::string& ca_bundle);

}  // namespace orv::detail
