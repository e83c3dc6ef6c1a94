#pragma once

#include <cstdio>
#include <cstdlib>

// A broken property is a finding: say which one, then abort so that libFuzzer
// stops and keeps the input that broke it.
inline void require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}
