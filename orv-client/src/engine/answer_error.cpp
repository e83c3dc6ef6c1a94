#include "engine/answer_error.h"

#include <simdjson.h>

#include <algorithm>
#include <array>

namespace orv::detail {

namespace {

// The members an answer explains its error in, the first found of these.
constexpr std::array<std::string_view, 3> message_members = {"message", "error_description", "detail"};

std::string one_line(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  // Line ends and other controls become spaces, and a run of spaces one.
  for (const char c : text) {
    const bool blank = static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
    if (blank && !line.empty() && line.back() == ' ') continue;
    line += blank ? ' ' : c;
  }
  const auto first = line.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return line.substr(first, line.find_last_not_of(' ') - first + 1);
}

// The value of a reporting member as text, or nothing when it reports no
// error (null, false, a zero, an empty string).
std::optional<std::string> reported(simdjson::ondemand::value value) {
  simdjson::ondemand::json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return std::nullopt;
  switch (type) {
    case simdjson::ondemand::json_type::null:
      return std::nullopt;
    case simdjson::ondemand::json_type::boolean: {
      bool truth = false;
      if (value.get_bool().get(truth) != simdjson::SUCCESS || !truth) return std::nullopt;
      return "true";
    }
    case simdjson::ondemand::json_type::string: {
      std::string_view text;
      if (value.get_string().get(text) != simdjson::SUCCESS || text.empty()) return std::nullopt;
      return std::string(text);
    }
    case simdjson::ondemand::json_type::number: {
      const std::string_view token = value.raw_json_token();
      std::string written(token);
      while (!written.empty() && (written.back() == ' ' || written.back() == '\t' || written.back() == '\n' ||
                                  written.back() == '\r')) {
        written.pop_back();
      }
      // 0, -0, 0.0, 0e5: zero however written. A number beyond a double's
      // range is not zero, unless every digit before its exponent is 0
      // (-0.0e99999 is a zero no double reader takes).
      double number = 0;
      if (value.get_double().get(number) == simdjson::SUCCESS && number == 0.0) return std::nullopt;
      const std::string_view significand = std::string_view(written).substr(0, written.find_first_of("eE"));
      if (significand.find_first_of("123456789") == std::string_view::npos) return std::nullopt;
      return written;
    }
    case simdjson::ondemand::json_type::object: {
      simdjson::ondemand::object object;
      std::string_view raw;
      if (value.get_object().get(object) != simdjson::SUCCESS || object.raw_json().get(raw) != simdjson::SUCCESS) {
        return "{}";
      }
      return std::string(raw);
    }
    case simdjson::ondemand::json_type::array: {
      simdjson::ondemand::array array;
      std::string_view raw;
      if (value.get_array().get(array) != simdjson::SUCCESS || array.raw_json().get(raw) != simdjson::SUCCESS) {
        return "[]";
      }
      return std::string(raw);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<answer_error> find_answer_error(std::string_view answer, const answer_error_rules& rules) {
  if (rules.members.empty()) return std::nullopt;
  // Cheap first: an answer that does not open an object has no members.
  const auto start = answer.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || answer[start] != '{') return std::nullopt;
  const simdjson::padded_string padded(answer);
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document document;
  simdjson::ondemand::object object;
  if (parser.iterate(padded).get(document) != simdjson::SUCCESS || document.get_object().get(object) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  std::optional<answer_error> found;
  std::array<std::optional<std::string>, message_members.size()> messages;
  // One pass, forward only: the members are read as they come, the others
  // skipped unread, so that a number no double holds elsewhere in the
  // answer does not hide an error.
  for (auto field : object) {
    std::string_view key;
    simdjson::ondemand::value value;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS || field.value().get(value) != simdjson::SUCCESS) {
      return std::nullopt;  // not JSON after all
    }
    if (!found && std::find(rules.members.begin(), rules.members.end(), key) != rules.members.end()) {
      if (std::optional<std::string> text = reported(value)) {
        found = answer_error{std::string(key), std::move(*text), "", false};
      }
      continue;
    }
    const auto message = std::find(message_members.begin(), message_members.end(), key);
    if (message != message_members.end()) {
      auto& slot = messages[static_cast<std::size_t>(message - message_members.begin())];
      std::string_view text;
      if (!slot && value.get_string().get(text) == simdjson::SUCCESS) slot = one_line(text);
    }
  }
  if (!found) return std::nullopt;
  found->transient = std::find(rules.transient_values.begin(), rules.transient_values.end(), found->value) !=
                     rules.transient_values.end();
  found->text = "the answer reports an error: " + found->member + " " + one_line(found->value);
  for (const auto& message : messages) {
    if (message && !message->empty()) {
      found->text += ": " + *message;
      break;
    }
  }
  return found;
}

}  // namespace orv::detail
