// The token cache file's entry, read back from a file anybody with this
// user's rights may have changed: what parses is a usable token, and writing
// an entry then reading it gives the same entry.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "property.h"
#include "token/token_cache_file.h"
#include "token/token_check.h"

namespace {

bool same(const orv::detail::cache_entry& a, const orv::detail::cache_entry& b) {
  return a.token == b.token && a.expires_at == b.expires_at && a.lifetime == b.lifetime;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Read as a file's text.
  if (const auto entry = orv::detail::parse_cache_entry(text)) {
    require(orv::detail::token_problem(entry->token).empty(), "a parsed token passes token_problem");
    const auto again = orv::detail::parse_cache_entry(orv::detail::format_cache_entry(*entry));
    require(again.has_value(), "a parsed entry, written again, parses");
    require(same(*entry, *again), "a parsed entry, written again, reads the same");
  }

  // Taken as an entry to write: whatever token passes the check comes back.
  FuzzedDataProvider input(data, size);
  orv::detail::cache_entry entry;
  // Up to the year 2242: the system clock counts nanoseconds in 64 bits.
  entry.expires_at = std::chrono::system_clock::time_point(std::chrono::seconds(input.ConsumeIntegralInRange<std::int64_t>(0, std::int64_t{1} << 33)));
  entry.lifetime = std::chrono::seconds(input.ConsumeIntegralInRange<std::int64_t>(1, 365L * 24 * 60 * 60));
  entry.token = input.ConsumeRemainingBytesAsString();
  if (!entry.token.empty() && orv::detail::token_problem(entry.token).empty()) {
    const auto read = orv::detail::parse_cache_entry(orv::detail::format_cache_entry(entry));
    require(read.has_value(), "a written entry parses");
    require(same(entry, *read), "a written entry reads the same");
  }
  return 0;
}
