#pragma once

#include <string>

#include "orv/string_map.h"

namespace orv {

// Signs a request with an access key and a secret key. Adds the pairs of the
// URL's query to `params` (as url_parse does) and sets three entries in
// `headers`: "Host" (the URL's host), "x-kiv-date" (the current UTC time, such
// as "2001-09-09T01:46:40Z") and "authorization":
//
//   kiv-auth-v1/<access key>/<date>/1800/<signed headers>/<signature>
//
// where the signing key is hmac_sha256(auth prefix, secret key), the signature
// is hmac_sha256(canonical request, signing key as hex text), and the
// canonical request is the upper-cased method, the path (percent-encoded, "/"
// kept), the canonical query string and the canonical header block, joined by
// "\n". Every header the map holds is signed, an "authorization" left by an
// earlier call included. The method is only upper-cased. The URL and the keys
// are not changed, and the secret key is written into no value.
void sign(std::string method, std::string& url, string_map& params, string_map& headers,
          std::string& access_key, std::string& secret_key);

// The two texts one signing hashed, byte for byte: the auth prefix
// ("kiv-auth-v1/<access key>/<date>/1800", the message keyed with the secret
// key) and the canonical request (the message keyed with the signing key).
// Neither holds the secret key, so both may be shown to whoever debugs a
// rejected signature.
struct signing_texts {
  std::string auth_prefix;
  std::string canonical_request;
};

// Signs exactly as sign does, with the same effect on `params` and
// `headers`, and returns the texts that this signing hashed.
signing_texts sign_and_explain(std::string method, std::string& url, string_map& params, string_map& headers,
                               std::string& access_key, std::string& secret_key);

}  // namespace orv
