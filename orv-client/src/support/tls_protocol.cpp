/*
 * Gets the OpenSSL session behind a libcurl transfer and compares the protocol its handshake
 * selected with "h2".
 */
#include "support/tls_protocol.h"

#include <openssl/ssl.h>

namespace orv::detail {

bool negotiated_http2(CURL* easy) {
  curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || session == nullptr ||
      session->backend != CURLSSLBACKEND_OPENSSL || session->internals == nullptr) {
    return false;
  }
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(session->internals), &protocol, &length);
  // Without an agreed protocol the length is 0, so the null pointer is not read through.
  return length == 2 && protocol[0] == 'h' && protocol[1] == '2';
}

}  // namespace orv::detail
