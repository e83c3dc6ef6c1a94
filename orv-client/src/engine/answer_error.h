#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::detail {

// Which members of a 2xx answer say that the service did not do the work
// after all, and which of their values say it may do it later.
struct answer_error_rules {
  std::vector<std::string> members;           // none: answers are not looked into
  std::vector<std::string> transient_values;  // as answer_error::value gives them
};

struct answer_error {
  std::string member;  // the member that reports it
  // Its value as text: a string's characters, any other value's JSON as written.
  std::string value;
  std::string text;       // one line for the photo's error
  bool transient = false;  // the value is one of the rules' transient values
};

// Whether `answer` is a JSON object whose top level has one of the rules'
// members with a value other than null, false, 0 or "": the first such in
// the answer, with the answer's own message (a string member named
// message, error_description or detail, made one line) in its text. Pure;
// an answer that is not a JSON object reports nothing.
std::optional<answer_error> find_answer_error(std::string_view answer, const answer_error_rules& rules);

}  // namespace orv::detail
