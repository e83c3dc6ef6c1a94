/*
 * Runs a made-up token of 20 bytes through without_quoted_token, in the encodings and escapes a
 * quoting answer may use, and compares the result with the text that should be left. One loop
 * checks a table of such answers; a second test covers short and empty tokens.
 */
#include "token/quoted_token.h"

#include <gtest/gtest.h>

#include <string>

using orv::detail::without_quoted_token;

namespace {

// Made up, with the bytes a quoting service would encode or escape.
const std::string token = "tok-Ab3/x+y=Z9.q~W_7";

// The rows fix the limits too: the five bytes q~W_7 stay in a plain text, while tok-A, just as
// short, is hidden because it follows access_token=.
struct quoted_case {
  const char* name;
  std::string answer;
  std::string shown;
};

// Each form a service may quote the request's query in.
const quoted_case quoted_cases[] = {
    {"as sent", R"({"query":"access_token=tok-Ab3/x+y=Z9.q~W_7&x=1"})", R"({"query":"access_token=*****&x=1"})"},
    {"slash escaped in JSON", R"({"q":"tok-Ab3\/x+y=Z9.q~W_7"})", R"({"q":"*****"})"},
    {"percent-encoded", R"({"q":"tok-Ab3%2Fx%2By%3DZ9.q~W_7"})", R"({"q":"*****"})"},
    {"percent-encoded in lower case", R"({"q":"tok-Ab3%2fx%2by%3dZ9.q%7EW_7"})", R"({"q":"*****"})"},
    {"plus read as a space", R"({"q":"tok-Ab3/x y=Z9.q~W_7"})", R"({"q":"*****"})"},
    {"JSON unicode escapes", R"({"q":"tok-Ab3\u002fx\u002By\u003DZ9.q~W_7"})", R"({"q":"*****"})"},
    {"every byte encoded", "%74%6F%6B%2D%41%62%33%2F%78%2B%79%3D%5A%39%2E%71%7E%57%5F%37", "*****"},
    {"twice, apart", "tok-Ab3/x+y=Z9.q~W_7 and tok-Ab3%2Fx+y=Z9.q~W_7", "***** and *****"},
    {"a piece of eight bytes", R"({"q":"Ab3%2Fx+y=Z"})", R"({"q":"*****"})"},
    {"a shorter piece stays", R"({"q":"q~W_7","r":"tok-"})", R"({"q":"q~W_7","r":"tok-"})"},
    {"the start of it after the query key", "...?access_token=tok-A", "...?access_token=*****"},
    {"nothing of it, odd escapes kept", "%zz \\q \\u12 %4 \xff\"", "%zz \\q \\u12 %4 \xff\""},
};

TEST(WithoutQuotedToken, HidesEveryFormAServiceMayQuoteAndKeepsTheRest) {
  for (const quoted_case& c : quoted_cases) {
    EXPECT_EQ(without_quoted_token(c.answer, token), c.shown) << c.name;
  }
}

TEST(WithoutQuotedToken, ShortTokensAndNoTokenAreHiddenWholeOrNotAtAll) {
  EXPECT_EQ(without_quoted_token("a=t%2Bk;b=t k;c=tk", "t+k"), "a=*****;b=*****;c=tk");
  // The two places where aa fits in aaa overlap, and they share one mark.
  EXPECT_EQ(without_quoted_token("aaa", "aa"), "*****");
  // The length of 24 takes in the NUL: 19 bytes of JSON, the NUL and tail. Built from the literal
  // alone, the string would end at the brace.
  const std::string answer = std::string("{\"plate\":\"AB123CD\"}\0tail", 24);
  EXPECT_EQ(without_quoted_token(answer, ""), answer);
  EXPECT_EQ(without_quoted_token(answer, token), answer);
}

}  // namespace
