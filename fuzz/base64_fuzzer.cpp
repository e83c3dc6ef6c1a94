#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orv/base64.h"
#include "property.h"

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding written the slow, obvious way, straight from the rules: take
// characters up to the first "=" or foreign one, every four make three bytes,
// a final two or three make one or two, a final one makes none.
std::string reference_decode(std::string_view text) {
  std::string bytes;
  unsigned group[4] = {};
  std::size_t taken = 0;
  for (const char c : text) {
    const std::size_t value = c == '=' ? std::string_view::npos : alphabet.find(c);
    if (value == std::string_view::npos) break;
    group[taken++] = static_cast<unsigned>(value);
    if (taken == 4) {
      bytes += static_cast<char>((group[0] << 2 | group[1] >> 4) & 0xff);
      bytes += static_cast<char>((group[1] << 4 | group[2] >> 2) & 0xff);
      bytes += static_cast<char>((group[2] << 6 | group[3]) & 0xff);
      taken = 0;
    }
  }
  if (taken >= 2) bytes += static_cast<char>((group[0] << 2 | group[1] >> 4) & 0xff);
  if (taken == 3) bytes += static_cast<char>((group[1] << 4 | group[2] >> 2) & 0xff);
  return bytes;
}

// Encoding bit by bit: the input as one long bit string cut into sextets,
// padded with zero bits, then "=" up to a multiple of four characters.
std::string reference_encode(std::string_view bytes) {
  std::string text;
  const std::size_t bit_count = bytes.size() * 8;
  for (std::size_t bit = 0; bit < bit_count; bit += 6) {
    unsigned value = 0;
    for (std::size_t i = bit; i < bit + 6; ++i) {
      const unsigned bit_value =
          i < bit_count ? (static_cast<unsigned char>(bytes[i / 8]) >> (7 - i % 8)) & 1U : 0U;
      value = value << 1 | bit_value;
    }
    text += alphabet[value];
  }
  while (text.size() % 4 != 0) text += '=';
  return text;
}

void check_decode_of_any_text(const std::string& text) {
  const std::string bytes = orv::base64_decode(text);
  require(bytes.size() * 4 <= text.size() * 3, "decoded length is at most 3/4 of the text's length");
  require(bytes == reference_decode(text), "decoder agrees with the reference decoder");
}

void check_encode(const std::string& bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::string text = orv::base64_encode(data, static_cast<std::uint32_t>(bytes.size()));
  require(text.size() == 4 * ((bytes.size() + 2) / 3), "encoded length is 4 * ceil(n / 3)");

  const std::size_t padding = (3 - bytes.size() % 3) % 3;
  const std::size_t first_pad = text.find('=');
  require(first_pad == (padding == 0 ? std::string::npos : text.size() - padding),
          "\"=\" stands only at the end, once per missing byte");
  for (std::size_t i = 0; i < text.size() - padding; ++i)
    require(alphabet.find(text[i]) != std::string_view::npos, "encoded text holds only the alphabet before padding");
  for (std::size_t i = text.size() - padding; i < text.size(); ++i) require(text[i] == '=', "padding is all \"=\"");

  require(text == reference_encode(bytes), "encoder agrees with the reference encoder");
  require(orv::base64_decode(text) == bytes, "decode(encode(x)) == x");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check_decode_of_any_text(input);
  check_encode(input);
  return 0;
}
