/*
 * Computes SHA-256 digests with OpenSSL, in one call for bytes in memory and in pieces of 64 KiB
 * for a file, so that memory use does not grow with the file. Failure shows as an empty string for
 * bytes and as nothing for a file.
 */
#include "source/content_digest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>

#include "orv/text.h"
#include "support/long_path.h"
#include "support/unique_fd.h"

namespace orv::batch {

namespace {

struct digest_deleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string hex_of(const unsigned char* digest, unsigned int length) {
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += orv::hex_digit(digest[i] >> 4, true);
    hex += orv::hex_digit(digest[i], true);
  }
  return hex;
}

}  // namespace

std::string sha256_of(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  return hex_of(digest, length);
}

std::optional<std::string> sha256_of_file(const std::string& path) {
  const orv::detail::unique_fd file(orv::detail::open_long_path(path, O_RDONLY | O_CLOEXEC));
  if (file.get() == -1) return std::nullopt;
  const std::unique_ptr<EVP_MD_CTX, digest_deleter> context(EVP_MD_CTX_new());
  // Without a context this is false, which skips the loop and, below, the final call that would
  // need one.
  bool whole = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
  char buffer[64 * 1024];
  while (whole) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    // End of file leaves `whole` true; an empty file thus gets the digest of no bytes.
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is tried again; another error ends the loop and yields
      // nothing.
      whole = errno == EINTR;
      continue;
    }
    whole = EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(n)) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!whole || EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
  return hex_of(digest, length);
}

}  // namespace orv::batch
