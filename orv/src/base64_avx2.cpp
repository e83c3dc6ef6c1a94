// Twenty-four bytes to thirty-two characters a step in AVX2 registers, one
// group of three bytes in each 32-bit lane. Only these functions carry the
// AVX2 target, so no code the other paths share is compiled for it.

#include "base64_vector_steps.h"

#ifdef ORV_BASE64_VECTOR_STEPS

#include <immintrin.h>

namespace orv {
namespace {

// Each lane's three bytes b0 b1 b2 are laid out as b1 b0 b2 b1, so that its
// low 16-bit half reads b0:b1 and its high half b1:b2. Then one multiply by a
// power of two per half lifts the first and third sextets into place, one
// more the second and fourth, and each sextet ends in a byte of its own. The
// step's bytes start at byte `low_start` of the low 128-bit half and at byte
// 0 of the high one.
template <int low_start>
__attribute__((target("avx2"))) inline __m256i sextets_of(__m256i bytes) {
  constexpr char s = low_start;
  const __m256i spread = _mm256_shuffle_epi8(
      bytes, _mm256_setr_epi8(s + 1, s, s + 2, s + 1, s + 4, s + 3, s + 5, s + 4, s + 7, s + 6, s + 8, s + 7,
                              s + 10, s + 9, s + 11, s + 10,  //
                              1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  const __m256i first_and_third =
      _mm256_mulhi_epu16(_mm256_and_si256(spread, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
  const __m256i second_and_fourth =
      _mm256_mullo_epi16(_mm256_and_si256(spread, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(first_and_third, second_and_fourth);
}

// The alphabet is five runs of consecutive characters. Each sextet finds its
// run's number (0 for A-Z, 1 for a-z, 2 to 11 for the digits, 12 for "+",
// 13 for "/") and a table lookup by it gives what to add to the sextet.
__attribute__((target("avx2"))) inline __m256i characters_of(__m256i sextets) {
  const __m256i run = _mm256_sub_epi8(_mm256_subs_epu8(sextets, _mm256_set1_epi8(51)),
                                      _mm256_cmpgt_epi8(sextets, _mm256_set1_epi8(25)));
  const __m256i offsets = _mm256_broadcastsi128_si256(
      _mm_setr_epi8('A', 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 0, 0));
  return _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, run));
}

}  // namespace

// The first step loads its two halves apart; every later one loads 32 bytes
// from four before its input, which the step before has read already.
__attribute__((target("avx2"))) const unsigned char* Avx2Steps::encode(char* out, const unsigned char* in,
                                                                        std::size_t steps) {
  if (steps == 0) return in;
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
  const __m256i first = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), characters_of(sextets_of<0>(first)));
  for (--steps, in += bytes, out += bytes / 3 * 4; steps != 0; --steps, in += bytes, out += bytes / 3 * 4) {
    const __m256i group_bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in - 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), characters_of(sextets_of<4>(group_bytes)));
  }
  return in;
}

}  // namespace orv

#endif
