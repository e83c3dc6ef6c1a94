// Percent-encoding beside libcurl's escaper, on the same mixed text.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_inputs.h"
#include "orv/url.h"

namespace {

// Times url_encode and curl_easy_escape at each of these input sizes. Registration happens during
// static initialization, before main runs the benchmarks, and the curl side compares both outputs
// once before its timed loop, ending the process on a mismatch.
constexpr std::size_t sizes[] = {100, 4096, 1 << 20};

struct easy_cleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// Text from curl_easy_escape must go back through curl_free, not delete.
struct curl_text_free {
  void operator()(char* text) const { curl_free(text); }
};
using curl_text = std::unique_ptr<char, curl_text_free>;

// Created on the first call and then reused, so handle setup stays out of the timed loop.
CURL* shared_handle() {
  static const std::unique_ptr<CURL, easy_cleanup> handle(curl_easy_init());
  return handle.get();
}

// The caller owns the result, which is null on failure. The cast to int holds for the sizes here,
// at most 1048576.
curl_text curl_escape(const std::string& text) {
  return curl_text(curl_easy_escape(shared_handle(), text.data(), static_cast<int>(text.size())));
}

void encode_orv(benchmark::State& state, std::size_t size) {
  const std::string text = orv_bench::mixed_text(size);
  for (auto _ : state) {
    std::string encoded = orv::url_encode(text, true);
    benchmark::DoNotOptimize(encoded.data());
    benchmark::ClobberMemory();
  }
  // Counts input bytes, not the longer escaped text, so both contenders' rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void encode_curl(benchmark::State& state, std::size_t size) {
  const std::string text = orv_bench::mixed_text(size);
  // libcurl keeps only the unreserved characters, as url_encode does when "/"
  // is to be encoded: the two must give the same text.
  const curl_text reference = curl_escape(text);
  // Null is tested first, since comparing a std::string with a null pointer is undefined.
  if (reference == nullptr || orv::url_encode(text, true) != reference.get()) {
    std::fputs("url benchmark: curl_easy_escape and url_encode disagree\n", stderr);
    std::exit(1);
  }
  for (auto _ : state) {
    // Freed at the end of each iteration, so allocation and release are timed, as with the
    // std::string in encode_orv.
    curl_text encoded = curl_escape(text);
    benchmark::DoNotOptimize(encoded.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

const bool registered = [] {
  for (const std::size_t size : sizes) {
    const std::string suffix = "/" + std::to_string(size);
    benchmark::RegisterBenchmark(("url_encode/orv" + suffix).c_str(), encode_orv, size);
    benchmark::RegisterBenchmark(("url_encode/curl_easy_escape" + suffix).c_str(), encode_curl, size);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
