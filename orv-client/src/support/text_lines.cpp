/*
 * Replaces bytes one for one, so the length stays the same.
 */
#include "support/text_lines.h"

namespace orv::detail {

std::string one_line(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    // Where char is signed, UTF-8 bytes from 0x80 up would compare below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  return line;
}

}  // namespace orv::detail
