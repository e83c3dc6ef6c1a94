/*
 * Checks how the client credentials and the token cache setting are read from a set of variables.
 * The variables are passed in as a struct, so no test touches the process environment. Each reader
 * returns an optional and fills in a problem text when it refuses, and the tests look for a
 * telling fragment of that text. They also check that a refusal does not quote the secret. The
 * secret file tests use real files in a temporary directory.
 */
#include "token/client_credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "temp_dir.h"

namespace {

using orv::detail::credential_variables;

// Shared by the rows and the leak check, so a problem text that quoted the secret would be found.
constexpr const char* secret = "sec-9f8e7d";

// An empty string stands for a variable that is not set, which is how the rows leave one out.
credential_variables pair(std::string id, std::string client_secret = "", std::string secret_file = "",
                          std::string auth = "") {
  credential_variables variables;
  variables.client_id = std::move(id);
  variables.client_secret = std::move(client_secret);
  variables.client_secret_file = std::move(secret_file);
  variables.client_auth = std::move(auth);
  return variables;
}

credential_variables cache(std::string token_cache, std::string xdg_cache_home, std::string home) {
  credential_variables variables;
  variables.token_cache = std::move(token_cache);
  variables.xdg_cache_home = std::move(xdg_cache_home);
  variables.home = std::move(home);
  return variables;
}

// problem is a fragment to search for, not the whole text.
struct Case {
  const char* name;
  credential_variables variables;
  const char* problem;  // nullptr: accepted
};

// With both secret forms given the refusal is about the clash, not about the file that does not
// exist. A lone secret or secret file is answered by naming the missing id, and with nothing set
// the access token is named instead.
const Case cases[] = {
    {"NoneOfThree", pair(""), "ORV_ACCESS_TOKEN is not set"},
    {"IdAlone", pair("client-7"), "ORV_CLIENT_SECRET is not set"},
    {"SecretAlone", pair("", secret), "ORV_CLIENT_ID is not set"},
    {"SecretFileAlone", pair("", "", "/nonexistent"), "ORV_CLIENT_ID is not set"},
    {"BothSecretForms", pair("client-7", secret, "/nonexistent"), "both set"},
    {"UnknownAuth", pair("client-7", secret, "", "digest"), "ORV_CLIENT_AUTH must be basic"},
    {"SecretFileMissing", pair("client-7", "", "/nonexistent/secret"), "ORV_CLIENT_SECRET_FILE: cannot open"},
    {"SecretFileADirectory", pair("client-7", "", "/"), "ORV_CLIENT_SECRET_FILE: / is not a regular file"},
    {"Pair", pair("client-7", secret), nullptr},
    {"PairBasic", pair("client-7", secret, "", "basic"), nullptr},
    {"PairBody", pair("client-7", secret, "", "body"), nullptr},
};

class Credentials : public testing::TestWithParam<Case> {};

TEST_P(Credentials, ReadOrRefused) {
  std::string problem;
  const auto credentials = orv::detail::read_client_credentials(GetParam().variables, problem);
  if (GetParam().problem == nullptr) {
    ASSERT_TRUE(credentials) << problem;
    EXPECT_EQ(credentials->secret, secret);
    // Both an unset client_auth and "basic" give basic; only "body" selects the other form.
    const bool body = GetParam().variables.client_auth == "body";
    EXPECT_EQ(credentials->authentication,
              body ? orv::detail::client_authentication::body : orv::detail::client_authentication::basic);
    return;
  }
  EXPECT_FALSE(credentials);
  EXPECT_NE(problem.find(GetParam().problem), std::string::npos) << problem;
  // Bites on the rows that pass the secret in a variable and are refused, such as UnknownAuth.
  EXPECT_EQ(problem.find(secret), std::string::npos) << problem;
}

INSTANTIATE_TEST_SUITE_P(Settings, Credentials, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The counter is static, so two files in one directory do not overwrite each other.
std::string write_file(const orv_test::temp_dir& dir, const std::string& content) {
  static int files = 0;
  const std::string path = dir.path() + "/secret-" + std::to_string(++files);
  // The unnamed stream is destroyed at the end of this statement, so the content is flushed and
  // the file closed before the path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(SecretFile, FirstLineIsTheSecret) {
  const orv_test::temp_dir dir;
  // The largest file taken: exactly 64 KiB, the secret's line and padding.
  const std::string largest = "sec-1\n" + std::string(64 * 1024 - 6, 'p');
  // The line ending, LF or CRLF, is not part of the secret, and it may be missing. The largest
  // file is 6 + 65530 = 65536 bytes, exactly at the limit.
  for (const std::string& content : {std::string("sec-1\n"), std::string("sec-1"), std::string("sec-1\r\n"),
                                     std::string("sec-1\nsecond line\n"), largest}) {
    std::string problem;
    const auto credentials =
        orv::detail::read_client_credentials(pair("client-7", "", write_file(dir, content)), problem);
    ASSERT_TRUE(credentials) << problem;
    EXPECT_EQ(credentials->secret, "sec-1");
  }
}

TEST(SecretFile, RefusedWithoutQuotingIt) {
  const orv_test::temp_dir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Refused {
    std::string path;
    const char* problem;
  };
  // An empty first line is refused instead of skipped, even though the second holds a usable
  // value. The second file is 65537 bytes, one over the limit.
  const Refused refused[] = {
      {write_file(dir, "\nsec-1\n"), "first line of"},
      {write_file(dir, std::string(64 * 1024 + 1, 's')), "larger than 64 KiB"},
      {fifo, "is not a regular file"},  // opened without blocking, so no writer is waited for
  };
  for (const Refused& r : refused) {
    std::string problem;
    EXPECT_FALSE(orv::detail::read_client_credentials(pair("client-7", "", r.path), problem));
    EXPECT_NE(problem.find(r.problem), std::string::npos) << problem;
    // Only the first file contains this text, on its second line, so that row is the one that
    // could fail here.
    EXPECT_EQ(problem.find("sec-1"), std::string::npos) << problem;
  }
}

TEST(TokenCacheSetting, DefaultsAndChoices) {
  struct Row {
    credential_variables variables;
    bool enabled;
    const char* directory;
  };
  // A directory given outright is used as it is, while the two defaults get "orv" appended. A
  // relative XDG_CACHE_HOME is passed over in favour of the home directory. With nothing to build
  // a path from, the cache is switched off without a problem.
  const Row rows[] = {
      {cache("off", "/x", "/h"), false, ""},
      {cache("/var/cache/me", "", "/h"), true, "/var/cache/me"},
      {cache("", "/x", "/h"), true, "/x/orv"},
      {cache("", "relative", "/h"), true, "/h/.cache/orv"},
      {cache("", "", "/h"), true, "/h/.cache/orv"},
      {cache("", "", ""), false, ""},
  };
  for (const Row& row : rows) {
    std::string problem;
    const auto setting = orv::detail::read_token_cache_setting(row.variables, problem);
    // A disabled cache is still a valid setting; an empty optional is kept for values that are
    // refused.
    ASSERT_TRUE(setting) << problem;
    EXPECT_EQ(setting->enabled, row.enabled) << row.directory;
    EXPECT_EQ(setting->directory, row.directory);
  }
  std::string problem;
  // "cache" is neither "off" nor an absolute path, so it is refused and not resolved against the
  // working directory.
  EXPECT_FALSE(orv::detail::read_token_cache_setting(cache("cache", "", ""), problem));
  EXPECT_NE(problem.find("ORV_TOKEN_CACHE"), std::string::npos);
}

}  // namespace
