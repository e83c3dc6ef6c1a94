#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace orv_bench {

// Fixed seeds: every run, and every contender within a run, sees the same
// bytes.
inline std::string random_bytes(std::size_t length, std::uint32_t seed = 20240229) {
  std::mt19937 random(seed);
  std::string bytes(length, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

// Text as a caller would percent-encode it: mostly ASCII words, with
// punctuation and two- and three-byte UTF-8 sequences mixed in (about one
// byte in four needs escaping).
inline std::string mixed_text(std::size_t length, std::uint32_t seed = 19700101) {
  static constexpr const char* pieces[] = {
      "plate", "Image", "2024", "-", "_", ".", "~", " ", "/", "&", "=", "+", "%", "?", ":", "车牌", "京A",
      "é", "ü", "ß", "identifier", "Content", "x", "7", "ñ", "東京", "résumé", "a/b", "#", "@"};
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::string text;
  text.reserve(length + 16);
  while (text.size() < length) text += pieces[pick(random)];
  // Cutting may split a UTF-8 sequence; the encoders take bytes, so that is
  // fair to both.
  text.resize(length);
  return text;
}

}  // namespace orv_bench
