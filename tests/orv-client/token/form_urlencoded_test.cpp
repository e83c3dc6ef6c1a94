#include "token/form_urlencoded.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* name;
  std::string_view plain;
  const char* encoded;
};

// What a form decoder (Python's urllib.parse.parse_qs among them) reads back:
// the end-to-end tests have the token stand-in decode both forms.
constexpr Case cases[] = {
    {"Empty", "", ""},
    {"KeptBytes", "AZaz09*-._", "AZaz09*-._"},
    {"SpaceIsPlus", "a b", "a+b"},
    {"PlusIsEncoded", "a+b", "a%2Bb"},
    {"TildeIsEncoded", "~", "%7E"},
    {"Separators", ":&=%/?#", "%3A%26%3D%25%2F%3F%23"},
    {"ZeroAndControl", std::string_view("\0\n\x7f", 3), "%00%0A%7F"},
    {"HighBytes", "\xc3\xa9\xff", "%C3%A9%FF"},
};

class FormUrlencode : public testing::TestWithParam<Case> {};

TEST_P(FormUrlencode, Encodes) { EXPECT_EQ(orv::detail::form_urlencode(GetParam().plain), GetParam().encoded); }

INSTANTIATE_TEST_SUITE_P(Bytes, FormUrlencode, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
