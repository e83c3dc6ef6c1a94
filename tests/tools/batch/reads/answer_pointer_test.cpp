#include "reads/answer_pointer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::batch {

namespace {

struct pointer_case {
  const char* name;
  const char* answer;
  const char* pointer;
  // Each match as "i,j:minified value".
  std::vector<std::string> found;
};

std::string described(const answer_pointer::match& match) {
  std::string text;
  for (std::size_t i = 0; i < match.indices.size(); ++i) text += (i ? "," : "") + std::to_string(match.indices[i]);
  return text + ":" + simdjson::minify(match.value);
}

class PointerFinds : public ::testing::TestWithParam<pointer_case> {};

TEST_P(PointerFinds, EveryValueInDocumentOrderWithTheIndicesTaken) {
  const pointer_case& given = GetParam();
  std::string problem;
  const auto pointer = answer_pointer::parse(given.pointer, problem);
  ASSERT_TRUE(pointer) << problem;
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  ASSERT_EQ(parser.parse(std::string(given.answer)).get(document), simdjson::SUCCESS);
  std::vector<std::string> found;
  for (const auto& match : pointer->find(document)) found.push_back(described(match));
  EXPECT_EQ(found, given.found);
}

const pointer_case pointer_cases[] = {
    {"whole_answer", R"({"a":1})", "", {R"(:{"a":1})"}},
    {"member", R"({"plate":"AB123CD"})", "/plate", {R"(:"AB123CD")"}},
    {"every_element", R"({"results":[{"plate":"A1"},{"plate":"B2"}]})", "/results/*/plate",
     {R"(0:"A1")", R"(1:"B2")"}},
    {"element_without_the_member_is_passed_over", R"({"results":[{"x":1},{"plate":"B2"}]})", "/results/*/plate",
     {R"(1:"B2")"}},
    {"nested_every_element", R"({"cams":[{"r":["A","B"]},{"r":["C"]}]})", "/cams/*/r/*",
     {R"(0,0:"A")", R"(0,1:"B")", R"(1,0:"C")"}},
    {"index", R"({"r":["A","B","C"]})", "/r/2", {R"(:"C")"}},
    {"index_out_of_range", R"({"r":["A"]})", "/r/1", {}},
    {"index_with_a_leading_zero_is_no_index", R"({"r":["A","B"]})", "/r/01", {}},
    {"dash_names_no_element", R"({"r":["A"]})", "/r/-", {}},
    {"escapes", R"({"a/b":{"m~n":7}})", "/a~1b/m~0n", {":7"}},
    {"tilde_one_then_zero_is_not_a_slash", R"({"~1":1,"/":2})", "/~01", {":1"}},
    {"star_on_an_object_is_a_member_named_star", R"({"*":{"plate":"S1"},"x":{"plate":"X1"}})", "/*/plate",
     {R"(:"S1")"}},
    {"through_a_string_finds_nothing", R"({"a":"text"})", "/a/b", {}},
    {"empty_member_name", R"({"":{"":5}})", "//", {":5"}},
    {"every_element_of_an_empty_array", R"({"results":[]})", "/results/*/plate", {}},
    {"first_of_two_equal_members", R"({"p":"first","p":"second"})", "/p", {R"(:"first")"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PointerFinds, ::testing::ValuesIn(pointer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PointerRefuses, TextsThatAreNoPointer) {
  for (const char* text : {"plate", "/a~", "/a~2", "/~x/y"}) {
    std::string problem;
    EXPECT_FALSE(answer_pointer::parse(text, problem)) << text;
    EXPECT_FALSE(problem.empty()) << text;
  }
}

}  // namespace

}  // namespace orv::batch
