#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orv::detail {

// The longest lifetime an answer may give a token.
inline constexpr std::chrono::seconds longest_token_lifetime{365L * 24 * 60 * 60};

// A token the endpoint issued and how long it lasts from the moment the
// request was sent.
struct token_grant {
  std::string access_token;  // a secret: never printed
  std::chrono::seconds lifetime{0};
};

// What a token request came to, its answer read or its transfer failed: a
// grant, or a problem for the user (one line, never holding the token or
// `client_secret`).
struct token_answer {
  std::optional<token_grant> grant;
  std::string problem;
};

// Reads the answer to a client credentials request (RFC 6749 5.1 and 5.2).
// A grant is HTTP 200 with a JSON object holding access_token (a string that
// passes token_problem), expires_in (an integer of seconds from 1 to a year)
// and, when present, token_type "bearer" in any case; other members are
// ignored. A JSON object with a string "error" (and perhaps
// "error_description") is a refusal, whatever the status:
//   "the token endpoint refused the client credentials: invalid_client: <description>"
// with control bytes made spaces, cut at 200 bytes. Anything else is
//   "the token endpoint's answer (HTTP 500) is unusable: <what is wrong>".
token_answer read_token_answer(long http_status, std::string_view body, std::string_view client_secret);

}  // namespace orv::detail
