#include "reads/plate_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orv::batch {

namespace {

struct plate_case {
  const char* name;
  const char* written;
  std::optional<std::string> normalized;
};

class PlateNormalised : public ::testing::TestWithParam<plate_case> {};

TEST_P(PlateNormalised, AsListsAndReadsAreCompared) {
  EXPECT_EQ(normalized_plate(GetParam().written), GetParam().normalized);
}

const plate_case plate_cases[] = {
    {"already_plain", "AB123CD", "AB123CD"},
    {"lower_case_letters_raised", "ab123cd", "AB123CD"},
    {"spaces_dashes_and_dots_removed", "AB 123-CD.9", "AB123CD9"},
    {"middle_dot_removed", "AB\u00b7123", "AB123"},
    {"no_break_space_removed", "AB\u00a0123", "AB123"},
    {"en_dash_and_minus_sign_removed", "AB\u2013123\u2212X", "AB123X"},
    {"tab_removed", "AB\t12", "AB12"},
    {"full_width_letters_and_digits", "\uff41\uff22\uff11\uff12", "AB12"},
    {"full_width_hyphen_and_ideographic_space", "AB\uff0d12\u300034", "AB1234"},
    {"compatibility_ligature_unfolded", "\ufb01X1", "FIX1"},
    {"circled_digit_unfolded", "AB\u2460", "AB1"},
    {"composed_accent_kept_as_one_letter", "E\u0301X1", "\u00c9X1"},
    {"non_ascii_latin_letter_not_raised", "\u00e9x1", "\u00e9X1"},
    {"cyrillic_passes_through", "\u0410 123 \u0412\u0421", "\u0410123\u0412\u0421"},
    {"japanese_passes_through", "\u54c1\u5ddd 500 \u3055 12-34", "\u54c1\u5ddd500\u30551234"},
    {"half_width_katakana_made_full", "\uff76\u30fb12", "\u30ab12"},
    {"hangul_passes_through", "12\uac00 3456", "12\uac003456"},
    {"arabic_indic_digits_pass_through", "\u0661\u0662\u0663", "\u0661\u0662\u0663"},
    {"only_separators_is_empty", " - . ", ""},
    {"empty", "", ""},
    {"not_utf8", "AB\xff", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, PlateNormalised, ::testing::ValuesIn(plate_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace orv::batch
