#include "orv/base64.h"

#include <array>
#include <cstring>

namespace orv {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

[[maybe_unused]] const std::string base64_chars = alphabet;

constexpr bool is_base64(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Twelve input bits map to two output characters, so one lookup does the work
// of two alphabet lookups.
constexpr auto pair_table = [] {
  std::array<std::array<char, 2>, 4096> table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = {alphabet[i >> 6], alphabet[i & 0x3f]};
  return table;
}();

// Four tables of pre-shifted sextets: OR-ing the lookups of a group gives its
// 24 bits, and any character that stops decoding sets bit 24 or above.
constexpr std::uint32_t stops_decoding = 0x01000000;

constexpr auto sextet_table(int shift) {
  std::array<std::uint32_t, 256> table{};
  for (auto& entry : table) entry = stops_decoding;
  for (std::uint32_t value = 0; value < 64; ++value) {
    const auto c = static_cast<unsigned char>(alphabet[value]);
    if (is_base64(c)) table[c] = value << shift;
  }
  return table;
}

constexpr auto sextet0 = sextet_table(18);
constexpr auto sextet1 = sextet_table(12);
constexpr auto sextet2 = sextet_table(6);
constexpr auto sextet3 = sextet_table(0);

void put_pair(char* out, std::uint32_t twelve_bits) { std::memcpy(out, pair_table[twelve_bits].data(), 2); }

}  // namespace

std::string base64_encode(const unsigned char* bytes, std::uint32_t count) {
  std::string text(4 * ((std::size_t{count} + 2) / 3), '\0');
  char* out = text.data();
  const unsigned char* in = bytes;
  const unsigned char* const whole_groups_end = bytes + count / 3 * 3;

  for (; in != whole_groups_end; in += 3, out += 4) {
    const std::uint32_t group = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    put_pair(out, group >> 12);
    put_pair(out + 2, group & 0xfff);
  }

  const std::uint32_t left = count % 3;
  if (left != 0) {
    const std::uint32_t group = std::uint32_t{in[0]} << 16 | (left == 2 ? std::uint32_t{in[1]} << 8 : 0);
    put_pair(out, group >> 12);
    out[2] = left == 2 ? alphabet[(group >> 6) & 0x3f] : '=';
    out[3] = '=';
  }
  return text;
}

std::string base64_decode(const std::string& text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t length = text.size();
  std::string bytes(length / 4 * 3 + 3, '\0');
  char* out = bytes.data();

  std::size_t pos = 0;
  for (; pos + 4 <= length; pos += 4, out += 3) {
    const std::uint32_t group =
        sextet0[in[pos]] | sextet1[in[pos + 1]] | sextet2[in[pos + 2]] | sextet3[in[pos + 3]];
    if (group >= stops_decoding) break;
    out[0] = static_cast<char>(group >> 16);
    out[1] = static_cast<char>(group >> 8);
    out[2] = static_cast<char>(group);
  }

  // The last, partial group: up to three characters before the stop.
  std::uint32_t group = 0;
  std::size_t taken = 0;
  for (; taken < 3 && pos + taken < length; ++taken) {
    const std::uint32_t sextet = sextet3[in[pos + taken]];
    if (sextet == stops_decoding) break;
    group |= sextet << (18 - 6 * taken);
  }
  if (taken >= 2) *out++ = static_cast<char>(group >> 16);
  if (taken == 3) *out++ = static_cast<char>(group >> 8);

  bytes.resize(static_cast<std::size_t>(out - bytes.data()));
  return bytes;
}

}  // namespace orv
