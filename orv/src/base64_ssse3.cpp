// Twelve bytes to sixteen characters a step in SSSE3 registers, for x86
// processors without AVX2; the same arithmetic as base64_avx2.cpp, which
// explains it, on half the width.

#include "base64_vector_steps.h"

#ifdef ORV_BASE64_VECTOR_STEPS

#include <immintrin.h>

namespace orv {
namespace {

__attribute__((target("ssse3"))) inline __m128i sextets_of(__m128i bytes) {
  const __m128i spread = _mm_shuffle_epi8(bytes, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  const __m128i first_and_third =
      _mm_mulhi_epu16(_mm_and_si128(spread, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
  const __m128i second_and_fourth =
      _mm_mullo_epi16(_mm_and_si128(spread, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
  return _mm_or_si128(first_and_third, second_and_fourth);
}

__attribute__((target("ssse3"))) inline __m128i characters_of(__m128i sextets) {
  const __m128i run =
      _mm_sub_epi8(_mm_subs_epu8(sextets, _mm_set1_epi8(51)), _mm_cmpgt_epi8(sextets, _mm_set1_epi8(25)));
  const __m128i offsets = _mm_setr_epi8('A', 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 0, 0);
  return _mm_add_epi8(sextets, _mm_shuffle_epi8(offsets, run));
}

}  // namespace

// One 16-byte load a step, of which twelve bytes are used.
__attribute__((target("ssse3"))) const unsigned char* Ssse3Steps::encode(char* out, const unsigned char* in,
                                                                          std::size_t steps) {
  for (; steps != 0; --steps, in += bytes, out += bytes / 3 * 4) {
    const __m128i group_bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), characters_of(sextets_of(group_bytes)));
  }
  return in;
}

}  // namespace orv

#endif
