/*
 * Computes one HMAC-SHA256 in a fixed order of steps: fetch the MAC, make a context, then init,
 * update and final. A failure at any step returns the empty string, and the two deleters let
 * unique_ptr free the OpenSSL handles on those early returns.
 */
#include "reference_hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <memory>

namespace {

struct mac_deleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct mac_context_deleter {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

}  // namespace

std::string reference_hmac_sha256(std::string_view message, std::string_view key) {
  const std::unique_ptr<EVP_MAC, mac_deleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return {};
  const std::unique_ptr<EVP_MAC_CTX, mac_context_deleter> context(EVP_MAC_CTX_new(mac.get()));
  if (!context) return {};

  char digest_name[] = "SHA256";
  // A length of 0 makes OpenSSL measure the name itself, up to its terminating zero.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  // A non-null pointer even for the empty key: a null key means "keep the old one".
  static const unsigned char no_key = 0;
  const auto* key_bytes = key.empty() ? &no_key : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(context.get(), key_bytes, key.size(), params) != 1) return {};
  if (EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return {};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t digest_length = 0;
  if (EVP_MAC_final(context.get(), digest, &digest_length, sizeof digest) != 1) return {};

  std::string hex;
  for (std::size_t i = 0; i < digest_length; ++i) {
    // Room for two digits and the zero that snprintf adds; only the digits are appended, so byte
    // 0x0a gives "0a".
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex.append(pair, 2);
  }
  return hex;
}
