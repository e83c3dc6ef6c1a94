/*
 * Pins down two functions on JSON text: minify_json, which drops the whitespace between tokens or
 * returns no value when the text is not JSON, and json_string, which turns raw bytes into a quoted
 * JSON string. The minifier is driven by a table whose rows each become a test of their own, and
 * by one input nested a million levels deep. Expected results are compared byte for byte, so a
 * change that re-renders a number or an escape fails here even if the JSON still means the same.
 */
#include "results/json_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace orv::batch {

namespace {

struct minify_case {
  const char* name;
  // A std::string, not a char pointer, so that a case can carry a NUL byte: nul_after_value is
  // three bytes long, "{}" and the NUL.
  std::string text;
  const char* minified;  // nullptr: not JSON
};

// Numbers must pass through as text: 1e400 overflows a double and the 30-digit integer any 64-bit
// type, so parsing and printing them again would change them.
const minify_case minify_cases[] = {
    {"object_with_whitespace", "{ \"plate\" : \"A12345\" ,\n\t\"ok\" : true }\r\n", R"({"plate":"A12345","ok":true})"},
    {"numbers_kept_as_written", "[1e2, -0.0, 1E+10, 0.50, 123456789012345678901234567890, 1e400]",
     "[1e2,-0.0,1E+10,0.50,123456789012345678901234567890,1e400]"},
    {"escapes_kept_as_written", R"({"a":"\u00e9\/\n\"x\\", "lone":"\ud800"})", R"({"a":"\u00e9\/\n\"x\\","lone":"\ud800"})"},
    {"whitespace_inside_strings_kept", "[\"a b  c\" ]", "[\"a b  c\"]"},
    {"key_order_and_duplicates_kept", R"({"b":1,"a":2,"b":3})", R"({"b":1,"a":2,"b":3})"},
    {"utf8_in_strings", "{\"plate\":\"\xe4\xba\xac A12345\"}", "{\"plate\":\"\xe4\xba\xac A12345\"}"},
    {"scalar_at_top", "  null ", "null"},
    {"empty_containers", "{ \"a\" : [ ] , \"b\" : { } }", R"({"a":[],"b":{}})"},
    {"empty_text", "", nullptr},
    {"only_whitespace", " \n", nullptr},
    {"trailing_comma", "[1,]", nullptr},
    {"two_values", R"({"a":1} {"b":2})", nullptr},
    {"leading_zero", "01", nullptr},
    {"bare_minus", "-", nullptr},
    {"dot_without_digits", "1.", nullptr},
    {"exponent_without_digits", "1e", nullptr},
    {"plus_sign", "+1", nullptr},
    {"single_quotes", "{'a':1}", nullptr},
    {"raw_control_in_string", "\"a\tb\"", nullptr},
    {"raw_unit_separator_in_string", "\"a\x1f" "b\"", nullptr},
    {"bad_escape", R"("\x41")", nullptr},
    {"short_unicode_escape", R"("\u12")", nullptr},
    {"three_digit_unicode_escape", R"("\u123")", nullptr},
    {"unicode_escape_with_a_foreign_fourth_digit", R"("\u123g")", nullptr},
    {"invalid_utf8_in_string", "\"caf\xe9\"", nullptr},
    {"unclosed_string", "\"abc", nullptr},
    {"unclosed_array", "[1,2", nullptr},
    {"mismatched_brackets", "[1}", nullptr},
    {"missing_colon", R"({"a" 1})", nullptr},
    {"number_key", "{1:2}", nullptr},
    {"truncated_literal", "tru", nullptr},
    {"nul_after_value", std::string("{}\0", 3), nullptr},
    {"vertical_tab_is_not_whitespace", "\v1", nullptr},
};

// Named, not dumped byte by byte: the padding of a case is never written.
void PrintTo(const minify_case& c, std::ostream* out) { *out << c.name; }

class Minify : public testing::TestWithParam<minify_case> {};

TEST_P(Minify, KeepsEveryTokenOrRejects) {
  const minify_case& c = GetParam();
  const auto minified = minify_json(c.text);
  if (c.minified == nullptr) {
    // The message is built only when the expectation fails, which is when there is a value to
    // dereference.
    EXPECT_FALSE(minified.has_value()) << *minified;
  } else {
    ASSERT_TRUE(minified.has_value());
    EXPECT_EQ(*minified, c.minified);
  }
}

// The case name becomes part of the test name, so GoogleTest needs it unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Minify, testing::ValuesIn(minify_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Nesting far deeper than a call stack could take one frame a level for.
TEST(MinifyJson, TakesDeepNestingWithoutRecursion) {
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  const auto minified = minify_json(deep);
  ASSERT_TRUE(minified.has_value());
  EXPECT_EQ(*minified, deep);
  // One closing bracket short: the outermost array stays open, so depth must be counted exactly.
  EXPECT_FALSE(minify_json(std::string(1000000, '[') + std::string(999999, ']')).has_value());
}

TEST(JsonString, EscapesWhatJsonRequiresAndKeepsTheRest) {
  EXPECT_EQ(json_string(""), "\"\"");
  EXPECT_EQ(json_string("say \"hi\"\\ now"), R"("say \"hi\"\\ now")");
  EXPECT_EQ(json_string("a\nb\rc\td"), R"("a\nb\rc\td")");
  // The length is given because the literal starts with a NUL. DEL (0x7f) is expected escaped too,
  // though JSON would allow it raw.
  EXPECT_EQ(json_string(std::string("\0\x01\x1f\x7f", 4)), R"("\u0000\u0001\u001f\u007f")");
  EXPECT_EQ(json_string("/\xe4\xba\xac"), "\"/\xe4\xba\xac\"");
}

}  // namespace

}  // namespace orv::batch
