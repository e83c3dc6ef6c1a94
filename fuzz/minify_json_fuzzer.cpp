#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "results/json_text.h"
#include "property.h"
#include "results/utf8.h"

namespace {

using orv::batch::is_valid_utf8;
using orv::batch::minify_json;

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What a minified text must be, read plainly: the input without the
// whitespace outside its strings, every other byte kept.
std::string without_whitespace_between_tokens(std::string_view text) {
  std::string out;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (!is_json_whitespace(c)) {
      out += c;
      in_string = c == '"';
    }
  }
  return out;
}

// The minifier reads a copy in a heap block of exactly the text's size, so
// that under AddressSanitizer a read one byte past the end is a finding.
std::optional<std::string> minify_exact_copy(std::string_view text) {
  const auto exact = std::make_unique<char[]>(text.size());
  if (!text.empty()) std::memcpy(exact.get(), text.data(), text.size());
  return minify_json(std::string_view(exact.get(), text.size()));
}

}  // namespace

// The input is the answer body as it arrives.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> minified = minify_exact_copy(text);
  if (!minified) return 0;
  require(!minified->empty(), "an accepted text is not empty");
  require(is_valid_utf8(*minified), "an accepted text is UTF-8");
  require(*minified == without_whitespace_between_tokens(text),
          "minifying removes the whitespace between tokens and keeps every other byte");
  const std::optional<std::string> again = minify_exact_copy(*minified);
  require(again.has_value(), "a minified text is accepted again");
  require(*again == *minified, "minifying twice changes nothing");
  return 0;
}
