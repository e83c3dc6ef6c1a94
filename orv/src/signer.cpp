#include "orv/signer.h"

#include <cstdlib>

#include "orv/canonical.h"
#include "orv/hmac.h"
#include "orv/text.h"
#include "orv/url.h"
#include "orv/version.h"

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

[[maybe_unused]] constexpr const char* ORV_SDK_VERSION = ORV_VERSION;
[[maybe_unused]] constexpr const char* CURL_ERROR_CODE = "curl_error_code";
[[maybe_unused]] const std::string ACCESS_TOKEN_URL = access_token_url();
[[maybe_unused]] const string_map null;

std::string auth_prefix(const std::string& access_key, const std::string& timestamp) {
  std::string prefix = "kiv-auth-v";
  prefix += std::to_string(__KIV_VERSION__);
  prefix += '/';
  prefix += access_key;
  prefix += '/';
  prefix += timestamp;
  prefix += '/';
  prefix += std::to_string(__KIV_EXPIRE__);
  return prefix;
}

// Method, path, query and header block, one per line, with no line end after
// the block. The service rebuilds exactly this text, so nothing here may be
// normalised beyond what the canonical forms do.
std::string canonical_request(std::string method, const std::string& url, string_map& params,
                              string_map& headers) {
  const std::string header_block = canonicalize_headers(headers);
  const std::string query = canonicalize_params(params);
  const std::string path = url_encode(get_path(url), false);
  const std::string upper_method = to_upper(std::move(method));

  std::string request;
  request.reserve(upper_method.size() + path.size() + query.size() + header_block.size() + 3);
  request += upper_method;
  request += '\n';
  request += path;
  request += '\n';
  request += query;
  request += '\n';
  request += header_block;
  return request;
}

std::string authorization(const std::string& prefix, const std::string& signed_headers,
                          const std::string& signature) {
  std::string text;
  text.reserve(prefix.size() + signed_headers.size() + signature.size() + 2);
  text += prefix;
  text += '/';
  text += signed_headers;
  text += '/';
  text += signature;
  return text;
}

}  // namespace

void sign(std::string method, std::string& url, string_map& params, string_map& headers,
          std::string& access_key, std::string& secret_key) {
  url_parse(url, params);
  headers["Host"] = get_host(url);

  const std::string timestamp = utc_time(now());
  headers["x-kiv-date"] = timestamp;

  const std::string prefix = auth_prefix(access_key, timestamp);
  // The secret key's only use: it never reaches a header or any other text.
  const std::string signing_key = hmac_sha256(prefix, secret_key);

  const std::string request = canonical_request(std::move(method), url, params, headers);
  // Keyed with the hexadecimal text of the signing key, not its bytes.
  const std::string signature = hmac_sha256(request, signing_key);

  // Listed before "authorization" is set, so only an earlier call's entry is in it.
  const std::string signed_headers = get_headers_keys(headers);
  headers["authorization"] = authorization(prefix, signed_headers, signature);
}

}  // namespace orv
