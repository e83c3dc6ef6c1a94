#pragma once

#include <string>
#include <string_view>

namespace orv::detail {

// The query key under which the token travels in the request URL.
inline constexpr std::string_view token_query_key = "access_token=";

// `text` with every whole `token`, and whatever start of it follows a
// token_query_key, replaced by "*****". libcurl may quote the request URL,
// query and all, and its error buffer may cut the quote off inside the token.
std::string without_token(std::string_view text, std::string_view token);

}  // namespace orv::detail
