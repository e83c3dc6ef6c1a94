#pragma once

#include <curl/curl.h>

#include <string>

namespace orv::detail {

// Makes `handle` trust the CA certificates in the PEM file `ca_bundle` in place
// of the system's: the file becomes CURLOPT_CAINFO and the CA directory libcurl
// was built with is cleared, so that a certificate signed only by a system CA
// is refused. The peer and host name checks stay on. An empty `ca_bundle`
// leaves the handle as it is, with libcurl's own defaults. False when libcurl
// refused an option (out of memory).
bool use_ca_bundle(CURL* handle, const std::string& ca_bundle);

}  // namespace orv::detail
