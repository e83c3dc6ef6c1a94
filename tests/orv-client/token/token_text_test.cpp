#include "token/token_text.h"

#include <gtest/gtest.h>

#include <string>

using orv::detail::without_token;

namespace {

const std::string token = "tok-0123abcd.ef-9";

// Both clients pass libcurl's words through this before showing them; what
// the failure line adds on top is in transfer_failure_test.cpp.
TEST(WithoutToken, HidesEveryOccurrence) {
  EXPECT_EQ(without_token("SSL error for https://api.example.com/?access_token=" + token + " and " + token, token),
            "SSL error for https://api.example.com/?access_token=***** and *****");
  EXPECT_EQ(without_token(token + token, token), "**********");
  EXPECT_EQ(without_token("nothing to hide", token), "nothing to hide");
  EXPECT_EQ(without_token("aaaa", "aa"), "**********");
}

}  // namespace
