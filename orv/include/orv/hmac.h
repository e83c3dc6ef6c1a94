#pragma once

#include <string>

namespace orv {

// HMAC-SHA256 (RFC 2104, RFC 4231) of the message's bytes under the key's
// bytes, as 64 lower-case hexadecimal characters in digest order. Returns the
// empty text when the digest cannot be computed, and for a key of 2^31 bytes
// or more. The message may have any length.
std::string hmac_sha256(const std::string& message, const std::string& key);

}  // namespace orv
