/*
 * Stateless mapping from an HTTP status or a libcurl code to a class. The retry class of a status
 * is derived from its failure class, so changing the first mapping also moves the second.
 */
#include "support/retry_class.h"

#include <curl/curl.h>

namespace orv::detail {

failure_class class_of_status(long http_status) {
  // Tested before the 5xx range, which would otherwise claim 503 and make its retry depend on
  // retry_all.
  if (http_status == 429 || http_status == 503) return failure_class::throttling;
  if (http_status >= 500) return failure_class::server_error;
  return failure_class::client_error;
}

failure_class class_of_transfer_failure(int curl_code) {
  switch (curl_code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_WRITE_ERROR:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_TOO_MANY_REDIRECTS:
      return failure_class::client_error;
    // Every code not listed lands here, CURLE_OK included, so a further permanent failure must be
    // added above.
    default:
      return failure_class::transient;
  }
}

retry_class retry_class_of_status(long http_status) {
  switch (class_of_status(http_status)) {
    case failure_class::throttling:
      return retry_class::by_default;
    case failure_class::server_error:
      // 501 stays a server_error yet is never retried.
      return http_status == 500 || http_status == 502 || http_status == 504 ? retry_class::with_retry_all
                                                                            : retry_class::never;
    default:
      return retry_class::never;
  }
}

}  // namespace orv::detail
