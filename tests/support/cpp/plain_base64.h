#pragma once

// Base64 read character by character straight from the rules, the oracle the
// word-at-a-time encoder and decoder are held to by the unit tests and the
// fuzzer.

#include <string>
#include <string_view>
#include <vector>

namespace orv_test {

inline constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Groups of three bytes, each to four characters, the last group padded.
inline std::string plain_base64_encode(std::string_view bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = left > 1 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    const auto b2 = left > 2 ? static_cast<unsigned char>(bytes[i + 2]) : 0;
    text += base64_alphabet[b0 >> 2];
    text += base64_alphabet[((b0 & 0x03) << 4) + (b1 >> 4)];
    text += left > 1 ? base64_alphabet[((b1 & 0x0f) << 2) + (b2 >> 6)] : '=';
    text += left > 2 ? base64_alphabet[b2 & 0x3f] : '=';
  }
  return text;
}

// Takes characters until the first one outside the alphabet ("=" included),
// four to three bytes, then one byte for two left over and two for three.
inline std::string plain_base64_decode(std::string_view text) {
  std::vector<int> sextets;
  for (const char c : text) {
    const std::size_t value = base64_alphabet.find(c);
    if (value == std::string_view::npos) break;
    sextets.push_back(static_cast<int>(value));
  }
  std::string bytes;
  for (std::size_t i = 0; i + 1 < sextets.size(); i += 4) {
    const std::size_t left = sextets.size() - i;
    const int c0 = sextets[i];
    const int c1 = sextets[i + 1];
    const int c2 = left > 2 ? sextets[i + 2] : 0;
    const int c3 = left > 3 ? sextets[i + 3] : 0;
    bytes += static_cast<char>((c0 << 2) + ((c1 & 0x30) >> 4));
    if (left > 2) bytes += static_cast<char>(((c1 & 0x0f) << 4) + ((c2 & 0x3c) >> 2));
    if (left > 3) bytes += static_cast<char>(((c2 & 0x03) << 6) + c3);
  }
  return bytes;
}

}  // namespace orv_test
