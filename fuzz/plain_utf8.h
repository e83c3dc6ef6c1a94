#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// UTF-8 read the plain way, as an oracle for the fuzz targets: decode the
// bits of a sequence of the length its lead byte announces, then accept the
// code point only when that length is the shortest for it and it is no
// surrogate and no more than U+10FFFF. The code under test checks ranges of
// the second byte instead; the two must agree.
namespace plain_utf8 {

// The length of the well-formed sequence at the start of `text`, or 0.
inline std::size_t sequence_at(std::string_view text) {
  if (text.empty()) return 0;
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) {
    length = 2;
    code = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    code = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte & 0x3f);
  }
  const std::uint32_t shortest_from[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < shortest_from[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

inline bool valid(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequence_at(text.substr(at));
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// Each byte that starts no well-formed sequence becomes U+FFFD.
inline std::string replaced(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequence_at(text.substr(at));
    if (length == 0) {
      out += "\xef\xbf\xbd";
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

}  // namespace plain_utf8
