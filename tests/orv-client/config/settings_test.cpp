#include "config/settings.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "temp_dir.h"

using orv::detail::ca_bundle_problem;
using orv::detail::check_settings;
using orv::detail::client_settings;
using orv::detail::is_valid_host;

namespace {

const std::string good_host = "api.example.com";
const std::string good_token = "tok-0123abcd.ef-9";
const std::string endpoint_path = "/rest/2.0/ocr/v1/license_plate";

enum class setting { host, token };

struct Case {
  const char* label;
  setting which;
  std::string value;
  bool accepted;
};

// A refused token is always this long one with the fault inside, so that a
// message quoting it, or either half of it, is caught.
std::string token_with(const std::string& fault) { return "tok-0123abcd" + fault + "ef-9a1b2"; }

// Three labels of 63 bytes and a last one that makes up the length.
std::string name_of_length(std::size_t length) {
  const std::string full(63, 'a');
  return full + "." + full + "." + full + "." + std::string(length - 3 * 64, 'b');
}

std::string every_printable_byte_but_hash() {
  std::string bytes;
  for (char c = 0x21; c <= 0x7e; ++c) {
    if (c != '#') bytes += c;
  }
  return bytes;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"a single-label name", setting::host, "localhost", true},
      {"a dotted name", setting::host, "api.example.com", true},
      {"a name and a port", setting::host, "api.example.com:8443", true},
      {"letters of both cases", setting::host, "API.Example.COM", true},
      {"an underscore and digits", setting::host, "edge_2.a1.example.com", true},
      {"an international name in its ASCII form", setting::host, "xn--bcher-kva.example.com", true},
      {"an IPv4 address and a port", setting::host, "127.0.0.1:8443", true},
      {"an IPv4 address", setting::host, "192.0.2.7", true},
      {"a bracketed IPv6 address and a port", setting::host, "[::1]:8443", true},
      {"a bracketed IPv6 address", setting::host, "[2001:db8::7]", true},
      {"IPv6 with an IPv4 tail", setting::host, "[::ffff:192.0.2.7]:443", true},
      {"the lowest port", setting::host, "localhost:1", true},
      {"the highest port", setting::host, "localhost:65535", true},
      {"a port with a leading zero", setting::host, "localhost:08443", true},
      {"a label of 63 bytes", setting::host, std::string(63, 'a') + ".example.com", true},
      {"a name of 253 bytes", setting::host, name_of_length(253), true},

      {"nothing", setting::host, "", false},
      {"a port that is not a number", setting::host, "localhost:abc", false},
      {"a port above 65535", setting::host, "localhost:99999", false},
      {"the port just above 65535", setting::host, "localhost:65536", false},
      {"port 0", setting::host, "localhost:0", false},
      {"a signed port", setting::host, "localhost:+443", false},
      {"a colon without a port", setting::host, "localhost:", false},
      {"two ports", setting::host, "a:1:2", false},
      {"an IPv6 address without brackets", setting::host, "::1", false},
      {"an unclosed bracket", setting::host, "[::1", false},
      {"a colon after the bracket without a port", setting::host, "[::1]:", false},
      {"bytes after the bracket", setting::host, "[::1]x", false},
      {"an IPv4 address in brackets", setting::host, "[192.0.2.7]", false},
      {"an IPv6 zone", setting::host, "[fe80::1%25eth0]", false},
      {"a NUL byte after an IPv6 address in brackets", setting::host, std::string("[::1\0x]", 7), false},
      {"a backslash", setting::host, "host\\name", false},
      {"a line end before what looks like a scheme", setting::host, "a\nb://host", false},
      {"a trailing dot", setting::host, "localhost.", false},
      {"a leading dot", setting::host, ".example.com", false},
      {"an empty label", setting::host, "api..example.com", false},
      {"a label starting with a hyphen", setting::host, "-api.example.com", false},
      {"a label ending with a hyphen", setting::host, "api-.example.com", false},
      {"a label of 64 bytes", setting::host, std::string(64, 'a') + ".example.com", false},
      {"a name of 254 bytes", setting::host, name_of_length(254), false},
      {"three numbers", setting::host, "1.2.3", false},
      {"one number", setting::host, "2130706433", false},
      {"an octal-looking octet", setting::host, "010.0.0.1", false},
      {"a hexadecimal octet", setting::host, "0x7f.0.0.1", false},
      {"an octet above 255", setting::host, "999.1.1.1", false},
      {"five numbers", setting::host, "1.2.3.4.5", false},
      {"a numeric last label", setting::host, "example.123", false},
      {"a byte outside ASCII", setting::host, "b\xc3\xbc" "cher.example.com", false},
      {"a space", setting::host, "api example.com", false},
      {"a path", setting::host, "api.example.com/", false},
      {"a query", setting::host, "api.example.com?x=1", false},
      {"a fragment", setting::host, "api.example.com#f", false},
      {"user information", setting::host, "user@api.example.com", false},
      {"a line end", setting::host, "api.example.com\r\nX-Injected: 1", false},
      {"a delete byte", setting::host, "api.example.com\x7f", false},

      {"a token as tokens look", setting::token, good_token, true},
      {"every printable byte but #", setting::token, every_printable_byte_but_hash(), true},
      {"query punctuation", setting::token, "tok-0123abcd&x=y%2F+a/b?c:d", true},
      {"a single byte", setting::token, "~", true},

      {"nothing", setting::token, "", false},
      {"a hash", setting::token, token_with("#"), false},
      {"a space", setting::token, token_with(" "), false},
      {"a tab", setting::token, token_with("\t"), false},
      {"a line end", setting::token, token_with("\n"), false},
      {"a control byte", setting::token, token_with("\x01"), false},
      {"a delete byte", setting::token, token_with("\x7f"), false},
      {"the byte 0x80", setting::token, token_with("\x80"), false},
      {"the byte 0xFF", setting::token, token_with("\xff"), false},
      {"UTF-8 text", setting::token, token_with("\xc3\xa9"), false},
  };
  return table;
}

struct url_deleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return "(none)";
  std::string copy = text;
  curl_free(text);
  return copy;
}

// What passes must also pass libcurl's own URL parser unchanged, so that the
// request goes out to that host with the whole token.
void expect_libcurl_takes(const client_settings& settings) {
  const std::string url = "https://" + settings.host + endpoint_path + "?access_token=" + settings.access_token;
  const std::unique_ptr<CURLU, url_deleter> parsed(curl_url());
  ASSERT_TRUE(parsed);
  ASSERT_EQ(curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0), CURLUE_OK);
  EXPECT_EQ(url_part(parsed.get(), CURLUPART_PATH), endpoint_path);
  EXPECT_EQ(url_part(parsed.get(), CURLUPART_QUERY), "access_token=" + settings.access_token);
  EXPECT_EQ(settings.host.rfind(url_part(parsed.get(), CURLUPART_HOST), 0), 0u);
}

void expect_refusal_names(const std::string& problem, const char* variable, const std::string& token) {
  EXPECT_NE(problem.find(variable), std::string::npos) << problem;
  EXPECT_EQ(problem.find('\n'), std::string::npos) << problem;
  const std::size_t half = token.size() / 2;
  for (const std::string& secret : {token, token.substr(0, half), token.substr(half)}) {
    if (secret.empty()) continue;
    EXPECT_EQ(problem.find(secret), std::string::npos) << problem;
  }
}

TEST(CheckSettings, TakesWhatLibcurlSendsUnchangedAndNamesTheVariableOtherwise) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string(c.which == setting::host ? "ORV_HOST: " : "ORV_ACCESS_TOKEN: ") + c.label);
    client_settings settings{good_token, good_host, ""};
    (c.which == setting::host ? settings.host : settings.access_token) = c.value;

    std::string problem;
    const bool accepted = check_settings(settings, problem);
    EXPECT_EQ(accepted, c.accepted) << problem;
    EXPECT_EQ(is_valid_host(settings.host), c.which == setting::token || c.accepted);
    if (accepted) {
      expect_libcurl_takes(settings);
    } else {
      expect_refusal_names(problem, c.which == setting::host ? "ORV_HOST" : "ORV_ACCESS_TOKEN",
                           settings.access_token);
    }
  }
}

const std::string pem_certificate =
    "-----BEGIN CERTIFICATE-----\nMIIBmadeupbutshapedlikePEM\n-----END CERTIFICATE-----\n";

std::string write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(CaBundleProblem, TakesRegularFilesWithACertificateAndSaysWhyNotOtherwise) {
  const orv_test::temp_dir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string fifo = scratch.path() + "/bundle.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The marker cut by the 16 KiB reads: found only if the tail carries over.
  const std::string straddling = std::string(16384 - 10, '#') + pem_certificate;
  struct BundleCase {
    const char* label;
    std::string path;
    const char* says;  // nullptr when the file is taken
  };
  const std::vector<BundleCase> cases = {
      {"one certificate", write_file(scratch.path() + "/one.pem", pem_certificate), nullptr},
      {"text around it", write_file(scratch.path() + "/text.pem", "# company CA\n" + pem_certificate + "tail\n"),
       nullptr},
      {"marker across two reads", write_file(scratch.path() + "/long.pem", straddling), nullptr},
      {"missing", scratch.path() + "/missing.pem", "cannot be opened: No such file or directory"},
      {"directory", scratch.path(), "is a directory"},
      {"FIFO, opened without blocking", fifo, "is not a regular file"},
      {"character device", "/dev/null", "is not a regular file"},
      {"empty file", write_file(scratch.path() + "/empty.pem", ""), "holds no certificate"},
      {"a key, no certificate",
       write_file(scratch.path() + "/key.pem", "-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n"),
       "holds no certificate"},
      {"marker cut short", write_file(scratch.path() + "/cut.pem", "-----BEGIN CERTIFICATE----\n"),
       "holds no certificate"},
  };
  for (const BundleCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string reason = ca_bundle_problem(c.path);
    if (c.says == nullptr) {
      EXPECT_EQ(reason, "");
    } else {
      EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
    }
  }
}

TEST(CheckSettings, ChecksTheCaBundleOnlyWhenOneIsSet) {
  const orv_test::temp_dir scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::string problem;
  EXPECT_TRUE(check_settings({good_token, good_host, ""}, problem)) << problem;
  const std::string good = write_file(scratch.path() + "/ca.pem", pem_certificate);
  EXPECT_TRUE(check_settings({good_token, good_host, good}, problem)) << problem;

  const std::string missing = scratch.path() + "/missing.pem";
  ASSERT_FALSE(check_settings({good_token, good_host, missing}, problem));
  expect_refusal_names(problem, "ORV_CA_BUNDLE", good_token);
  EXPECT_NE(problem.find(missing + " cannot be opened"), std::string::npos) << problem;
}

}  // namespace
