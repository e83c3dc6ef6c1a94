// The search of a 2xx answer for a member that reports an error, over any
// answer (the input whole), with the default members and one more: a
// report names one of the members asked for,
// and its text is one line that starts with the member. Where simdjson's DOM, a reader independent of the
// one-pass search, can read the answer, the report is the first top-level
// member asked for whose value is not null, false, a zero or "", with that
// value; and no report means there is no such member.
#include <simdjson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/answer_error.h"
#include "property.h"

namespace {

struct expected_report {
  std::string member;
  std::optional<std::string> string_value;  // only a string's value is compared as text
};

// What the DOM says the report must be: nothing read, or the first
// reporting member, if any.
std::optional<std::optional<expected_report>> report_by_dom(const std::string& answer,
                                                            const std::vector<std::string>& members) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(answer).get(root) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return std::optional<expected_report>();
  for (const auto field : object) {
    const std::string key(field.key);
    if (std::find(members.begin(), members.end(), key) == members.end()) continue;
    const simdjson::dom::element value = field.value;
    switch (value.type()) {
      case simdjson::dom::element_type::NULL_VALUE:
        continue;
      case simdjson::dom::element_type::BOOL:
        if (!value.get_bool().value()) continue;
        return expected_report{key, std::nullopt};
      case simdjson::dom::element_type::INT64:
      case simdjson::dom::element_type::UINT64:
      case simdjson::dom::element_type::DOUBLE:
        if (value.get_double().value() == 0.0) continue;
        return expected_report{key, std::nullopt};
      case simdjson::dom::element_type::STRING: {
        const std::string text(value.get_string().value());
        if (text.empty()) continue;
        return expected_report{key, text};
      }
      default:
        return expected_report{key, std::nullopt};
    }
  }
  return std::optional<expected_report>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  const orv::detail::answer_error_rules rules{{"error_code", "error", "fault"}, {"18", "quota_spent"}};
  const std::optional<orv::detail::answer_error> found = orv::detail::find_answer_error(answer, rules);
  if (found) {
    require(std::find(rules.members.begin(), rules.members.end(), found->member) != rules.members.end(),
            "a report names a member asked for");
    require(found->text.rfind("the answer reports an error: " + found->member + " ", 0) == 0,
            "a report's text starts with its member");
    require(std::none_of(found->text.begin(), found->text.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
            "a report's text is one line without controls");
    require(!found->value.empty(), "a report has a value");
    require(found->transient == (std::find(rules.transient_values.begin(), rules.transient_values.end(),
                                           found->value) != rules.transient_values.end()),
            "a report is transient for the values marked so, only");
  }
  const auto by_dom = report_by_dom(answer, rules.members);
  if (!by_dom) return 0;
  const std::optional<expected_report>& expected = *by_dom;
  require(found.has_value() == expected.has_value(), "a report exactly when a member asked for reports one");
  if (!found) return 0;
  require(found->member == expected->member, "the report is the first reporting member");
  if (expected->string_value) require(found->value == *expected->string_value, "a string reports its characters");
  return 0;
}
