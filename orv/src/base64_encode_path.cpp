#include "base64_encode_path.h"

#include "base64_vector_steps.h"

namespace orv {

// __builtin_cpu_supports reports AVX2 only when the operating system also
// saves the wide registers (XGETBV), so a "yes" is safe to act on.
bool processor_runs(EncodePath path) {
  switch (path) {
    case EncodePath::portable:
      return true;
#ifdef ORV_BASE64_VECTOR_STEPS
    case EncodePath::ssse3:
      __builtin_cpu_init();
      return __builtin_cpu_supports("ssse3");
    case EncodePath::avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
    case EncodePath::ssse3:
    case EncodePath::avx2:
      return false;
#endif
  }
  return false;
}

EncodePath fastest_encode_path() {
  // A function-local static is set once, thread-safely; later calls cost a
  // load and a test.
  static const EncodePath fastest = [] {
    for (const EncodePath path : {EncodePath::avx2, EncodePath::ssse3}) {
      if (processor_runs(path)) return path;
    }
    return EncodePath::portable;
  }();
  return fastest;
}

}  // namespace orv
