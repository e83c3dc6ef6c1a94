#pragma once

#include <ctime>
#include <optional>
#include <string_view>

namespace orv::detail {

// The wait a Retry-After value asks for, in seconds from `now`: either
// delta-seconds or an HTTP date (a date in the past asks for no wait).
// Nothing when the value is neither. The photos' attempts and the token
// requests read it alike.
std::optional<double> parse_retry_after(std::string_view value, std::time_t now);

}  // namespace orv::detail
