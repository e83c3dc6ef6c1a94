#include "token/token_answer.h"

#include <simdjson.h>

#include "token/form_urlencoded.h"
#include "token/token_check.h"

namespace orv::detail {
namespace {

constexpr std::size_t longest_refusal_text = 200;
constexpr long http_ok = 200;

// The endpoint's own words, made one line: it may send anything.
std::string one_line(std::string_view text, std::size_t longest) {
  std::string line(text.substr(0, longest));
  for (char& c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  return line;
}

// An endpoint that quotes the request back must not make us print the secret.
std::string without(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (const std::string& form : {std::string(secret), form_urlencode(secret)}) {
    for (std::size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 5)) {
      text.replace(at, form.size(), "*****");
    }
  }
  return text;
}

token_answer unusable(long http_status, const std::string& what) {
  return {std::nullopt, "the token endpoint's answer (HTTP " + std::to_string(http_status) + ") is unusable: " + what};
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::optional<token_answer> refusal(simdjson::dom::object answer, std::string_view client_secret) {
  std::string_view error;
  if (answer["error"].get_string().get(error) != simdjson::SUCCESS) return std::nullopt;
  std::string said(error);
  std::string_view description;
  if (answer["error_description"].get_string().get(description) == simdjson::SUCCESS && !description.empty()) {
    said += ": ";
    said += description;
  }
  return token_answer{std::nullopt, "the token endpoint refused the client credentials: " +
                                        without(one_line(said, longest_refusal_text), client_secret)};
}

// Why expires_in cannot be the token's lifetime, or the empty text.
std::string lifetime_problem(simdjson::dom::object answer, std::chrono::seconds& lifetime) {
  simdjson::dom::element element;
  if (answer["expires_in"].get(element) != simdjson::SUCCESS) return "it has no expires_in";
  std::int64_t seconds = 0;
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
  if (seconds > longest_token_lifetime.count()) return "expires_in is more than a year";
  lifetime = std::chrono::seconds(seconds);
  return "";
}

std::string token_type_problem(simdjson::dom::object answer) {
  simdjson::dom::element element;
  if (answer["token_type"].get(element) != simdjson::SUCCESS) return "";
  std::string_view type;
  if (element.get_string().get(type) != simdjson::SUCCESS) return "token_type is not a string";
  if (!equals_ignoring_case(type, "bearer")) {
    return "token_type is \"" + one_line(type, 40) + "\", not bearer";
  }
  return "";
}

}  // namespace

token_answer read_token_answer(long http_status, std::string_view body, std::string_view client_secret) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(body);
  simdjson::dom::object answer;
  if (parser.parse(padded).get_object().get(answer) != simdjson::SUCCESS) {
    return unusable(http_status, "it is not a JSON object");
  }
  // A grant wins over a stray "error" member only with the success status.
  simdjson::dom::element token_element;
  const bool has_token = answer["access_token"].get(token_element) == simdjson::SUCCESS;
  if (http_status != http_ok || !has_token) {
    if (std::optional<token_answer> refused = refusal(answer, client_secret)) return *refused;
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
  if (const std::string reason = token_type_problem(answer); !reason.empty()) {
    return unusable(http_status, reason);
  }
  std::chrono::seconds lifetime{0};
  if (const std::string reason = lifetime_problem(answer, lifetime); !reason.empty()) {
    return unusable(http_status, reason);
  }
  return {token_grant{std::string(token), lifetime}, ""};
}

}  // namespace orv::detail
