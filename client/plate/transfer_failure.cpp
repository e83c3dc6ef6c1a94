/*
 * Picks libcurl's text, takes the token out of it, flattens it to one line and appends the code.
 */
#include "transfer_failure.h"

#include "support/text_lines.h"
#include "token/token_text.h"

using orv::detail::one_line;
using orv::detail::without_token;

std::string transfer_failure_line(CURLcode code, std::string_view details, std::string_view token) {
  // A closing line end is a space by now; the loop below drops it, so none doubles the one before
  // "(code".
  std::string description = one_line(without_token(details.empty() ? curl_easy_strerror(code) : details, token));
  while (!description.empty() && description.back() == ' ') description.pop_back();
  return "orv-plate: " + description + " (code " + std::to_string(static_cast<int>(code)) + ")\n";
}
