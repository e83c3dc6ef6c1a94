#pragma once

#include <string>
#include <string_view>

namespace orv::detail {

// The service's recognition endpoint on `host` (a name or address, with an
// optional port), without the query that carries the token: the one place
// its path is written, for the engine and the one-shot tool alike.
inline constexpr std::string_view recognition_path = "/rest/2.0/ocr/v1/license_plate";

inline std::string recognition_url(std::string_view host) {
  return "https://" + std::string(host) + std::string(recognition_path);
}

}  // namespace orv::detail
