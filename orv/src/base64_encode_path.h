#pragma once

// The encoder's inner loop comes in a portable form and in vector forms for
// x86 processors that have the instructions. The public functions take the
// fastest this processor runs; the tests, the fuzzer and the benchmark pick
// each path in turn through the functions below, so the portable path stays
// tested on machines that would never take it. Internal to the library.

#include <cstddef>
#include <cstdint>
#include <string>

namespace orv {

enum class EncodePath { portable, ssse3, avx2 };

// Whether this processor, and the operating system, can run `path`.
bool processor_runs(EncodePath path);

// The fastest path this processor runs, found on the first call.
EncodePath fastest_encode_path();

// base64_encode and base64_encode_to along `path`, which the processor must
// run; the text is the same along every path.
std::string base64_encode_by(EncodePath path, const unsigned char* bytes, std::uint32_t count);
std::size_t base64_encode_to_by(EncodePath path, const unsigned char* bytes, std::size_t count, char* out);

}  // namespace orv
