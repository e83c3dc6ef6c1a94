/*
 * Scans a token and reports the first byte that cannot stand unencoded in the URL's query.
 */
#include "token/token_check.h"

namespace orv::detail {

// An empty token passes; read_token_answer and parse_cache_entry test for that themselves.
std::string token_problem(std::string_view token) {
  for (const char c : token) {
    if (c == '#') return "it holds \"#\", which would end the URL's query and cut the token off";
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7e) {
      return "it holds a space, a control byte or a byte outside ASCII; a token is printable ASCII";
    }
  }
  return "";
}

}  // namespace orv::detail
