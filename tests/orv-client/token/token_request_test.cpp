/*
 * Builds token requests for both ways of authenticating a client and checks their URL, headers and
 * body without sending anything. The ids and secrets contain characters that form encoding must
 * change, so a missing or misplaced encoding step shows up in the compared text.
 */
#include "token/token_request.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "orv/base64.h"

namespace {

using orv::detail::client_authentication;
using orv::detail::client_credentials;

// Compares whole header lines, so name, spacing and value must match exactly.
bool has_header(const orv::detail::http_request& request, const std::string& line) {
  return std::find(request.headers.begin(), request.headers.end(), line) != request.headers.end();
}

TEST(TokenRequest, BasicAuthenticationEncodesIdAndSecretFirst) {
  // The secret's own colon becomes %3A, leaving the joining colon as the only one in the pair.
  const client_credentials credentials{"id one", "s:e+c%", client_authentication::basic};
  const auto request = orv::detail::token_request("auth.example.com:8443", credentials);
  EXPECT_EQ(request.url, "https://auth.example.com:8443/oauth/2.0/token");
  EXPECT_EQ(request.body, "grant_type=client_credentials");
  EXPECT_TRUE(has_header(request, "Content-Type: application/x-www-form-urlencoded"));
  // RFC 6749 2.3.1: each is form-urlencoded, then joined by ":" and Base64'd.
  const std::string pair = "id+one:s%3Ae%2Bc%25";
  const std::string expected = "Authorization: Basic " +
                               orv::base64_encode(reinterpret_cast<const unsigned char*>(pair.data()),
                                                  static_cast<std::uint32_t>(pair.size()));
  EXPECT_TRUE(has_header(request, expected));
}

TEST(TokenRequest, BodyAuthenticationSendsNoAuthorizationHeader) {
  const client_credentials credentials{"id one", "s&e=c", client_authentication::body};
  const auto request = orv::detail::token_request("auth.example.com", credentials);
  // Unescaped, the secret's & and = would split it into a further form field.
  EXPECT_EQ(request.body, "grant_type=client_credentials&client_id=id+one&client_secret=s%26e%3Dc");
  for (const std::string& line : request.headers) EXPECT_FALSE(line.starts_with("Authorization")) << line;
  EXPECT_EQ(request.url.find("s%26"), std::string::npos);
}

}  // namespace
