#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/curl_handles.h"
#include "support/redaction.h"
#include "token/client_credentials.h"

namespace orv::detail {

// The path of the service's token endpoint on ORV_HOST.
inline constexpr std::string_view token_endpoint_path = "/oauth/2.0/token";

// One HTTP request as plain values, so that whoever sends it (a one-shot easy
// transfer or a transfer on a multi handle's loop) sends the same bytes. It
// holds the client secret (in a header or in the body): never print it.
struct http_request {
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines
  std::string body;                  // sent as a POST body
  redaction secrets;                 // every form the secret takes in it
};

// The client credentials grant of RFC 6749 4.4 for the token endpoint on
// `host` (already checked as ORV_HOST is): a POST of
// "grant_type=client_credentials" as application/x-www-form-urlencoded, the
// client authenticated by HTTP Basic over the form-urlencoded id and secret
// (2.3.1), or with client_id and client_secret added to the body.
http_request token_request(std::string_view host, const client_credentials& credentials);

// What to hide of `credentials` in whatever the token endpoint (or libcurl)
// says back: the secret raw and form-encoded, and the Basic pair "id:secret"
// raw, form-encoded and in Base64, each with any piece a cut may leave of it
// (pieces of the client id alone stay readable).
redaction credentials_redaction(const client_credentials& credentials);

// How a token transfer is made besides its request: the CA bundle (empty for
// libcurl's default; set, it is the only trust) and time limits (zero for
// libcurl's defaults). Proxies are libcurl's, from its environment variables.
struct transfer_options {
  std::string ca_bundle;
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds timeout{0};
};

// Sets `request` and `options` on a transfer handle: URL, method, headers,
// body, trust, time limits, HTTPS only, no redirects. The body is not copied:
// `request` and `headers` (which this fills) must outlive the transfer.
// Returns false when libcurl refused an option (out of memory), so that a
// request is never sent half set up.
bool prepare_transfer(CURL* handle, const http_request& request, const transfer_options& options,
                      header_list& headers);

}  // namespace orv::detail
