#pragma once

// The vector steps of the encoder. Each step turns `bytes` input bytes into
// 4 * bytes / 3 characters with the whole-vector instructions of its name,
// and its load reaches `reads_past` bytes beyond the step's input, which the
// caller must have: the loop stops that far before the input's end and the
// portable code finishes. Only on x86; internal to the library.

#include <cstddef>

#if defined(__x86_64__) || defined(__i386__)
#define ORV_BASE64_VECTOR_STEPS 1

namespace orv {

struct Ssse3Steps {
  static constexpr std::size_t bytes = 12;
  static constexpr std::size_t reads_past = 4;
  // Runs `steps` steps; returns the input after them.
  static const unsigned char* encode(char* out, const unsigned char* in, std::size_t steps);
};

struct Avx2Steps {
  static constexpr std::size_t bytes = 24;
  static constexpr std::size_t reads_past = 4;
  static const unsigned char* encode(char* out, const unsigned char* in, std::size_t steps);
};

}  // namespace orv

#endif
