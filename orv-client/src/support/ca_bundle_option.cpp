/*
 * Swaps a curl handle's CA sources through two options.
 */
#include "support/ca_bundle_option.h"

namespace orv::detail {

bool use_ca_bundle(CURL* handle, const std::string& ca_bundle) {
  if (ca_bundle.empty()) return true;
  // If clearing CAPATH fails, CAINFO stays changed.
  return curl_easy_setopt(handle, CURLOPT_CAINFO, ca_bundle.c_str()) == CURLE_OK &&
         curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr)) == CURLE_OK;
}

}  // namespace orv::detail
