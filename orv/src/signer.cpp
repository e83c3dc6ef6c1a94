#include "orv/signer.h"

#include <cstdlib>

#include "orv/canonical.h"
#include "orv/hmac.h"
#include "orv/text.h"
#include "orv/url.h"
#include "orv/version.h"
#include "sign_at.h"

// The scheme's version and the validity, in seconds, that every signature
// announces; the names are the ones the scheme itself uses.
static constexpr int __KIV_VERSION__ = 1;
static constexpr int __KIV_EXPIRE__ = 1800;

namespace orv {
namespace {

std::string access_token_url() {
  const char* host = std::getenv("ORV_HOST");
  std::string url = "https://";
  url += host == nullptr ? "" : host;
  url += "/oauth/2.0/token";
  return url;
}

// The version text of this library.
[[maybe_unused]] constexpr const char* ORV_SDK_VERSION = ORV_VERSION;
// The name under which a libcurl error code is reported.
[[maybe_unused]] constexpr const char* CURL_ERROR_CODE = "curl_error_code";
// The service's OAuth 2.0 token endpoint on the host ORV_HOST names.
[[maybe_unused]] const std::string ACCESS_TOKEN_URL = access_token_url();
// An empty string map.
[[maybe_unused]] const string_map null;

std::string auth_prefix(const std::string& access_key, const std::string& timestamp) {
  return "kiv-auth-v" + std::to_string(__KIV_VERSION__) + "/" + access_key + "/" + timestamp + "/" +
         std::to_string(__KIV_EXPIRE__);
}

// The service rebuilds exactly this text, so nothing here may be normalised
// beyond what the canonical forms do. No line end follows the header block.
std::string canonical_request(std::string method, const std::string& url, string_map& params,
                              string_map& headers) {
  const std::string header_block = canonicalize_headers(headers);
  const std::string query = canonicalize_params(params);
  const std::string path = url_encode(get_path(url), false);
  return to_upper(std::move(method)) + "\n" + path + "\n" + query + "\n" + header_block;
}

}  // namespace

signing_texts sign_at(std::string method, const std::string& url, string_map& params, string_map& headers,
                      const std::string& access_key, const std::string& secret_key, std::int64_t seconds) {
  url_parse(url, params);
  headers["Host"] = get_host(url);
  const std::string timestamp = utc_time(seconds);
  headers["x-kiv-date"] = timestamp;

  signing_texts texts;
  texts.auth_prefix = auth_prefix(access_key, timestamp);
  // The secret key's only use: it never reaches a header or any other text.
  const std::string signing_key = hmac_sha256(texts.auth_prefix, secret_key);

  texts.canonical_request = canonical_request(std::move(method), url, params, headers);
  // Keyed with the hexadecimal text of the signing key, not its bytes.
  const std::string signature = hmac_sha256(texts.canonical_request, signing_key);

  // Listed before "authorization" is set, so only an earlier call's entry is
  // among the signed headers.
  const std::string signed_headers = get_headers_keys(headers);
  headers["authorization"] = texts.auth_prefix + "/" + signed_headers + "/" + signature;
  return texts;
}

void sign(std::string method, std::string& url, string_map& params, string_map& headers,
          std::string& access_key, std::string& secret_key) {
  sign_at(std::move(method), url, params, headers, access_key, secret_key, now());
}

signing_texts sign_and_explain(std::string method, std::string& url, string_map& params, string_map& headers,
                               std::string& access_key, std::string& secret_key) {
  return sign_at(std::move(method), url, params, headers, access_key, secret_key, now());
}

}  // namespace orv
