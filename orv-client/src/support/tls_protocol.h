#pragma once

#include <curl/curl.h>

namespace orv::detail {

// Whether the TLS connection `easy` is using agreed on HTTP/2 by ALPN. False
// when that cannot be told (no TLS yet, or a TLS library other than OpenSSL
// under libcurl), so that a caller who relies on HTTP/2 does not.
bool negotiated_http2(CURL* easy);

}  // namespace orv::detail
