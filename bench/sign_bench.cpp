// The signer beside the two keyed hashes that any implementation of the
// scheme must compute, and the canonical forms on maps of a few and of many
// entries.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_inputs.h"
#include "orv/canonical.h"
#include "orv/signer.h"
#include "orv/string_map.h"
#include "orv/text.h"

namespace {

// A recognition request as a caller of the signer would send it.
struct request {
  std::string method = "post";
  std::string url =
      "https://api.example.com/rest/2.0/ocr/v1/license_plate?access_token=tok-0123abcd.ef-9&mode=fast";
  orv::string_map params{{"lang", "xx"}};
  orv::string_map headers{{"Content-Type", "application/x-www-form-urlencoded"}};
  std::string access_key = "3f8c2b7e9a1d4c6f8e0b2a4d6c8e0f13";
  std::string secret_key = "b1d3f5a7c9e1b3d5f7a9c1e3b5d7f9a2";
};

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "sign benchmark: %s\n", what);
  std::exit(1);
}

std::string to_lower_hex(const unsigned char* digest, unsigned int length) {
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += orv::to_hex(digest[i], true);
  return hex;
}

std::string openssl_hmac(const std::string& message, const std::string& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  return to_lower_hex(digest, length);
}

// Each call gets the caller's maps afresh, as each new request would. Fresh
// copies are made in batches with the clock stopped, so that neither copying
// nor destroying the maps is counted against the signer.
void sign_orv(benchmark::State& state) {
  constexpr std::size_t batch = 512;
  const request prototype;
  std::vector<request> requests;
  std::size_t next = batch;
  for (auto _ : state) {
    if (next == batch) {
      state.PauseTiming();
      requests.assign(batch, prototype);
      next = 0;
      state.ResumeTiming();
    }
    request& fresh = requests[next++];
    orv::sign(fresh.method, fresh.url, fresh.params, fresh.headers, fresh.access_key, fresh.secret_key);
    benchmark::DoNotOptimize(fresh.headers);
  }
}

// The auth prefix and the canonical request of one signed call, as the
// signer hashed them, so that the hashes below take the very same texts; the
// signature they give must be the signer's.
void sign_two_hmacs(benchmark::State& state) {
  request signed_request;
  const orv::signing_texts texts =
      orv::sign_and_explain(signed_request.method, signed_request.url, signed_request.params,
                            signed_request.headers, signed_request.access_key, signed_request.secret_key);
  const std::string& prefix = texts.auth_prefix;
  const std::string& canonical_request = texts.canonical_request;
  const std::string signing_key = openssl_hmac(prefix, signed_request.secret_key);
  const std::string signature = openssl_hmac(canonical_request, signing_key);
  const std::string& authorization = signed_request.headers["authorization"];
  require(authorization.size() > signature.size() &&
              authorization.compare(authorization.size() - signature.size(), signature.size(), signature) == 0,
          "the signer's signature differs from the one the two HMACs give");

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const auto* prefix_bytes = reinterpret_cast<const unsigned char*>(prefix.data());
  const auto* request_bytes = reinterpret_cast<const unsigned char*>(canonical_request.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(HMAC(EVP_sha256(), signed_request.secret_key.data(),
                                  static_cast<int>(signed_request.secret_key.size()), prefix_bytes, prefix.size(),
                                  digest, &length));
    benchmark::DoNotOptimize(HMAC(EVP_sha256(), signing_key.data(), static_cast<int>(signing_key.size()),
                                  request_bytes, canonical_request.size(), digest, &length));
    benchmark::ClobberMemory();
  }
  state.counters["canonical_request_bytes"] = static_cast<double>(canonical_request.size());
}

// Keys and values of the kinds a request carries: mixed case, digits,
// characters that need escaping and a little UTF-8.
orv::string_map sample_map(std::size_t entries) {
  orv::string_map map;
  for (std::size_t i = 0; map.size() < entries; ++i) {
    const std::string key = (i % 3 == 0 ? "X-Kiv-Meta-" : "x-kiv-param-") + std::to_string(i);
    map[key] = orv_bench::mixed_text(24, static_cast<std::uint32_t>(i));
  }
  return map;
}

using canonical_form = std::string (*)(orv::string_map&);

void canonicalize(benchmark::State& state, canonical_form form, std::size_t entries) {
  orv::string_map map = sample_map(entries);
  for (auto _ : state) {
    std::string text = form(map);
    benchmark::DoNotOptimize(text.data());
  }
}

const bool registered = [] {
  benchmark::RegisterBenchmark("sign/orv", sign_orv);
  benchmark::RegisterBenchmark("sign/two_hmacs", sign_two_hmacs);
  for (const std::size_t entries : {5, 50}) {
    const std::string suffix = "/" + std::to_string(entries);
    benchmark::RegisterBenchmark(("canonicalize_params" + suffix).c_str(), canonicalize,
                                 &orv::canonicalize_params, entries);
    benchmark::RegisterBenchmark(("canonicalize_headers" + suffix).c_str(), canonicalize,
                                 &orv::canonicalize_headers, entries);
    benchmark::RegisterBenchmark(("get_headers_keys" + suffix).c_str(), canonicalize, &orv::get_headers_keys,
                                 entries);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
