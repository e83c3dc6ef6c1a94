#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orv {

// Base64 of RFC 4648 section 4: the standard alphabet, "=" padding, no line
// breaks. The count, not a terminator, bounds the input, so zero bytes are
// encoded like any other. Example: "foob" gives "Zm9vYg==".
std::string base64_encode(const unsigned char* bytes, std::uint32_t count);

// The same text as base64_encode, written to `out`, which must have room for
// 4 * ceil(count / 3) characters; returns that length. For callers that fill
// a buffer they do not own, such as a transfer library's upload buffer.
std::size_t base64_encode_to(const unsigned char* bytes, std::size_t count, char* out);

// Decodes Base64 text leniently: decoding stops silently at the end, at the
// first "=" or at the first character outside the alphabet (a line break, a
// space, "-", "_", a byte above 0x7F); what follows is ignored. A final group
// of 2 or 3 characters gives 1 or 2 bytes, a lone final character none, and
// leftover low bits are dropped unchecked ("Zh" gives "f", as "Zg" does).
std::string base64_decode(const std::string& text);

}  // namespace orv
