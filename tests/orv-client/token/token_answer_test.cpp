/*
 * Checks how an answer from the token endpoint is turned into either a grant or a problem text. A
 * table of status and body pairs covers grants, unusable answers and refusals, and every row goes
 * through read_token_answer with the same redaction. Separate tests cover the encoded secret, the
 * flag that says whether asking again may help, and the length limit on quoted text. The problem
 * text is meant to be shown, so the tests also check that it stays on one line and contains
 * neither token nor secret.
 */
#include "token/token_answer.h"

#include <gtest/gtest.h>

#include "token/token_request.h"

namespace {

constexpr std::string_view secret = "sec-9f8e7d";

// One redaction serves all rows; a test that needs another secret builds its own.
const orv::detail::redaction& secrets() {
  static const orv::detail::redaction hidden =
      orv::detail::credentials_redaction({"client-7", std::string(secret), orv::client_authentication::basic});
  return hidden;
}

// A row describes either a grant or a refusal, and token decides which: nullptr means that no
// grant is expected.
struct Case {
  const char* name;
  long status;
  std::string_view body;
  // For a grant: the token and lifetime; otherwise what the problem holds.
  const char* token;
  // In seconds, and not looked at when token is nullptr.
  long lifetime;
  // A fragment of the expected text. It must be set whenever token is nullptr, because the test
  // passes it straight to find().
  const char* problem;
};

// The longest lifetime taken is 365 * 86400 = 31536000 s; one second more is refused. Integers too
// large for 64 bits still get the "more than a year" text, while 1e30 is read as a fraction and
// called not whole. A missing expires_in is taken as an hour, but a null one is refused. An error
// member that is a string makes the answer a refusal even with status 200 or 500, and a token
// counts only with status 200.
constexpr Case cases[] = {
    {"Grant", 200, R"({"access_token":"tok-0123abcd.ef-9","expires_in":3600,"token_type":"Bearer"})",
     "tok-0123abcd.ef-9", 3600, nullptr},
    {"GrantWithoutTokenType", 200, R"({"access_token":"tok-1","expires_in":60})", "tok-1", 60, nullptr},
    {"GrantOtherMembersIgnored", 200, R"({"scope":"x","access_token":"tok-1","expires_in":1,"n":[1]})", "tok-1", 1,
     nullptr},
    {"GrantOfAYear", 200, R"({"access_token":"tok-1","expires_in":31536000})", "tok-1", 31536000, nullptr},
    {"GrantTokenTypeLowerCase", 200, R"({"access_token":"tok-1","expires_in":5,"token_type":"bearer"})", "tok-1", 5,
     nullptr},
    {"NotJson", 200, "<html>busy</html>", nullptr, 0, "(HTTP 200) is unusable: it is not a JSON object"},
    {"JsonArray", 200, R"([{"access_token":"tok-1"}])", nullptr, 0, "(HTTP 200) is unusable: it is not a JSON object"},
    {"Empty", 200, "", nullptr, 0, "(HTTP 200) is unusable: it is not a JSON object"},
    {"NoToken", 200, R"({"expires_in":60})", nullptr, 0, "(HTTP 200) is unusable: it has no access_token"},
    {"TokenNumber", 200, R"({"access_token":7,"expires_in":60})", nullptr, 0, "access_token is not a string"},
    {"TokenEmpty", 200, R"({"access_token":"","expires_in":60})", nullptr, 0, "access_token is empty"},
    {"TokenWithSpace", 200, R"({"access_token":"tok 1","expires_in":60})", nullptr, 0,
     "access_token cannot go into the request URL"},
    {"TokenWithHash", 200, R"({"access_token":"tok#1","expires_in":60})", nullptr, 0,
     "access_token cannot go into the request URL"},
    {"NoExpiryAnHourAssumed", 200, R"({"access_token":"tok-1"})", "tok-1", 3600, nullptr},
    {"ExpiryZero", 200, R"({"access_token":"tok-1","expires_in":0})", nullptr, 0,
     "expires_in is not a positive number"},
    {"ExpiryNegative", 200, R"({"access_token":"tok-1","expires_in":-60})", nullptr, 0,
     "expires_in is not a positive number"},
    {"ExpiryOverAYear", 200, R"({"access_token":"tok-1","expires_in":31536001})", nullptr, 0,
     "expires_in is more than a year"},
    {"ExpiryHuge", 200, R"({"access_token":"tok-1","expires_in":18446744073709551615})", nullptr, 0,
     "expires_in is more than a year"},
    {"ExpiryBeyondEveryInteger", 200, R"({"access_token":"tok-1","expires_in":100000000000000000000})", nullptr, 0,
     "(HTTP 200) is unusable: expires_in is more than a year"},
    {"ExpiryBeyondIntegers", 200, R"({"access_token":"tok-1","expires_in":1e30})", nullptr, 0,
     "expires_in is not a whole number"},
    {"ExpiryString", 200, R"({"access_token":"tok-1","expires_in":"3600"})", nullptr, 0,
     "expires_in is not a number"},
    {"ExpiryFloat", 200, R"({"access_token":"tok-1","expires_in":3600.5})", nullptr, 0,
     "expires_in is not a whole number"},
    {"ExpiryNull", 200, R"({"access_token":"tok-1","expires_in":null})", nullptr, 0, "expires_in is not a number"},
    {"TokenTypeMac", 200, R"({"access_token":"tok-1","expires_in":60,"token_type":"mac"})", nullptr, 0,
     "token_type is \"mac\", not bearer"},
    {"TokenTypeNumber", 200, R"({"access_token":"tok-1","expires_in":60,"token_type":1})", nullptr, 0,
     "token_type is not a string"},
    {"GrantWithOtherStatus", 201, R"({"access_token":"tok-1","expires_in":60})", nullptr, 0,
     "(HTTP 201) is unusable: it is neither a token nor a refusal"},
    {"ServerErrorNoBody", 500, "", nullptr, 0, "(HTTP 500) is unusable: it is not a JSON object"},
    {"ServerErrorOtherJson", 500, R"({"message":"down"})", nullptr, 0,
     "(HTTP 500) is unusable: it is neither a token nor a refusal"},
    {"ServerErrorRefusal", 500, R"({"error":"temporarily_unavailable"})", nullptr, 0,
     "the token endpoint refused the client credentials: temporarily_unavailable"},
    {"Refusal", 401, R"({"error":"invalid_client","error_description":"unknown client"})", nullptr, 0,
     "the token endpoint refused the client credentials: invalid_client: unknown client"},
    {"RefusalWithSuccessStatus", 200, R"({"error":"invalid_scope"})", nullptr, 0,
     "refused the client credentials: invalid_scope"},
    {"RefusalDescriptionNotString", 400, R"({"error":"invalid_request","error_description":5})", nullptr, 0,
     "refused the client credentials: invalid_request"},
    {"RefusalControlBytes", 400, R"({"error":"invalid_client","error_description":"a\nb\u0007c"})", nullptr, 0,
     "refused the client credentials: invalid_client: a b c"},
    {"RefusalErrorNotString", 400, R"({"error":3})", nullptr, 0,
     "(HTTP 400) is unusable: it is neither a token nor a refusal"},
    {"RefusalQuotingSecret", 401, R"({"error":"invalid_client","error_description":"bad secret sec-9f8e7d"})",
     nullptr, 0, "invalid_client: bad secret *****"},
};

class TokenAnswer : public testing::TestWithParam<Case> {};

TEST_P(TokenAnswer, Reads) {
  const Case& c = GetParam();
  const orv::detail::token_answer answer = orv::detail::read_token_answer(c.status, c.body, secrets());
  if (c.token != nullptr) {
    ASSERT_TRUE(answer.grant) << answer.problem;
    EXPECT_EQ(answer.grant->access_token, c.token);
    EXPECT_EQ(answer.grant->lifetime.count(), c.lifetime);
    // Derived from the body: the lifetime counts as assumed exactly when expires_in does not occur
    // in it. A row with the expiry given as 3600 therefore differs from one where 3600 is the
    // fallback.
    EXPECT_EQ(answer.grant->lifetime_assumed, std::string_view(c.body).find("expires_in") == std::string_view::npos);
    // A grant must not come with a leftover problem.
    EXPECT_EQ(answer.problem, "");
    return;
  }
  EXPECT_FALSE(answer.grant);
  EXPECT_NE(answer.problem.find(c.problem), std::string::npos) << answer.problem;
  EXPECT_EQ(answer.problem.find('\n'), std::string::npos) << answer.problem;
  // Matters for the rows where the token is fine but another member is not, such as ExpiryZero.
  EXPECT_EQ(answer.problem.find("tok-1"), std::string::npos) << answer.problem;
  // RefusalQuotingSecret is the row whose body contains the secret.
  EXPECT_EQ(answer.problem.find(secret), std::string::npos) << answer.problem;
}

INSTANTIATE_TEST_SUITE_P(Shapes, TokenAnswer, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// An endpoint that quotes the request's body quotes the secret as it was
// sent there: form-encoded, which differs from the secret itself.
TEST(TokenAnswerRefusal, SecretRedactedInItsFormEncodingToo) {
  // The ampersand becomes %26 and the space a plus, so the encoded form does not contain the plain
  // one and has to be hidden separately.
  const std::string_view spaced = "s&e c-71d0";
  // Quotes both forms in one description, so hiding just one of them fails the test.
  const std::string body =
      R"({"error":"invalid_client","error_description":"got s%26e+c-71d0 and s&e c-71d0"})";
  const orv::detail::redaction hidden =
      orv::detail::credentials_redaction({"client-7", std::string(spaced), orv::client_authentication::body});
  const auto answer = orv::detail::read_token_answer(401, body, hidden);
  EXPECT_EQ(answer.problem.find("s%26e+c-71d0"), std::string::npos) << answer.problem;
  EXPECT_EQ(answer.problem.find(spaced), std::string::npos) << answer.problem;
  // Shows that the description did reach the problem text; without it the two checks above would
  // also pass on an empty text.
  EXPECT_NE(answer.problem.find("got "), std::string::npos) << answer.problem;
}

// Asking again may mend a failure only when the endpoint was overloaded
// or down: 5xx and 429, whatever the body; never a refusal or a redirect.
TEST(TokenAnswerTransient, OnlyServerTroubleMayPass) {
  // A local type is enough, as these rows need only the flag and not the texts.
  const struct {
    long status;
    const char* body;
    bool transient;
  } cases[] = {
      {503, "", true},
      {500, R"({"error":"temporarily_unavailable"})", true},
      {502, "<html>bad gateway</html>", true},
      {429, R"({"error":"slow_down"})", true},
      {401, R"({"error":"invalid_client"})", false},
      {400, R"({"error":"invalid_client"})", false},
      {400, R"({"error":"invalid_request"})", false},
      {307, "", false},
      {200, "not json", false},
      {200, R"({"access_token":"tok-1","expires_in":60})", false},
  };
  for (const auto& c : cases) {
    const auto answer = orv::detail::read_token_answer(c.status, c.body, secrets());
    // The status and body are printed because the loop gives its rows no names of their own.
    EXPECT_EQ(answer.transient, c.transient) << c.status << " " << c.body;
  }
}

// The limit applies to the endpoint's words and not to the fixed sentence in front of them.
TEST(TokenAnswerRefusal, CutAt200Bytes) {
  // 500 bytes are well past the limit, so the cut falls inside the description.
  const std::string body = R"({"error":"invalid_client","error_description":")" + std::string(500, 'x') + "\"}";
  const auto answer = orv::detail::read_token_answer(401, body, secrets());
  const std::string prefix = "the token endpoint refused the client credentials: ";
  // Ends the test if the sentence differs, since the subtraction below means nothing then and
  // could wrap around.
  ASSERT_TRUE(answer.problem.starts_with(prefix)) << answer.problem;
  // The 200 bytes include the error code: "invalid_client: " takes 16, which leaves 184 of the 500
  // bytes of the description.
  EXPECT_EQ(answer.problem.size() - prefix.size(), 200u);
}

}  // namespace
