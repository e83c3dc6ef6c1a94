#include "orv/hmac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

#include "orv/text.h"

namespace orv {

std::string hmac_sha256(const std::string& message, const std::string& key) {
  // The key length crosses into OpenSSL as an int; refuse rather than cut it.
  if (key.size() > static_cast<std::size_t>(INT_MAX)) return {};

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
           &digest_length) == nullptr) {
    return {};
  }

  std::string hex;
  hex.reserve(2 * std::size_t{digest_length});
  for (unsigned int i = 0; i < digest_length; ++i) hex += to_hex(digest[i], true);
  return hex;
}

}  // namespace orv
