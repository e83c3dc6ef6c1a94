#include "token/token_text.h"

#include <algorithm>

namespace orv::detail {

namespace {

constexpr std::string_view concealed = "*****";

// How many bytes at the start of `text` are the start of `token` too.
std::size_t shared_start(std::string_view text, std::string_view token) {
  const auto ends = std::mismatch(text.begin(), text.end(), token.begin(), token.end());
  return static_cast<std::size_t>(ends.first - text.begin());
}

}  // namespace

std::string without_token(std::string_view text, std::string_view token) {
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    if (!token.empty() && text.starts_with(token)) {
      shown += concealed;
      text.remove_prefix(token.size());
    } else if (text.starts_with(token_query_key)) {
      shown += token_query_key;
      text.remove_prefix(token_query_key.size());
      if (const std::size_t shared = shared_start(text, token); shared > 0) {
        shown += concealed;
        text.remove_prefix(shared);
      }
    } else {
      shown += text.front();
      text.remove_prefix(1);
    }
  }
  return shown;
}

}  // namespace orv::detail
