#include "reads/plate_text.h"

#include <cstdlib>
#include <memory>

#include <utf8proc.h>

namespace orv::batch {

namespace {

bool is_separator(utf8proc_int32_t code_point) {
  switch (utf8proc_category(code_point)) {
    case UTF8PROC_CATEGORY_ZS:  // every space, the no-break ones too
    case UTF8PROC_CATEGORY_PD:  // hyphen-minus and every dash
      return true;
    default:
      break;
  }
  switch (code_point) {
    case 0x09:
    case 0x0A:
    case 0x0D:
    case '.':
    case 0x00B7:  // middle dot
    case 0x2027:  // hyphenation point
    case 0x2212:  // minus sign, a dash on a plate though Unicode calls it maths
    case 0x2219:  // bullet operator
    case 0x22C5:  // dot operator
    case 0x30FB:  // katakana middle dot (NFKC's form of the half-width one)
      return true;
    default:
      return false;
  }
}

struct free_deleter {
  void operator()(utf8proc_uint8_t* bytes) const { std::free(bytes); }
};

}  // namespace

std::optional<std::string> normalized_plate(std::string_view written) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(written.data()),
                   static_cast<utf8proc_ssize_t>(written.size()), &mapped,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  const std::unique_ptr<utf8proc_uint8_t, free_deleter> owner(mapped);
  if (length < 0) return std::nullopt;

  std::string plate;
  plate.reserve(static_cast<std::size_t>(length));
  utf8proc_ssize_t at = 0;
  while (at < length) {
    utf8proc_int32_t code_point = 0;
    const utf8proc_ssize_t taken = utf8proc_iterate(mapped + at, length - at, &code_point);
    if (taken <= 0) return std::nullopt;
    if (!is_separator(code_point)) {
      if (code_point >= 'a' && code_point <= 'z') {
        plate += static_cast<char>(code_point - 'a' + 'A');
      } else {
        plate.append(reinterpret_cast<const char*>(mapped + at), static_cast<std::size_t>(taken));
      }
    }
    at += taken;
  }
  return plate;
}

std::u32string code_points_of(std::string_view text) {
  std::u32string points;
  points.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto length = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t at = 0;
  while (at < length) {
    utf8proc_int32_t code_point = 0;
    const utf8proc_ssize_t taken = utf8proc_iterate(bytes + at, length - at, &code_point);
    if (taken <= 0) {  // not UTF-8: each byte stands for itself, never equal to a letter
      points.push_back(0x110000u + bytes[at]);
      ++at;
      continue;
    }
    points.push_back(static_cast<char32_t>(code_point));
    at += taken;
  }
  return points;
}

}  // namespace orv::batch
