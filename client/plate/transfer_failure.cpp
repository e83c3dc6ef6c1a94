#include "transfer_failure.h"

#include <algorithm>

#include "token/token_text.h"

using orv::detail::without_token;

std::string transfer_failure_line(CURLcode code, std::string_view details, std::string_view token) {
  std::string description = without_token(details.empty() ? curl_easy_strerror(code) : details, token);
  std::replace_if(
      description.begin(), description.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
  while (!description.empty() && description.back() == ' ') description.pop_back();
  return "orv-plate: " + description + " (code " + std::to_string(static_cast<int>(code)) + ")\n";
}
