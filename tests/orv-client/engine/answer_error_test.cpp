/*
 * Runs find_answer_error over a table of JSON answers to check which error, if one is there, it
 * reads out of the text. Each row of cases() gives an answer and the rules to search it by,
 * together with the result wanted or nullopt where nothing may be found. The test compares first
 * whether something was found and then the fields of the finding one by one. The rows are plain
 * data, so a new case needs a new row and no new code.
 */
#include "engine/answer_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using orv::detail::answer_error_rules;
using orv::detail::find_answer_error;

// The finding a row expects. A string value stands here unescaped and without its quotes, while a
// number, array or object keeps the spelling of the answer: 1.50e1 stays 1.50e1 and does not
// become 15.
struct reported {
  std::string member;
  std::string value;
  std::string text;
  // True in the rows whose whole value is on the rules' second list: 18 is transient there, 180 is
  // not.
  bool transient = false;
};

struct answer_case {
  std::string name;
  std::string answer;
  // Empty both for values that count as no error (null, false, a zero in whatever spelling, an
  // empty string) and for text that is not a complete JSON object.
  std::optional<reported> expected;
  // The first list names the members to look for, the second the values that are transient. A row
  // may replace both, as {{"fault"}, {}} does, and then error_code 17 is passed over.
  answer_error_rules rules{{"error_code", "error"}, {"18", "quota_spent"}};
};

const std::string says = "the answer reports an error: ";

// Where several members could match, the first one in the answer that reports an error wins:
// error_code 0 is skipped and "late" is taken from error. The message has an order of its own, as
// error_description beats a detail written before it. Runs of blanks and controls in it shrink to
// one space and the ends are trimmed, so "no plate\nin\r\n the photo " ends as "no plate in the
// photo".
std::vector<answer_case> cases() {
  return {
      {"NumberReports", R"({"plate":"A12345","error_code":17})", reported{"error_code", "17", says + "error_code 17"}},
      {"StringReports", R"({"error":"bad_photo"})", reported{"error", "bad_photo", says + "error bad_photo"}},
      {"TrueReports", R"({"error":true})", reported{"error", "true", says + "error true"}},
      {"ObjectReportsAsWritten", R"({"error":{"code":3, "why":"x"}})",
       reported{"error", R"({"code":3, "why":"x"})", says + R"(error {"code":3, "why":"x"})"}},
      {"ArrayReports", R"({"error":[1]})", reported{"error", "[1]", says + "error [1]"}},
      {"NumberKeptAsWritten", R"({"error_code": 1.50e1 })", reported{"error_code", "1.50e1", says + "error_code 1.50e1"}},
      {"NumberBeyondADoubleReports", R"({"error_code":1e400})", reported{"error_code", "1e400", says + "error_code 1e400"}},
      {"NullIsNoError", R"({"error":null,"plate":"A12345"})", std::nullopt},
      {"FalseIsNoError", R"({"error":false})", std::nullopt},
      {"ZeroIsNoError", R"({"error_code":0})", std::nullopt},
      {"ZeroWrittenOtherwiseIsNoError", R"({"error_code":-0.0e3})", std::nullopt},
      {"ZeroBeyondADoublesExponentIsNoError", R"({"error_code":-0.0e4444444444444444444444440})", std::nullopt},
      {"EmptyStringIsNoError", R"({"error":""})", std::nullopt},
      {"NoMemberNoError", R"({"plate":"A12345","errors":1,"error_msg":"x"})", std::nullopt},
      {"NestedMemberIsNotTopLevel", R"({"result":{"error_code":17}})", std::nullopt},
      {"FirstReportingMemberInTheAnswer", R"({"error_code":0,"error":"late","x":1})",
       reported{"error", "late", says + "error late"}},
      {"MessageJoinsAndIsMadeOneLine", R"({"error_code":17,"message":"no plate\nin\r\n the photo "})",
       reported{"error_code", "17", says + "error_code 17: no plate in the photo"}},
      // DEL is a control as the bytes below 0x20 are, raw or escaped.
      {"ControlsAndDelInTheMessageBecomeSpaces", "{\"error\":\"e\",\"message\":\"a\\tb\x7f" "c\\u007fd\\u001be\"}",
       reported{"error", "e", says + "error e: a b c d e"}},
      {"MessageBeforeTheMember", R"({"detail":"later","error_description":"first","error":"e"})",
       reported{"error", "e", says + "error e: first"}},
      {"MessageThatIsNoStringIgnored", R"({"message":{"x":1},"detail":"why","error":"e"})",
       reported{"error", "e", says + "error e: why"}},
      {"UnescapedMemberNames", R"({"err\u006fr":"e\u00e9"})", reported{"error", "e\u00e9", says + "error e\u00e9"}},
      {"TransientValue", R"({"error_code":18})", reported{"error_code", "18", says + "error_code 18", true}},
      {"TransientStringValue", R"({"error":"quota_spent"})",
       reported{"error", "quota_spent", says + "error quota_spent", true}},
      {"TransientMatchesTheValueWhole", R"({"error_code":180})", reported{"error_code", "180", says + "error_code 180"}},
      {"OtherMembersChosen", R"({"error_code":17,"fault":"x"})", reported{"fault", "x", says + "fault x"},
       {{"fault"}, {}}},
      {"NoMembersNoRule", R"({"error_code":17})", std::nullopt, {{}, {}}},
      {"NotAnObject", R"(["error_code",17])", std::nullopt},
      {"Text", "error_code 17", std::nullopt},
      {"NotJsonAfterAll", R"({"error_code":17,)", std::nullopt},
      {"Empty", "", std::nullopt},
  };
}

class AnswerError : public testing::TestWithParam<answer_case> {};

TEST_P(AnswerError, Finds) {
  const answer_case& c = GetParam();
  const auto found = find_answer_error(c.answer, c.rules);
  // Must be an ASSERT: a mismatch ends the test here, before the lines below would read an empty
  // optional.
  ASSERT_EQ(found.has_value(), c.expected.has_value()) << (found ? found->text : "none");
  if (!found) return;
  EXPECT_EQ(found->member, c.expected->member);
  EXPECT_EQ(found->value, c.expected->value);
  EXPECT_EQ(found->text, c.expected->text);
  EXPECT_EQ(found->transient, c.expected->transient);
}

// The row's name becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Answers, AnswerError, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<answer_case>& info) { return info.param.name; });

}  // namespace
