#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "support/redaction.h"

namespace orv::detail {

// The longest lifetime an answer may give a token.
inline constexpr std::chrono::seconds longest_token_lifetime{365L * 24 * 60 * 60};

// A token the endpoint issued and how long it lasts from the moment the
// request was sent.
struct token_grant {
  std::string access_token;  // a secret: never printed
  std::chrono::seconds lifetime{0};
  bool lifetime_assumed = false;  // the answer gave no expires_in: assumed_token_lifetime
};

// The lifetime of a token whose answer gives none: RFC 6749 5.1 only
// recommends expires_in, and an hour is the common default of servers.
inline constexpr std::chrono::seconds assumed_token_lifetime{60 * 60};

// What a token request came to, its answer read or its transfer failed: a
// grant, or a problem for the user (one line, never holding the token or a
// secret of the request).
struct token_answer {
  std::optional<token_grant> grant;
  std::string problem;
};

// Reads the answer to a client credentials request (RFC 6749 5.1 and 5.2).
// A grant is HTTP 200 with a JSON object holding access_token (a string that
// passes token_problem), expires_in when present (an integer of seconds from
// 1 to a year; without it assumed_token_lifetime) and, when present,
// token_type "bearer" in any case; other members are ignored. A JSON object with a string "error" (and perhaps
// "error_description") is a refusal, whatever the status:
//   "the token endpoint refused the client credentials: invalid_client: <description>"
// with control bytes made spaces, cut at 200 bytes. Anything else is
//   "the token endpoint's answer (HTTP 500) is unusable: <what is wrong>".
// The endpoint's own words (its refusal, a token_type) pass through
// `secrets` before they are cut: one that quotes the request back must not
// make us print the secret, nor the piece of it a cut would leave.
token_answer read_token_answer(long http_status, std::string_view body, const redaction& secrets);

}  // namespace orv::detail
