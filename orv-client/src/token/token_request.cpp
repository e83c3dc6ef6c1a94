/*
 * Turns client credentials into a token request held as plain values, and puts such a request on a
 * libcurl handle. token_request builds the URL, headers and body, together with the redaction that
 * credentials_redaction makes from the same credentials. prepare_transfer then sets them on the
 * handle, stopping at the first option libcurl refuses.
 */
#include "token/token_request.h"

#include "support/ca_bundle_option.h"
#include "token/form_urlencoded.h"
#include "orv/base64.h"

namespace orv::detail {
namespace {

constexpr std::string_view basic_lead = "Basic ";

std::string base64(std::string_view text) {
  return orv::base64_encode(reinterpret_cast<const unsigned char*>(text.data()), static_cast<std::uint32_t>(text.size()));
}

// HTTP Basic's pair over the form-urlencoded id and secret (RFC 6749 2.3.1).
std::string basic_pair(const client_credentials& credentials) {
  return form_urlencode(credentials.id) + ":" + form_urlencode(credentials.secret);
}

std::string basic_authorization(const client_credentials& credentials) {
  return "Authorization: " + std::string(basic_lead) + base64(basic_pair(credentials));
}

// A pair whose secret starts at byte `secret_at`, raw and in Base64. A Base64
// digit holds bits of byte `secret_at` from digit 4 * secret_at / 3 on.
void hide_pair(redaction& hidden, const std::string& pair, std::size_t secret_at) {
  hidden.hide(pair, {}, secret_at);
  // For the pair "abc:key", secret_at is 4 and the digit is 16 / 3 = 5, which carries the colon's
  // last two bits and the first four of "k".
  hidden.hide(base64(pair), basic_lead, secret_at * 4 / 3);
}

// The value goes into a variadic call with no conversion to the option's type, so callers must
// pass exactly what the option expects: 0L rather than 0 for a long, curl_off_t for the _LARGE
// size.
template <class Value>
bool set_option(CURL* handle, CURLoption option, Value value) {
  return curl_easy_setopt(handle, option, value) == CURLE_OK;
}

}  // namespace

http_request token_request(std::string_view host, const client_credentials& credentials) {
  http_request request;
  request.url = "https://" + std::string(host) + std::string(token_endpoint_path);
  request.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  request.body = "grant_type=client_credentials";
  request.secrets = credentials_redaction(credentials);
  if (credentials.authentication == client_authentication::basic) {
    request.headers.push_back(basic_authorization(credentials));
  } else {
    request.body += "&client_id=" + form_urlencode(credentials.id) +
                    "&client_secret=" + form_urlencode(credentials.secret);
  }
  return request;
}

redaction credentials_redaction(const client_credentials& credentials) {
  redaction hidden;
  const std::string encoded = form_urlencode(credentials.secret);
  hidden.hide(credentials.secret);
  hidden.hide(encoded, "client_secret=");
  // The secret starts after the id and its colon, and that offset shifts with encoding: the id
  // "a:b" gives 4 raw, but 6 as "a%3Ab".
  hide_pair(hidden, credentials.id + ":" + credentials.secret, credentials.id.size() + 1);
  const std::string encoded_id = form_urlencode(credentials.id);
  hide_pair(hidden, encoded_id + ":" + encoded, encoded_id.size() + 1);
  return hidden;
}

bool prepare_transfer(CURL* handle, const http_request& request, const transfer_options& options,
                      header_list& headers) {
  for (const std::string& line : request.headers) {
    curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
    if (longer == nullptr) return false;
    // Once the list has a head, curl_slist_append returns that same head, so a plain reset would
    // free the list it is about to keep. When the append fails, the return above leaves the old
    // list owned by `headers`.
    static_cast<void>(headers.release());
    headers.reset(longer);
  }
  if (!set_option(handle, CURLOPT_URL, request.url.c_str()) ||
      !set_option(handle, CURLOPT_PROTOCOLS_STR, "https") ||
      !set_option(handle, CURLOPT_FOLLOWLOCATION, 0L) || !set_option(handle, CURLOPT_POST, 1L) ||
      !set_option(handle, CURLOPT_POSTFIELDS, request.body.c_str()) ||
      !set_option(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) ||
      !set_option(handle, CURLOPT_HTTPHEADER, headers.get())) {
    return false;
  }
  if (!use_ca_bundle(handle, options.ca_bundle)) return false;
  if (options.connect_timeout.count() > 0 &&
      !set_option(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()))) {
    return false;
  }
  if (options.timeout.count() > 0 &&
      !set_option(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()))) {
    return false;
  }
  return true;
}

}  // namespace orv::detail
