/*
 * Checks signing against expected files, against an independently computed HMAC, and against
 * sign_at itself run again at a known second. A case folder's request is parsed into a
 * signing_request, whose maps signing changes in place; the maps are then written back as request
 * lines and compared as text. Calls that read the clock are tested by finding the second they
 * stamped and signing fresh copies of the input with it.
 */
#include "orv/signer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "orv/text.h"
#include "reference_hmac.h"
#include "sign_at.h"

namespace {

// One folder per case: "request" in, and the "canonical-request",
// "authorization" and "signed" (the maps after signing, but "authorization")
// that must come out. matches_python.py recomputes the expected files from
// the request with Python's hmac and urllib.parse.
const std::filesystem::path cases_folder = ORV_SIGNER_CASES;

struct signing_request {
  std::string method;
  std::string url;
  std::int64_t seconds = 0;
  std::string access_key;
  std::string secret_key;
  orv::string_map params;
  orv::string_map headers;
};

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as empty
// text, which never equals a compared text that ends in a newline.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// "name value" lines; params "key=value" and headers "key: value", each
// value to the end of its line.
bool parse_request(const std::string& text, signing_request& request) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Only the first space splits, so a value keeps its own spaces. An empty line has no space and
    // fails the parse.
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) return false;
    const std::string name = line.substr(0, space);
    const std::string value = line.substr(space + 1);
    // Used by the param and header lines alone. The first "=" splits, so "param a=b=c" gives the
    // key "a" and the value "b=c"; a param line without one falls through to the final else and is
    // refused.
    const std::size_t equals = value.find('=');
    const std::size_t colon = value.find(": ");
    if (name == "method") {
      request.method = value;
    } else if (name == "url") {
      request.url = value;
    } else if (name == "time") {
      // stoll throws when the value does not start with a number, so such a line leaves the
      // function by an exception and not by the false result.
      request.seconds = std::stoll(value);
    } else if (name == "access-key") {
      request.access_key = value;
    } else if (name == "secret-key") {
      request.secret_key = value;
    } else if (name == "param" && equals != std::string::npos) {
      request.params[value.substr(0, equals)] = value.substr(equals + 1);
    } else if (name == "header" && colon != std::string::npos) {
      // The 2 steps over both the colon and the space after it.
      request.headers[value.substr(0, colon)] = value.substr(colon + 2);
    } else {
      return false;
    }
  }
  return true;
}

// The maps in the request file's own lines, in map order, "authorization"
// left out: it has a file of its own.
std::string signed_maps_text(const orv::string_map& params, const orv::string_map& headers) {
  std::string text;
  for (const auto& [key, value] : params) text += "param " + key + "=" + value + "\n";
  for (const auto& [key, value] : headers) {
    if (key != "authorization") text += "header " + key + ": " + value + "\n";
  }
  return text;
}

// Searches for the secret as a substring, so it is found inside a longer text too. The secret must
// not be empty: an empty string is found at position 0 of every text, and each check would fail.
void expect_no_secret(const orv::string_map& map, const std::string& secret_key) {
  for (const auto& [key, value] : map) {
    EXPECT_EQ(key.find(secret_key), std::string::npos) << key;
    EXPECT_EQ(value.find(secret_key), std::string::npos) << key << " holds the secret key";
  }
}

// Runs before the first test, to give the suite its parameters. The error code turns a folder that
// cannot be opened into an empty list, where the plain constructor would throw. Directory order is
// unspecified, so the names are sorted to keep the order of the cases stable.
std::vector<std::string> case_names() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(cases_folder, error)) {
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class SigningCase : public testing::TestWithParam<std::string> {};

TEST_P(SigningCase, GivesTheExpectedFiles) {
  const std::filesystem::path folder = cases_folder / GetParam();
  signing_request request;
  ASSERT_TRUE(parse_request(read_file(folder / "request"), request)) << folder / "request";
  // Signing gets this copy, so that request.url is still there to compare it with afterwards.
  std::string url = request.url;
  const std::string access_key = request.access_key;
  const std::string secret_key = request.secret_key;

  const orv::signing_texts texts = orv::sign_at(request.method, url, request.params, request.headers, access_key,
                                                secret_key, request.seconds);

  // The expected files end in a newline that the signed texts do not have, so it is added here and
  // for the authorization below.
  EXPECT_EQ(texts.canonical_request + "\n", read_file(folder / "canonical-request")) << "canonical-request";
  // An ASSERT, because operator[] in the next lines would insert an empty value for a missing
  // header and hide that it was never set.
  ASSERT_EQ(request.headers.count("authorization"), 1u);
  EXPECT_EQ(request.headers["authorization"] + "\n", read_file(folder / "authorization")) << "authorization";
  EXPECT_EQ(signed_maps_text(request.params, request.headers), read_file(folder / "signed")) << "signed";
  // The prefix is the authorization's start, as it was hashed.
  EXPECT_EQ(request.headers["authorization"].rfind(texts.auth_prefix + "/", 0), 0u) << texts.auth_prefix;

  EXPECT_EQ(url, request.url);
  expect_no_secret(request.params, secret_key);
  expect_no_secret(request.headers, secret_key);
  EXPECT_EQ(texts.canonical_request.find(secret_key), std::string::npos);
  EXPECT_EQ(texts.auth_prefix.find(secret_key), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Folders, SigningCase, testing::ValuesIn(case_names()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           // GoogleTest takes only letters, digits and underscores in a case name,
                           // so "known-request" becomes "known_request". Two folders that differ
                           // only in "-" and "_" would end up with the same name, which GoogleTest
                           // refuses.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// Without any case folder SigningCase would have nothing to run and so nothing to fail; this test
// fails in its place.
TEST(SigningCases, AreThere) { EXPECT_FALSE(case_names().empty()) << cases_folder; }

// The known-request folder's authorization is compared with a signature made from these two, so
// neither can change without that file.
const std::string access_key = "ak-0123abcd";
const std::string secret_key = "sk-never-leaks/9f3A";

// The second call finds the first call's "authorization" in the map and
// signs and lists it like any caller header.
TEST(SignAt, SecondCallSignsTheFirstAuthorization) {
  const std::string url = "https://host/v1/x?b=2";
  orv::string_map params;
  orv::string_map headers;

  // Both calls share the maps, which makes the first call's output the second call's input. The
  // calls are 60 seconds apart, so their stamps differ: 01:46:40 and 01:47:40.
  orv::sign_at("GET", url, params, headers, access_key, secret_key, 1000000000);
  const std::string first_authorization = headers["authorization"];
  ASSERT_EQ(first_authorization + "\n", read_file(cases_folder / "known-request" / "authorization"));
  const orv::signing_texts second = orv::sign_at("GET", url, params, headers, access_key, secret_key, 1000000060);

  // The first authorization stands here percent-encoded, "/" as %2F, ":" as %3A and ";" as %3B.
  // Its last 64 characters are the signature, 32 bytes in hex, which encoding leaves as they are.
  const std::string expected_request =
      "GET\n/v1/x\nb=2\nauthorization:kiv-auth-v1%2Fak-0123abcd%2F2001-09-09T01%3A46%3A40Z%2F1800%2F"
      "host%3Bx-kiv-date%2F" +
      first_authorization.substr(first_authorization.size() - 64) +
      "\nhost:host\nx-kiv-date:2001-09-09T01%3A47%3A40Z";
  EXPECT_EQ(second.canonical_request, expected_request);
  const std::string prefix = "kiv-auth-v1/ak-0123abcd/2001-09-09T01:47:40Z/1800";
  EXPECT_EQ(second.auth_prefix, prefix);
  // Signing hashes twice: the prefix under the secret key, then the canonical request under the
  // result. The second key is the hex text of the first digest, not its raw bytes.
  const std::string signing_key = reference_hmac_sha256(prefix, secret_key);
  // The list of signed headers names host before authorization, while the canonical request has
  // the authorization line first.
  EXPECT_EQ(headers["authorization"], prefix + "/host;authorization;x-kiv-date/" +
                                          reference_hmac_sha256(expected_request, signing_key));
  EXPECT_EQ(headers.size(), 3u);
  // The caller's params began empty; "b" comes from the URL's query, which signing adds to the
  // map.
  EXPECT_EQ(params, (orv::string_map{{"b", "2"}}));
}

// The one second in [before, after] whose stamp the headers carry, or -1.
std::int64_t stamped_second(const orv::string_map& headers, std::int64_t before, std::int64_t after) {
  // Both ends are included, as the clock may move on between the caller's readings and the stamp.
  // A map without "x-kiv-date" makes at() throw.
  for (std::int64_t second = before; second <= after; ++second) {
    if (orv::utc_time(second) == headers.at("x-kiv-date")) return second;
  }
  return -1;
}

// sign and sign_and_explain are sign_at at the time of the call: the same
// maps, and the texts that signing hashed.
TEST(Sign, IsSignAtTheCurrentTime) {
  const orv::string_map caller_params{{"a", "1"}};
  const orv::string_map caller_headers{{"Content-Type", "text/plain"}};
  for (const bool explain : {false, true}) {
    std::string url = "https://api.example.com/v1/x?b=2";
    std::string access = access_key;
    std::string secret = secret_key;
    orv::string_map params = caller_params;
    orv::string_map headers = caller_headers;

    // The clock is read on both sides of the call, so the stamped second has to lie between the
    // two readings.
    const std::int64_t before = orv::now();
    orv::signing_texts texts;
    if (explain) {
      texts = orv::sign_and_explain("post", url, params, headers, access, secret);
    } else {
      orv::sign("post", url, params, headers, access, secret);
    }
    const std::int64_t after = orv::now();

    const std::int64_t second = stamped_second(headers, before, after);
    ASSERT_NE(second, -1) << headers["x-kiv-date"];
    orv::string_map expected_params = caller_params;
    orv::string_map expected_headers = caller_headers;
    // Signs untouched copies of the caller's maps at the second just found. This holds sign to
    // whatever sign_at gives; that sign_at itself is right is for the tests above to show.
    const orv::signing_texts expected_texts =
        orv::sign_at("post", url, expected_params, expected_headers, access_key, secret_key, second);
    EXPECT_EQ(params, expected_params);
    EXPECT_EQ(headers, expected_headers);
    if (explain) {
      EXPECT_EQ(texts.canonical_request, expected_texts.canonical_request);
      EXPECT_EQ(texts.auth_prefix, expected_texts.auth_prefix);
    }
    EXPECT_EQ(url, "https://api.example.com/v1/x?b=2");
    EXPECT_EQ(access, access_key);
    EXPECT_EQ(secret, secret_key);
  }
}

}  // namespace
