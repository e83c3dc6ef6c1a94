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

  // Written through a local pointer up to a local bound: the compiler must
  // assume that a store into the characters may change the string's own
  // pointer or the digest length, and would reload both for every digit.
  const std::size_t length = digest_length;
  std::string hex(2 * length, '\0');
  char* out = hex.data();
  for (std::size_t i = 0; i < length; ++i) {
    *out++ = hex_digit(digest[i] >> 4, true);
    *out++ = hex_digit(digest[i], true);
  }
  return hex;
}

}  // namespace orv
