/*
 * Runs a table of byte strings through is_valid_utf8 and replace_invalid_utf8. Each row becomes
 * its own test of one shared body, so covering another input takes only a new row.
 */
#include "results/utf8.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace orv::batch {

namespace {

struct utf8_case {
  // Becomes part of the test's name, so GoogleTest needs it unique and made of ASCII letters,
  // digits or underscores.
  const char* name;
  // A std::string carries its length, which lets the "a\0b" row keep all three bytes.
  std::string text;
  bool valid;
  // Equals text when valid; otherwise each offending byte turns into one U+FFFD (EF BF BD), so
  // "ok" plus E8 BD ends in two.
  std::string replaced;
};

const utf8_case utf8_cases[] = {
    {"empty", "", true, ""},
    {"ascii", "A12345.jpg", true, "A12345.jpg"},
    {"two_three_four_bytes", "\xc3\xa9\xe8\xbd\xa6\xf0\x9f\x9a\x97", true, "\xc3\xa9\xe8\xbd\xa6\xf0\x9f\x9a\x97"},
    {"highest_code_point", "\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
    {"lone_continuation", "a\x80z", false, "a\xef\xbf\xbdz"},
    {"latin1_byte", "caf\xe9", false, "caf\xef\xbf\xbd"},
    {"overlong_slash", "\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},
    {"overlong_three_bytes", "\xe0\x80\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"surrogate", "\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"above_last_code_point", "\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"cut_short_before_a_foreign_byte", "\xe8\xbd\xff", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"cut_short_at_end", "ok\xe8\xbd", false, "ok\xef\xbf\xbd\xef\xbf\xbd"},
    {"zero_byte_is_text", std::string("a\0b", 3), true, std::string("a\0b", 3)},
};

// Named, not dumped byte by byte: the padding of a case is never written.
void PrintTo(const utf8_case& c, std::ostream* out) { *out << c.name; }

class Utf8 : public testing::TestWithParam<utf8_case> {};

TEST_P(Utf8, ValidatesAndReplacesByteByByte) {
  const utf8_case& c = GetParam();
  EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  const std::string replaced = replace_invalid_utf8(c.text);
  EXPECT_EQ(replaced, c.replaced);
  // Guards the expected column too: a row expecting malformed output fails here.
  EXPECT_TRUE(is_valid_utf8(replaced));
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8, testing::ValuesIn(utf8_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace orv::batch
