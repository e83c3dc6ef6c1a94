#pragma once

#include <string>
#include <string_view>

// HMAC-SHA256 through OpenSSL's EVP_MAC interface, a different code path from
// the one-shot HMAC() the library uses, rendered as lower-case hex by printf.
// Returns the empty text when OpenSSL refuses.
std::string reference_hmac_sha256(std::string_view message, std::string_view key);
