#include "orv/base64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

#include "base64_encode_path.h"
#include "base64_vector_steps.h"
#include "extend.h"

namespace orv {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The Base64 alphabet as a string; the tables below are built from `alphabet`.
[[maybe_unused]] const std::string base64_chars = alphabet;

constexpr bool is_base64(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// std::string cannot grow without filling (not before C++23), so a large text
// is grown and written a slice at a time: the fill and the writes then meet
// the same cache lines instead of sweeping megabytes twice. Slices this small
// also keep glibc's memset off its string-instruction path, which is slow for
// fills of a few KiB on some CPUs.
constexpr std::size_t encode_slice_bytes = 384;  // a multiple of 12
constexpr std::size_t decode_slice_chars = 512;  // a multiple of 8

// The helpers below are marked inline because -O2 inlines little else, and a
// call per group costs more than the group's work. gcc and clang both turn
// byte_swap, written this way, into one instruction.

inline std::uint64_t byte_swap(std::uint64_t value) {
  return value >> 56 | (value >> 40 & 0xff00) | (value >> 24 & 0xff0000) | (value >> 8 & 0xff000000) |
         (value << 8 & 0xff00000000) | (value << 24 & 0xff0000000000) | (value << 40 & 0xff000000000000) |
         value << 56;
}

inline std::uint64_t load_big_endian64(const unsigned char* in) {
  std::uint64_t value = 0;
  std::memcpy(&value, in, sizeof value);
  if constexpr (std::endian::native == std::endian::little) value = byte_swap(value);
  return value;
}

// Twelve input bits map to two output characters, so one lookup does the work
// of two alphabet lookups. An entry holds the pair as it lies in memory.
constexpr auto pair_table = [] {
  std::array<std::uint16_t, 4096> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    table[i] = std::bit_cast<std::uint16_t>(std::array<char, 2>{alphabet[i >> 6], alphabet[i & 0x3f]});
  }
  return table;
}();

inline void put_pair(char* out, std::uint64_t twelve_bits) { std::memcpy(out, &pair_table[twelve_bits], 2); }

// Six input bytes, the top 48 bits of `bits`, become eight characters.
inline void encode_six(char* out, std::uint64_t bits) {
  put_pair(out, bits >> 52);
  put_pair(out + 2, (bits >> 40) & 0xfff);
  put_pair(out + 4, (bits >> 28) & 0xfff);
  put_pair(out + 6, (bits >> 16) & 0xfff);
}

// Twelve bytes a step, read as two words; the second word reaches two bytes
// past the twelve, so the caller must have them.
[[gnu::always_inline]] inline const unsigned char* encode_words(char* out, const unsigned char* in, std::size_t steps) {
  for (; steps != 0; --steps, in += 12, out += 16) {
    encode_six(out, load_big_endian64(in));
    encode_six(out + 8, load_big_endian64(in + 6));
  }
  return in;
}

// The value of each alphabet character; `stops_decoding` for every other byte,
// "=" included.
constexpr std::uint16_t stops_decoding = 0x8000;

constexpr auto sextet_table = [] {
  std::array<std::uint16_t, 256> table{};
  for (auto& entry : table) entry = stops_decoding;
  for (std::uint16_t value = 0; value < 64; ++value) {
    const auto c = static_cast<unsigned char>(alphabet[value]);
    if (is_base64(c)) table[c] = value;
  }
  return table;
}();

// The twelve bits of every pair of characters, indexed by the pair as its two
// bytes load into a 16-bit word on this machine; `stops_decoding` when either
// character stops decoding. Half the lookups of a table of single characters
// is what makes the decoder fast. The 128 KiB are filled on first use, so
// programs that only encode never pay for them.
std::array<std::uint16_t, 65536> pair_values;

const std::uint16_t* pair_value_table() {
  static const bool filled = [] {
    for (std::size_t word = 0; word < pair_values.size(); ++word) {
      const auto pair = std::bit_cast<std::array<unsigned char, 2>>(static_cast<std::uint16_t>(word));
      const std::uint16_t first = sextet_table[pair[0]];
      const std::uint16_t second = sextet_table[pair[1]];
      pair_values[word] = ((first | second) & stops_decoding) != 0
                              ? stops_decoding
                              : static_cast<std::uint16_t>(first << 6 | second);
    }
    return true;
  }();
  static_cast<void>(filled);
  return pair_values.data();
}

inline std::uint64_t pair_at(const std::uint16_t* pairs, const unsigned char* in) {
  std::uint16_t word = 0;
  std::memcpy(&word, in, sizeof word);
  return pairs[word];
}

// A step stores a whole word for its six bytes; the two after them are
// overwritten by the next step or cut off at the end, but must have room.
constexpr std::size_t word_store_overrun = 2;

// Decodes eight characters a step until fewer than eight remain or a step
// holds a character that stops decoding; returns how many it decoded.
inline std::size_t decode_words(char* out, const unsigned char* in, std::size_t length,
                                const std::uint16_t* pairs) {
  std::size_t pos = 0;
  for (; pos + 8 <= length; pos += 8, out += 6) {
    const std::uint64_t a = pair_at(pairs, in + pos), b = pair_at(pairs, in + pos + 2);
    const std::uint64_t c = pair_at(pairs, in + pos + 4), d = pair_at(pairs, in + pos + 6);
    if (((a | b | c | d) & stops_decoding) != 0) break;
    // The two bytes that do not matter repeat `d` rather than stay zero: a
    // byte the compiler knows to be zero keeps it from seeing the byte swap,
    // and it takes the word apart instead.
    std::uint64_t word = (a << 36 | b << 24 | c << 12 | d) << 16 | d;
    if constexpr (std::endian::native == std::endian::little) word = byte_swap(word);
    std::memcpy(out, &word, sizeof word);
  }
  return pos;
}

}  // namespace

namespace {

// Encodes [in, end) to `out`, which has room for its whole text.
[[gnu::always_inline]] inline void encode_rest(char* out, const unsigned char* in, const unsigned char* const end) {
  const std::size_t steps = end - in >= 14 ? static_cast<std::size_t>(end - in - 2) / 12 : 0;
  in = encode_words(out, in, steps);
  out += 16 * steps;

  for (; end - in >= 3; in += 3, out += 4) {
    const std::uint32_t group = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    put_pair(out, group >> 12);
    put_pair(out + 2, group & 0xfff);
  }

  const auto left = end - in;
  if (left != 0) {
    const std::uint32_t group = std::uint32_t{in[0]} << 16 | (left == 2 ? std::uint32_t{in[1]} << 8 : 0);
    put_pair(out, group >> 12);
    out[2] = left == 2 ? alphabet[(group >> 6) & 0x3f] : '=';
    out[3] = '=';
  }
}

// The portable steps in the shape of the vector ones, so that one template
// drives every path.
struct PortableSteps {
  static constexpr std::size_t bytes = 12;
  static constexpr std::size_t reads_past = 2;
  static const unsigned char* encode(char* out, const unsigned char* in, std::size_t steps) {
    return encode_words(out, in, steps);
  }
};

// Whole steps of `Steps` while their loads stay inside the input, then the
// portable code for the rest.
template <class Steps>
[[gnu::always_inline]] inline void encode_by(char* out, const unsigned char* in, const unsigned char* const end) {
  if constexpr (!std::is_same_v<Steps, PortableSteps>) {
    const auto available = static_cast<std::size_t>(end - in);
    const std::size_t steps =
        available >= Steps::bytes + Steps::reads_past ? (available - Steps::reads_past) / Steps::bytes : 0;
    if (steps != 0) {
      in = Steps::encode(out, in, steps);
      out += steps * Steps::bytes / 3 * 4;
    }
  }
  encode_rest(out, in, end);
}

// The portable helpers and this are always inlined: with the vector paths
// they have more callers, and gcc at -O2 then keeps them out of line, a call
// more that shows on inputs of a few bytes. Inlined, the public function's
// portable form is the code it ran before there were vector paths.
template <class Steps>
[[gnu::always_inline]] inline std::string encode_string(const unsigned char* bytes, std::uint32_t count) {
  static_assert(encode_slice_bytes % Steps::bytes == 0);
  const std::size_t text_length = 4 * ((std::size_t{count} + 2) / 3);
  std::string text;
  text.reserve(text_length);
  const unsigned char* in = bytes;
  const unsigned char* const end = bytes + count;

  while (static_cast<std::size_t>(end - in) >= encode_slice_bytes + Steps::reads_past) {
    in = Steps::encode(extend(text, encode_slice_bytes / 3 * 4), in, encode_slice_bytes / Steps::bytes);
  }
  encode_by<Steps>(extend(text, text_length - text.size()), in, end);
  return text;
}

// Below this many bytes the public functions run the portable code straight
// away, without looking up the processor's path: up to two AVX2 steps' worth,
// the look-up and the call cost about what the steps save (measured).
constexpr std::size_t least_for_a_vector_step = 52;
#ifdef ORV_BASE64_VECTOR_STEPS
static_assert(least_for_a_vector_step == 2 * Avx2Steps::bytes + Avx2Steps::reads_past);
#endif

}  // namespace

std::string base64_encode_by(EncodePath path, const unsigned char* bytes, std::uint32_t count) {
  switch (path) {
#ifdef ORV_BASE64_VECTOR_STEPS
    case EncodePath::avx2:
      return encode_string<Avx2Steps>(bytes, count);
    case EncodePath::ssse3:
      return encode_string<Ssse3Steps>(bytes, count);
#endif
    default:
      return encode_string<PortableSteps>(bytes, count);
  }
}

std::size_t base64_encode_to_by(EncodePath path, const unsigned char* bytes, std::size_t count, char* out) {
  switch (path) {
#ifdef ORV_BASE64_VECTOR_STEPS
    case EncodePath::avx2:
      encode_by<Avx2Steps>(out, bytes, bytes + count);
      break;
    case EncodePath::ssse3:
      encode_by<Ssse3Steps>(out, bytes, bytes + count);
      break;
#endif
    default:
      encode_rest(out, bytes, bytes + count);
  }
  return 4 * ((count + 2) / 3);
}

std::string base64_encode(const unsigned char* bytes, std::uint32_t count) {
  if (count < least_for_a_vector_step) return encode_string<PortableSteps>(bytes, count);
  return base64_encode_by(fastest_encode_path(), bytes, count);
}

std::size_t base64_encode_to(const unsigned char* bytes, std::size_t count, char* out) {
  if (count < least_for_a_vector_step) {
    encode_rest(out, bytes, bytes + count);
    return 4 * ((count + 2) / 3);
  }
  return base64_encode_to_by(fastest_encode_path(), bytes, count, out);
}

std::string base64_decode(const std::string& text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t length = text.size();
  const std::uint16_t* const pairs = pair_value_table();
  std::string bytes;
  bytes.reserve(length / 4 * 3 + word_store_overrun);

  std::size_t pos = 0;
  bool stopped = false;
  while (!stopped && length - pos >= decode_slice_chars) {
    constexpr std::size_t slice_bytes = decode_slice_chars / 4 * 3;
    char* const out = extend(bytes, slice_bytes + word_store_overrun);
    const std::size_t decoded = decode_words(out, in + pos, decode_slice_chars, pairs);
    bytes.resize(bytes.size() - slice_bytes - word_store_overrun + decoded / 4 * 3);
    pos += decoded;
    stopped = decoded != decode_slice_chars;
  }

  // What is left, or, after a stop inside a slice, the step that holds it.
  const std::size_t rest = stopped ? std::min<std::size_t>(length - pos, 8) : length - pos;
  // Room for the whole groups and then either a partial group's two bytes at
  // most or a word store's overrun.
  char* out = extend(bytes, rest / 4 * 3 + word_store_overrun);
  std::size_t taken = decode_words(out, in + pos, rest, pairs);
  out += taken / 4 * 3;

  for (; taken + 4 <= rest; taken += 4, out += 3) {
    const std::uint64_t high = pair_at(pairs, in + pos + taken);
    const std::uint64_t low = pair_at(pairs, in + pos + taken + 2);
    if (((high | low) & stops_decoding) != 0) break;
    const std::uint64_t group = high << 12 | low;
    out[0] = static_cast<char>(group >> 16);
    out[1] = static_cast<char>(group >> 8);
    out[2] = static_cast<char>(group);
  }

  // The last, partial group: up to three characters before the stop.
  std::uint32_t group = 0;
  std::size_t partial = 0;
  for (; partial < 3 && taken + partial < rest; ++partial) {
    const std::uint32_t sextet = sextet_table[in[pos + taken + partial]];
    if (sextet == stops_decoding) break;
    group |= sextet << (18 - 6 * partial);
  }
  if (partial >= 2) *out++ = static_cast<char>(group >> 16);
  if (partial == 3) *out++ = static_cast<char>(group >> 8);

  bytes.resize(static_cast<std::size_t>(out - bytes.data()));
  return bytes;
}

}  // namespace orv
