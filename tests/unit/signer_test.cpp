/*
 * Checks request signing by computing the signature a second time with an independent HMAC. A case
 * states the canonical request by hand with a placeholder for the date, since sign stamps the
 * current time itself; the helpers take the date from the signed headers, put it into the template
 * and compare the whole authorization value. The tests also check which parameters and headers
 * sign adds, that its other inputs stay unchanged, and that the secret key does not turn up in the
 * maps.
 */
#include "orv/signer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "orv/text.h"
#include "reference_hmac.h"

namespace {

const std::string access_key = "AKIDexample";
const std::string secret_key = "sk-never-leaks/9f3A";

// The few escapes the expected texts need, written out by hand so that the
// check does not lean on the encoder under test.
std::string escape_by_hand(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case ':': escaped += "%3A"; break;
      case '/': escaped += "%2F"; break;
      case ';': escaped += "%3B"; break;
      // Anything else passes unescaped, so this fits only texts whose special characters are the
      // three above.
      default: escaped += c;
    }
  }
  return escaped;
}

// Expected canonical requests name the stamped date as @DATE@.
std::string splice_date(std::string canonical_template, const std::string& date) {
  const std::string placeholder = "@DATE@";
  const std::size_t at = canonical_template.find(placeholder);
  // The template holds encoded text, so the date goes in encoded too: 01:46:40Z becomes
  // 01%3A46%3A40Z. Only the first placeholder is replaced, and a template without one comes back
  // as it was.
  if (at != std::string::npos) canonical_template.replace(at, placeholder.size(), escape_by_hand(date));
  return canonical_template;
}

// True for an empty text, so the caller checks the length as well.
bool is_lower_hex(const std::string& text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The date must be what utc_time gave for some second while sign ran.
bool stamped_between(const std::string& date, std::int64_t before, std::int64_t after) {
  // Both ends are included, because the clock may move to the next second while sign runs.
  for (std::int64_t second = before; second <= after; ++second) {
    if (orv::utc_time(second) == date) return true;
  }
  return false;
}

// Recomputes the authorization from the stamped date with EVP_MAC: the auth
// prefix, the signing key and the signature over the expected canonical
// request. Agreement proves that request byte for byte.
void expect_authorization(const orv::string_map& headers, const std::string& canonical_template,
                          const std::string& signed_headers) {
  // Both headers must be there before at() reads them, as it throws for a missing key.
  ASSERT_EQ(headers.count("x-kiv-date"), 1u);
  ASSERT_EQ(headers.count("authorization"), 1u);
  const std::string& date = headers.at("x-kiv-date");
  // The prefix is part of the header and also the message from which the signing key is made, so
  // the date and the 1800 are covered by the signature.
  const std::string prefix = "kiv-auth-v1/" + access_key + "/" + date + "/1800";
  // Message first, key second: the secret key is used only here, and the resulting text is the key
  // for the canonical request below.
  const std::string signing_key = reference_hmac_sha256(prefix, secret_key);
  const std::string signature = reference_hmac_sha256(splice_date(canonical_template, date), signing_key);
  ASSERT_EQ(signature.size(), 64u);
  // Layout: prefix, signed header names, signature, joined by slashes.
  EXPECT_EQ(headers.at("authorization"), prefix + "/" + signed_headers + "/" + signature);
}

void expect_no_secret(const orv::string_map& map) {
  for (const auto& [key, value] : map) {
    EXPECT_EQ(key.find(secret_key), std::string::npos) << key;
    // The message names the key of the entry but does not print its value.
    EXPECT_EQ(value.find(secret_key), std::string::npos) << key << " holds the secret key";
  }
}

TEST(Sign, KnownRequestFieldByField) {
  std::string url = "https://host/v1/x?b=2";
  std::string access = access_key;
  std::string secret = secret_key;
  orv::string_map params;
  orv::string_map headers;

  // Taken on both sides of the call to bound the second that sign may have stamped.
  const std::int64_t before = orv::now();
  orv::sign("GET", url, params, headers, access, secret);
  const std::int64_t after = orv::now();

  // The query of the URL has been added to the empty parameter map.
  EXPECT_EQ(params, (orv::string_map{{"b", "2"}}));
  // Exactly Host, x-kiv-date and authorization; nothing else may be added.
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers["Host"], "host");
  const std::string date = headers["x-kiv-date"];
  EXPECT_TRUE(stamped_between(date, before, after)) << date;

  const std::string& authorization = headers["authorization"];
  const std::string expected_start = "kiv-auth-v1/" + access_key + "/" + date + "/1800/host;x-kiv-date/";
  ASSERT_EQ(authorization.substr(0, expected_start.size()), expected_start);
  // What follows the list of names must be the signature alone, 64 hex digits for the 32 bytes of
  // SHA-256.
  const std::string signature = authorization.substr(expected_start.size());
  EXPECT_EQ(signature.size(), 64u);
  EXPECT_TRUE(is_lower_hex(signature)) << signature;

  // The canonical request is the method, the path, the query and the header lines, joined by line
  // ends with none at the close.
  expect_authorization(headers, "GET\n/v1/x\nb=2\nhost:host\nx-kiv-date:@DATE@", "host;x-kiv-date");
  EXPECT_EQ(url, "https://host/v1/x?b=2");
  EXPECT_EQ(access, access_key);
  EXPECT_EQ(secret, secret_key);
}

struct SignCase {
  const char* name;
  std::string method;
  std::string url;
  // What the caller passes in; params_after is the same map once the URL's query is merged into
  // it.
  orv::string_map params_before;
  orv::string_map headers_before;
  std::string host;
  orv::string_map params_after;
  std::string canonical_request;  // @DATE@ stands for the encoded stamp
  std::string signed_headers;
};

void PrintTo(const SignCase& c, std::ostream* out) { *out << c.name; }

class Signing : public testing::TestWithParam<SignCase> {};

TEST_P(Signing, SignsTheCanonicalRequest) {
  const auto& c = GetParam();
  std::string url = c.url;
  std::string access = access_key;
  std::string secret = secret_key;
  orv::string_map params = c.params_before;
  orv::string_map headers = c.headers_before;

  orv::sign(c.method, url, params, headers, access, secret);

  EXPECT_EQ(params, c.params_after);
  // Built from the caller's headers plus the three that sign sets. Date and authorization are
  // copied from the result because they change with the time; expect_authorization checks them
  // below.
  orv::string_map expected_headers = c.headers_before;
  expected_headers["Host"] = c.host;
  expected_headers["x-kiv-date"] = headers["x-kiv-date"];
  expected_headers["authorization"] = headers["authorization"];
  EXPECT_EQ(headers, expected_headers);
  expect_authorization(headers, c.canonical_request, c.signed_headers);

  expect_no_secret(params);
  expect_no_secret(headers);
  EXPECT_EQ(url, c.url);
  EXPECT_EQ(access, access_key);
  EXPECT_EQ(secret, secret_key);
}

// Text is encoded as it stands, so "%41" becomes "%2541", and an empty path is signed as "/". On a
// clash the URL wins: the caller's b=old ends as b=2. Header names are matched by exact case:
// "Host" is replaced, while "host" stays and is signed beside it. In the last case the name list
// follows the map's order, capitals first, so "content-type;host" precedes "accept", whereas the
// header lines are sorted by their lower-case text.
INSTANTIATE_TEST_SUITE_P(
    Requests, Signing,
    testing::Values(
        SignCase{"KnownRequest", "GET", "https://host/v1/x?b=2", {}, {}, "host", {{"b", "2"}},
                 "GET\n/v1/x\nb=2\nhost:host\nx-kiv-date:@DATE@", "host;x-kiv-date"},
        SignCase{"MethodUpperCased", "post", "https://host/v1/x?b=2", {}, {}, "host", {{"b", "2"}},
                 "POST\n/v1/x\nb=2\nhost:host\nx-kiv-date:@DATE@", "host;x-kiv-date"},
        SignCase{"MethodNotValidated", "m-Search", "https://host/", {}, {}, "host", {},
                 "M-SEARCH\n/\n\nhost:host\nx-kiv-date:@DATE@", "host;x-kiv-date"},
        SignCase{"NoQueryGivesEmptyLine", "GET", "https://host/p", {}, {}, "host", {},
                 "GET\n/p\n\nhost:host\nx-kiv-date:@DATE@", "host;x-kiv-date"},
        SignCase{"AlreadyEncodedIsEncodedAgain", "GET", "https://host/a%20b?q=%41", {}, {}, "host",
                 {{"q", "%41"}}, "GET\n/a%2520b\nq=%2541\nhost:host\nx-kiv-date:@DATE@", "host;x-kiv-date"},
        SignCase{"PathKeepsSlashesAndUnreserved", "GET", "https://host/a b/~c.d_e-f/\xe4", {}, {}, "host", {},
                 "GET\n/a%20b/~c.d_e-f/%E4\n\nhost:host\nx-kiv-date:@DATE@", "host;x-kiv-date"},
        // "-" sorts before "=", so the query's items stand otherwise than its keys.
        SignCase{"QueryItemsSortedAsWholeTexts", "GET", "https://host/p?a=1&a-b=2", {}, {}, "host",
                 {{"a", "1"}, {"a-b", "2"}}, "GET\n/p\na-b=2&a=1\nhost:host\nx-kiv-date:@DATE@", "host;x-kiv-date"},
        SignCase{"QueryStraightAfterHost", "GET", "https://host?x=/y", {}, {}, "host", {{"x", "/y"}},
                 "GET\n/\nx=%2Fy\nhost:host\nx-kiv-date:@DATE@", "host;x-kiv-date"},
        SignCase{"CallerLowerCaseHostSignedToo", "GET", "https://host/p", {}, {{"host", "other"}}, "host", {},
                 "GET\n/p\n\nhost:host\nhost:other\nx-kiv-date:@DATE@", "host;host;x-kiv-date"},
        SignCase{"CallerHostReplaced", "GET", "https://host/p", {}, {{"Host", "stale"}}, "host", {},
                 "GET\n/p\n\nhost:host\nx-kiv-date:@DATE@", "host;x-kiv-date"},
        SignCase{"EarlierAuthorizationSigned", "GET", "https://host/p", {},
                 {{"authorization", "kiv-auth-v1/AK/old/1800/host/abc"}}, "host", {},
                 "GET\n/p\n\nauthorization:kiv-auth-v1%2FAK%2Fold%2F1800%2Fhost%2Fabc\nhost:host\n"
                 "x-kiv-date:@DATE@",
                 "host;authorization;x-kiv-date"},
        SignCase{"CallerParamsAndHeadersMerged", "PUT", "https://host:8443/p/q?b=2&c=x y",
                 {{"a", "1"}, {"b", "old"}}, {{"Content-Type", "text/plain"}, {"accept", "*/*"}}, "host:8443",
                 {{"a", "1"}, {"b", "2"}, {"c", "x y"}},
                 "PUT\n/p/q\na=1&b=2&c=x%20y\naccept:%2A%2F%2A\ncontent-type:text%2Fplain\nhost:host%3A8443\n"
                 "x-kiv-date:@DATE@",
                 "content-type;host;accept;x-kiv-date"}),
    [](const testing::TestParamInfo<SignCase>& info) { return std::string(info.param.name); });

// A leftover authorization header is signed like any other, so using the same map twice gives a
// different canonical request. A caller who wants the plain form again has to remove that header
// first; the date needs no such care, as it is replaced.
TEST(Sign, SecondCallSignsTheFirstAuthorization) {
  std::string url = "https://host/v1/x?b=2";
  std::string access = access_key;
  std::string secret = secret_key;
  orv::string_map params;
  orv::string_map headers;

  orv::sign("GET", url, params, headers, access, secret);
  // Copied now, because the second call overwrites the entry and the expected request needs the
  // earlier value.
  const std::string first_authorization = headers["authorization"];
  orv::sign("GET", url, params, headers, access, secret);

  ASSERT_EQ(headers.size(), 3u);
  expect_authorization(
      headers,
      "GET\n/v1/x\nb=2\nauthorization:" + escape_by_hand(first_authorization) + "\nhost:host\nx-kiv-date:@DATE@",
      "host;authorization;x-kiv-date");
  EXPECT_EQ(params, (orv::string_map{{"b", "2"}}));
  expect_no_secret(headers);
}

}  // namespace
