#pragma once

// The percent-encoding tables of url_encode and the loop that writes through
// them. Internal to the library.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "orv/text.h"

namespace orv::percent_encoding {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

// What one byte becomes: itself, or "%" and two upper-case hex digits. The
// table is the class test, so the process's locale never enters into it.
struct encoded_byte {
  char text[3];
  char length;
};

// Entries are kept as 32-bit words with the bytes of an encoded_byte, so that
// each is loaded once, stored whole and gives its length from the register.
using table = std::array<std::uint32_t, 256>;
static_assert(sizeof(encoded_byte) == sizeof(table::value_type));

constexpr std::size_t length_of(std::uint32_t entry) {
  constexpr int length_shift = std::endian::native == std::endian::little ? 24 : 0;
  return (entry >> length_shift) & 0xff;
}

// The byte that stood at `index` (0 to 3) of four bytes loaded as one word.
constexpr unsigned char byte_at(std::uint32_t four, int index) {
  const int shift = std::endian::native == std::endian::little ? 8 * index : 24 - 8 * index;
  return static_cast<unsigned char>(four >> shift);
}

// The unreserved characters of RFC 3986.
constexpr bool is_unreserved(unsigned c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

constexpr table make_table(bool keep_slash) {
  table encoding{};
  for (unsigned c = 0; c < encoding.size(); ++c) {
    const encoded_byte entry = is_unreserved(c) || (keep_slash && c == '/')
                                   ? encoded_byte{{static_cast<char>(c), 0, 0}, 1}
                                   : encoded_byte{{'%', hex_digit(c >> 4, false), hex_digit(c, false)}, 3};
    encoding[c] = std::bit_cast<std::uint32_t>(entry);
  }
  return encoding;
}

inline constexpr table slash_encoded = make_table(false);
inline constexpr table slash_kept = make_table(true);

// The shifts above agree with the bytes as they lie in memory.
static_assert(std::bit_cast<encoded_byte>(slash_encoded['/']).length == 3 &&
              length_of(slash_encoded['/']) == 3 && length_of(slash_kept['/']) == 1);
static_assert(byte_at(std::bit_cast<std::uint32_t>(std::array<char, 4>{'a', 'b', 'c', 'd'}), 1) == 'b');

// write_encoded stores whole entries, so the last one may reach this many
// bytes beyond the end of the encoded text.
inline constexpr std::size_t spare_bytes = sizeof(encoded_byte) - 1;

// Writes the encoded text at `out` and returns its end; `out` needs room for
// the encoded length plus spare_bytes. Every entry is copied whole and the
// pointer moves on by its length: no branch for real text to mispredict. The
// stray bytes of a short entry are overwritten by the next one.
inline char* write_encoded(char* out, std::string_view text, const table& encoding) {
  const auto copy_one = [&encoding](char* to, unsigned char c) {
    const std::uint32_t entry = encoding[c];
    std::memcpy(to, &entry, sizeof entry);
    return to + length_of(entry);
  };
  const char* in = text.data();
  const char* const end = in + text.size();
  // Four bytes of text in one load: read one at a time, each read would wait
  // behind the stores before it, which the compiler must assume may overlap.
  for (; end - in >= 4; in += 4) {
    std::uint32_t four;
    std::memcpy(&four, in, sizeof four);
    out = copy_one(out, byte_at(four, 0));
    out = copy_one(out, byte_at(four, 1));
    out = copy_one(out, byte_at(four, 2));
    out = copy_one(out, byte_at(four, 3));
  }
  for (; in != end; ++in) out = copy_one(out, static_cast<unsigned char>(*in));
  return out;
}

}  // namespace orv::percent_encoding
