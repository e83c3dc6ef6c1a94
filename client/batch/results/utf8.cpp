/*
 * Checks and repairs UTF-8 one sequence at a time. The validator and the replacer both step
 * through the text by the length utf8_sequence_length returns, and so agree on what is well
 * formed.
 */
#include "results/utf8.h"

namespace orv::batch {

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;

  std::size_t length = 0;
  // The range the first continuation byte may take is what rules out the
  // overlong forms, the surrogates and code points past U+10FFFF.
  unsigned char second_low = 0x80, second_high = 0xbf;
  // 0xc0 and 0xc1 could only start overlong forms of ASCII, so they fall through to 0.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) second_low = 0xa0;
    if (lead == 0xed) second_high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) second_low = 0x90;
    if (lead == 0xf4) second_high = 0x8f;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed; this also guards the reads
  // below.
  if (text.size() < length) return 0;
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < second_low || second > second_high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    const auto continuation = static_cast<unsigned char>(text[i]);
    if (continuation < 0x80 || continuation > 0xbf) return 0;
  }
  return length;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = utf8_sequence_length(text);
    if (length == 0) {
      result += "\xef\xbf\xbd";
      // Only one byte is skipped, so a valid sequence right after it is kept. A cut-off e2 82
      // becomes two replacement characters.
      text.remove_prefix(1);
    } else {
      result.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return result;
}

}  // namespace orv::batch
