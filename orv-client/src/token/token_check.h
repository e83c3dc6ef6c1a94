#pragma once

#include <string>
#include <string_view>

namespace orv::detail {

// Why `token` cannot be appended unencoded to the query of the request URL,
// or the empty text when it can: every byte must be printable ASCII other than
// space (0x21 to 0x7E), and not "#", which would end the query and cut the
// token off. The reason never quotes the token. A token from ORV_ACCESS_TOKEN
// and one issued by the token endpoint pass the same check.
std::string token_problem(std::string_view token);

}  // namespace orv::detail
