#include "orv/signer.h"

#include <cstdlib>
#include <string_view>

#include "orv/hmac.h"
#include "orv/text.h"
#include "orv/url.h"
#include "orv/version.h"

#include "in_place.h"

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
  const std::string version = std::to_string(__KIV_VERSION__);
  const std::string expiry = std::to_string(__KIV_EXPIRE__);
  constexpr std::string_view scheme = "kiv-auth-v";

  std::string prefix;
  prefix.reserve(scheme.size() + version.size() + access_key.size() + timestamp.size() + expiry.size() + 3);
  prefix += scheme;
  prefix += version;
  prefix += '/';
  prefix += access_key;
  prefix += '/';
  prefix += timestamp;
  prefix += '/';
  prefix += expiry;
  return prefix;
}

// Method, path, query and header block, one per line, with no line end after
// the block: to_upper(method), url_encode(get_path(url), false),
// canonicalize_params(params) and canonicalize_headers(headers), each written
// straight into one buffer sized for the worst case. The service rebuilds
// exactly this text, so nothing here may be normalised beyond what the
// canonical forms do.
std::string canonical_request(std::string method, const std::string& url, string_map& params,
                              string_map& headers) {
  const std::string_view path = in_place::path(url);
  std::string request = to_upper(std::move(method));
  request.reserve(request.size() + 3 + in_place::url_encoded_room(path) + in_place::canonical_room(params) +
                  in_place::canonical_room(headers));
  request += '\n';
  in_place::append_url_encoded(request, path, false);
  request += '\n';
  in_place::append_canonical_params(request, params);
  request += '\n';
  in_place::append_canonical_headers(request, headers);
  return request;
}

// The auth prefix, get_headers_keys(headers) and the signature, joined by "/".
std::string authorization(std::string prefix, string_map& headers, const std::string& signature) {
  std::string text = std::move(prefix);
  text.reserve(text.size() + 2 + in_place::headers_keys_room(headers) + signature.size());
  text += '/';
  in_place::append_headers_keys(text, headers);
  text += '/';
  text += signature;
  return text;
}

}  // namespace

void sign(std::string method, std::string& url, string_map& params, string_map& headers,
          std::string& access_key, std::string& secret_key) {
  url_parse(url, params);
  headers["Host"] = get_host(url);

  // The header's value is the one copy of the timestamp; map entries stay
  // where they are when others are added.
  const std::string& timestamp = headers["x-kiv-date"] = utc_time(now());

  std::string prefix = auth_prefix(access_key, timestamp);
  // The secret key's only use: it never reaches a header or any other text.
  const std::string signing_key = hmac_sha256(prefix, secret_key);

  const std::string request = canonical_request(std::move(method), url, params, headers);
  // Keyed with the hexadecimal text of the signing key, not its bytes.
  const std::string signature = hmac_sha256(request, signing_key);

  // The signed headers are listed before "authorization" is set, so only an
  // earlier call's entry is in it. The prefix has no other use left.
  std::string authorization_value = authorization(std::move(prefix), headers, signature);
  headers["authorization"] = std::move(authorization_value);
}

}  // namespace orv
