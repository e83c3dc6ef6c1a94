// Retry-After as a server sends it, any bytes: the wait is never negative or
// NaN, delta-seconds do not depend on the clock, and a date asks for the time
// left until it, so a clock d seconds later waits d seconds less.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "support/retry_after.h"
#include "property.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // From 1970 to about 2500, and a later reading up to a day after.
  const auto now = static_cast<std::time_t>(input.ConsumeIntegralInRange<std::int64_t>(0, 16'725'225'600));
  const auto later = input.ConsumeIntegralInRange<std::int64_t>(1, 86'400);
  const std::string value = input.ConsumeRemainingBytesAsString();

  const auto wait = orv::detail::parse_retry_after(value, now);
  if (!wait) return 0;
  require(!std::isnan(*wait) && *wait >= 0, "a wait is a number of seconds, not negative");
  const auto after = orv::detail::parse_retry_after(value, now + later);
  require(after.has_value(), "what is read at one time is read at another");
  const bool digits = std::any_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                      std::all_of(value.begin(), value.end(), [](char c) {
                        return (c >= '0' && c <= '9') || c == ' ' || c == '\t' || c == '\r' || c == '\n';
                      });
  if (digits) {
    require(*after == *wait, "delta-seconds do not depend on the clock");
  } else if (*wait > 0x1p53) {
    // Whole seconds are no longer exact as a double: only the order holds.
    require(*after <= *wait, "a date is no further away later on");
  } else if (*wait > static_cast<double>(later)) {
    require(*after == *wait - static_cast<double>(later), "a date asks for the time left until it");
  } else {
    require(*after == 0, "a date that has passed asks for no wait");
  }
  return 0;
}
