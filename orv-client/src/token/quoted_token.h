#pragma once

#include <string>
#include <string_view>

namespace orv::detail {

// `answer` (a service's answer body) with the access token `token` hidden
// wherever the answer quotes the request back: as it was sent, and as a
// service that decoded or encoded the query again may write it:
// percent-encoded (hex in either case), a '+' read as a space, and inside
// a JSON string (\/, \", \\, \u00XX). Every piece of it of at least
// shortest_hidden_piece bytes goes too, and whatever start of it follows
// token_query_key, as in error texts; each hidden stretch becomes one
// `concealed`. Everything else stays byte for byte. An empty `token`
// leaves the answer as it is.
std::string without_quoted_token(std::string_view answer, std::string_view token);

}  // namespace orv::detail
