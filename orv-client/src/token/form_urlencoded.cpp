/*
 * Encodes text byte by byte, so a character that UTF-8 stores in two bytes comes out as two
 * separate escapes.
 */
#include "token/form_urlencoded.h"

#include "orv/text.h"

namespace orv::detail {
namespace {

// An explicit class rather than <cctype>, whose classes follow the locale.
bool is_kept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so that the shift below brings in no sign bits: 0xC3 gives "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if (is_kept(byte)) {
      encoded += c;
    } else if (byte == ' ') {
      encoded += '+';
    } else {
      encoded += '%';
      encoded += hex_digit(byte >> 4, false);
      encoded += hex_digit(byte, false);
    }
  }
  return encoded;
}

}  // namespace orv::detail
