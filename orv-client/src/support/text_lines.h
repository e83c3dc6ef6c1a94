#pragma once

#include <string>
#include <string_view>

namespace orv::detail {

// `text` made one line for a message: each line end, tab and other control
// byte (below 0x20, and 0x7F) becomes a space, so that words that came from
// elsewhere (libcurl, a server) cannot start a line of their own.
std::string one_line(std::string_view text);

}  // namespace orv::detail
