// The encoder and decoder beside OpenSSL's block functions and beside a plain
// memcpy of the output's size, on the same random bytes.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base64_encode_path.h"
#include "bench_inputs.h"
#include "orv/base64.h"

namespace {

constexpr std::size_t sizes[] = {300, 4096, 8 << 20};
// Every path the encoder has, whichever the public function takes here.
constexpr std::pair<const char*, orv::EncodePath> paths[] = {
    {"portable", orv::EncodePath::portable}, {"ssse3", orv::EncodePath::ssse3}, {"avx2", orv::EncodePath::avx2}};
// The sizes at which base64_encode, along the path it takes here, must be no
// slower than along the portable one.
constexpr std::size_t encode_sizes[] = {0, 1, 3, 16, 57, 64, 256, 1024, 4096, 16384, 65536, 8 << 20};

const unsigned char* as_bytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::string orv_encode(const std::string& bytes) {
  return orv::base64_encode(as_bytes(bytes), static_cast<std::uint32_t>(bytes.size()));
}

// The contenders must do the same work, or their ratio means nothing.
void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "base64 benchmark: %s\n", what);
  std::exit(1);
}

void encode_orv(benchmark::State& state, std::size_t size) {
  const std::string bytes = orv_bench::random_bytes(size);
  for (auto _ : state) {
    std::string text = orv_encode(bytes);
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void encode_along(benchmark::State& state, orv::EncodePath path, std::size_t size) {
  const std::string bytes = orv_bench::random_bytes(size);
  require(orv::base64_encode_by(path, as_bytes(bytes), static_cast<std::uint32_t>(size)) == orv_encode(bytes),
          "the encoder's paths disagree");
  for (auto _ : state) {
    std::string text = orv::base64_encode_by(path, as_bytes(bytes), static_cast<std::uint32_t>(size));
    benchmark::DoNotOptimize(text.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Into the caller's buffer, as the batch client's streaming body does.
void encode_to_along(benchmark::State& state, orv::EncodePath path, std::size_t size) {
  const std::string bytes = orv_bench::random_bytes(size);
  std::vector<char> text(4 * ((size + 2) / 3));
  for (auto _ : state) {
    benchmark::DoNotOptimize(orv::base64_encode_to_by(path, as_bytes(bytes), size, text.data()));
    benchmark::ClobberMemory();
  }
  require(std::string(text.data(), text.size()) == orv_encode(bytes), "base64_encode_to and base64_encode disagree");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void encode_openssl(benchmark::State& state, std::size_t size) {
  const std::string bytes = orv_bench::random_bytes(size);
  // Four characters for every started group of three, then a terminating NUL.
  std::vector<unsigned char> text(4 * ((size + 2) / 3) + 1);
  const int written = EVP_EncodeBlock(text.data(), as_bytes(bytes), static_cast<int>(size));
  require(std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(written)) ==
              orv_encode(bytes),
          "EVP_EncodeBlock and base64_encode disagree");
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(text.data(), as_bytes(bytes), static_cast<int>(size)));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// A memcpy of `copied` bytes, counted as `counted` bytes of a codec's input.
void copy_of(benchmark::State& state, std::size_t counted, std::size_t copied) {
  const std::string source = orv_bench::random_bytes(copied);
  std::vector<char> target(copied);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), copied);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * counted));
}

void decode_orv(benchmark::State& state, std::size_t size) {
  const std::string text = orv_encode(orv_bench::random_bytes(size));
  for (auto _ : state) {
    std::string bytes = orv::base64_decode(text);
    benchmark::DoNotOptimize(bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void decode_openssl(benchmark::State& state, std::size_t size) {
  const std::string original = orv_bench::random_bytes(size);
  const std::string text = orv_encode(original);
  std::vector<unsigned char> bytes(text.size() / 4 * 3);
  // The block decoder keeps the zero bytes that padding stands for; the
  // decoded prefix must still match.
  const int written = EVP_DecodeBlock(bytes.data(), as_bytes(text), static_cast<int>(text.size()));
  require(written >= static_cast<int>(size) && std::memcmp(bytes.data(), original.data(), size) == 0 &&
              orv::base64_decode(text) == original,
          "EVP_DecodeBlock and base64_decode disagree");
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_DecodeBlock(bytes.data(), as_bytes(text), static_cast<int>(text.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

const bool registered = [] {
  // A text of megabytes is a fresh heap block every iteration, and glibc
  // decides by its adaptive thresholds, which move with what the benchmarks
  // before freed, whether it maps new pages (a page fault each) or reuses
  // the heap: the same code then measured twice as slow in one run as in the
  // next. Fixed thresholds keep the heap, and measure the codecs.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  for (const std::size_t size : sizes) {
    const std::string suffix = "/" + std::to_string(size);
    const std::size_t text_size = 4 * ((size + 2) / 3);
    benchmark::RegisterBenchmark(("base64_encode/orv" + suffix).c_str(), encode_orv, size);
    benchmark::RegisterBenchmark(("base64_encode/EVP_EncodeBlock" + suffix).c_str(), encode_openssl, size);
    benchmark::RegisterBenchmark(("base64_encode/memcpy" + suffix).c_str(), copy_of, size, text_size);
    benchmark::RegisterBenchmark(("base64_decode/orv" + suffix).c_str(), decode_orv, size);
    benchmark::RegisterBenchmark(("base64_decode/EVP_DecodeBlock" + suffix).c_str(), decode_openssl, size);
    benchmark::RegisterBenchmark(("base64_decode/memcpy" + suffix).c_str(), copy_of, text_size,
                                 size);
  }
  for (const std::size_t size : encode_sizes) {
    const std::string suffix = "/" + std::to_string(size);
    benchmark::RegisterBenchmark(("base64_encode_sizes/orv" + suffix).c_str(), encode_orv, size);
    for (const auto& [name, path] : paths) {
      if (!orv::processor_runs(path)) continue;
      benchmark::RegisterBenchmark(("base64_encode_sizes/" + std::string(name) + suffix).c_str(), encode_along,
                                   path, size);
    }
    // The floor of any encoder: reading its input once and writing it elsewhere.
    benchmark::RegisterBenchmark(("base64_encode_sizes/memcpy_input" + suffix).c_str(), copy_of, size,
                                 size);
  }
  for (const auto& [name, path] : paths) {
    if (!orv::processor_runs(path)) continue;
    benchmark::RegisterBenchmark(("base64_encode_to/" + std::string(name) + "/8388608").c_str(), encode_to_along,
                                 path, std::size_t{8 << 20});
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
