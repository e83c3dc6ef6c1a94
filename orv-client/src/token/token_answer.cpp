#include "token/token_answer.h"

#include <simdjson.h>

#include <algorithm>

#include "support/retry_class.h"
#include "support/text_lines.h"
#include "token/token_check.h"

namespace orv::detail {
namespace {

constexpr std::size_t longest_refusal_text = 200;
constexpr long http_ok = 200;

// The endpoint's own words, without the secrets, made one line of at most
// `longest` bytes: it may send anything, the request quoted back included.
std::string endpoint_words(std::string_view text, const redaction& secrets, std::size_t longest) {
  const std::string shown = secrets.apply(text);
  return one_line(std::string_view(shown).substr(0, longest));
}

token_answer unusable(long http_status, const std::string& what) {
  return {std::nullopt, "the token endpoint's answer (HTTP " + std::to_string(http_status) + ") is unusable: " + what};
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  // Equal lengths also keep lower[i] in range. Only `text` is folded, so `lower` must already be
  // lower case.
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Returns nothing when "error" is missing or not a string, which leaves the caller to report the
// answer as unusable. The code and the description are joined before the cut, so the 200 bytes
// cover both together but not the fixed words in front.
std::optional<token_answer> refusal(simdjson::dom::object answer, const redaction& secrets) {
  std::string_view error;
  if (answer["error"].get_string().get(error) != simdjson::SUCCESS) return std::nullopt;
  std::string said(error);
  std::string_view description;
  if (answer["error_description"].get_string().get(description) == simdjson::SUCCESS && !description.empty()) {
    said += ": ";
    said += description;
  }
  return token_answer{std::nullopt, "the token endpoint refused the client credentials: " +
                                        endpoint_words(said, secrets, longest_refusal_text)};
}

// Why expires_in cannot be the token's lifetime, or the empty text.
std::string lifetime_problem(simdjson::dom::object answer, token_grant& grant) {
  // `grant` is changed only on the paths that return the empty text.
  simdjson::dom::element element;
  if (answer["expires_in"].get(element) != simdjson::SUCCESS) {
    grant.lifetime = assumed_token_lifetime;
    grant.lifetime_assumed = true;
    return "";
  }
  std::int64_t seconds = 0;
  // simdjson gives an integer as int64 when it fits, so one that is only uint64 is above
  // 9223372036854775807 and far past a year. 3600.0 is a double and is refused, as is the string
  // "3600".
  if (element.is_int64()) {
    seconds = element.get_int64().value_unsafe();
  } else if (element.is_uint64()) {
    return "expires_in is more than a year";
  } else if (element.is_number()) {
    return "expires_in is not a whole number of seconds";
  } else {
    return "expires_in is not a number";
  }
  if (seconds <= 0) return "expires_in is not a positive number of seconds";
  // 31536000 still passes, 31536001 does not.
  if (seconds > longest_token_lifetime.count()) return "expires_in is more than a year";
  grant.lifetime = std::chrono::seconds(seconds);
  return "";
}

// Whether the answer that did not parse holds an expires_in of more digits
// than any integer has: the parser refuses the whole text for such a
// number, which would be reported as no JSON at all.
bool expires_in_beyond_integers(const simdjson::padded_string& padded) {
  // The on-demand parser converts a value only when asked to, so it can reach the raw text of a
  // number that the DOM parser rejects.
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document document;
  simdjson::ondemand::object object;
  simdjson::ondemand::value value;
  if (parser.iterate(padded).get(document) != simdjson::SUCCESS ||
      document.get_object().get(object) != simdjson::SUCCESS ||
      object["expires_in"].get(value) != simdjson::SUCCESS) {
    return false;
  }
  // The raw token can include the white space that follows the number, which must not count as
  // digits.
  std::string_view digits = value.raw_json_token();
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\n' || digits.back() == '\r' || digits.back() == '\t')) {
    digits.remove_suffix(1);
  }
  // The largest int64 has 19 digits, so 99999999999999999999, with 20, counts. A sign, point or
  // exponent fails the digit test, and the answer is then reported as no JSON object.
  return digits.size() > 19 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string token_type_problem(simdjson::dom::object answer, const redaction& secrets) {
  simdjson::dom::element element;
  // A missing token_type is let through; one that is present must be a string naming bearer.
  if (answer["token_type"].get(element) != simdjson::SUCCESS) return "";
  std::string_view type;
  if (element.get_string().get(type) != simdjson::SUCCESS) return "token_type is not a string";
  if (!equals_ignoring_case(type, "bearer")) {
    return "token_type is \"" + endpoint_words(type, secrets, 40) + "\", not bearer";
  }
  return "";
}

// A token request does no work worth charging for, so every failure of the
// service may pass (overloaded, restarting), not only what a photo's
// attempt would be sent again for.
bool transient_status(long http_status) { return class_of_status(http_status) != failure_class::client_error; }

token_answer read_answer(long http_status, std::string_view body, const redaction& secrets) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(body);
  simdjson::dom::object answer;
  if (const auto error = parser.parse(padded).get_object().get(answer); error != simdjson::SUCCESS) {
    if (error == simdjson::NUMBER_ERROR && expires_in_beyond_integers(padded)) {
      return unusable(http_status, "expires_in is more than a year");
    }
    return unusable(http_status, "it is not a JSON object");
  }
  // A grant wins over a stray "error" member only with the success status.
  simdjson::dom::element token_element;
  const bool has_token = answer["access_token"].get(token_element) == simdjson::SUCCESS;
  if (http_status != http_ok || !has_token) {
    if (std::optional<token_answer> refused = refusal(answer, secrets)) return *refused;
    if (http_status != http_ok) return unusable(http_status, "it is neither a token nor a refusal");
    return unusable(http_status, "it has no access_token");
  }
  std::string_view token;
  if (token_element.get_string().get(token) != simdjson::SUCCESS) {
    return unusable(http_status, "access_token is not a string");
  }
  if (token.empty()) return unusable(http_status, "access_token is empty");
  if (const std::string reason = token_problem(token); !reason.empty()) {
    return unusable(http_status, "access_token cannot go into the request URL: " + reason);
  }
  if (const std::string reason = token_type_problem(answer, secrets); !reason.empty()) {
    return unusable(http_status, reason);
  }
  token_grant grant{std::string(token)};
  if (const std::string reason = lifetime_problem(answer, grant); !reason.empty()) {
    return unusable(http_status, reason);
  }
  return {std::move(grant), ""};
}

}  // namespace

token_answer read_token_answer(long http_status, std::string_view body, const redaction& secrets) {
  token_answer answer = read_answer(http_status, body, secrets);
  answer.transient = !answer.grant && transient_status(http_status);
  return answer;
}

}  // namespace orv::detail
