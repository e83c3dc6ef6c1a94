#include <cstddef>
#include <cstdint>
#include <string>

#include "orv/url.h"
#include "property.h"

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Only upper-case digits: the canonical request is compared byte for byte, so
// "%2f" where "%2F" is due breaks the signature.
int upper_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the encoded text back, checking every character on the way; the
// encoding of a text is unique, so a byte that may stand as itself must not
// be escaped either.
std::string decode_checked(const std::string& encoded, bool encode_slash) {
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const auto c = static_cast<unsigned char>(encoded[i]);
    if (c != '%') {
      require(is_unreserved(c) || (c == '/' && !encode_slash),
              "only unreserved characters, and \"/\" when kept, stand unescaped");
      decoded += static_cast<char>(c);
      continue;
    }
    require(i + 2 < encoded.size(), "\"%\" is followed by two characters");
    const int high = upper_hex_value(encoded[i + 1]);
    const int low = upper_hex_value(encoded[i + 2]);
    require(high >= 0 && low >= 0, "\"%\" is followed by two upper-case hexadecimal digits");
    const auto byte = static_cast<unsigned char>(high * 16 + low);
    require(!is_unreserved(byte) && (byte != '/' || encode_slash), "a byte that may stand as itself is not escaped");
    decoded += static_cast<char>(byte);
    i += 2;
  }
  return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const bool encode_slash : {true, false}) {
    const std::string encoded = orv::url_encode(text, encode_slash);
    require(decode_checked(encoded, encode_slash) == text, "decoding the encoded text gives the input");
  }
  return 0;
}
