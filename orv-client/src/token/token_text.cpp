/*
 * Builds the redaction for one access token and applies it to a text in one step.
 */
#include "token/token_text.h"

namespace orv::detail {

redaction token_redaction(std::string_view token) {
  redaction hidden;
  hidden.hide(token, token_query_key);
  return hidden;
}

std::string without_token(std::string_view text, std::string_view token) { return token_redaction(token).apply(text); }

}  // namespace orv::detail
