#pragma once

#include <string>
#include <string_view>

#include "support/redaction.h"

namespace orv::detail {

// The query key under which the token travels in the request URL.
inline constexpr std::string_view token_query_key = "access_token=";

// What to hide of an access token: the token wherever it shows, any piece of
// it a cut may leave, and whatever start of it follows token_query_key.
// libcurl may quote the request URL, query and all, and its error buffer may
// cut the quote off inside the token.
redaction token_redaction(std::string_view token);

// `text` through token_redaction(token).
std::string without_token(std::string_view text, std::string_view token);

}  // namespace orv::detail
