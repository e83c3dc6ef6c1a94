#include "orv/url.h"

#include <array>
#include <cstring>
#include <string_view>

namespace orv {
namespace {

// What each byte becomes: itself when it is one of the unreserved characters
// of RFC 3986 (or "/" when kept), else "%" and two upper-case hex digits. The
// table is the class test, so the process's locale never enters into it.
struct encoded_byte {
  char text[3];
  char length;
};
static_assert(sizeof(encoded_byte) == 4);

constexpr bool is_unreserved(unsigned c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

constexpr char hex_digits[] = "0123456789ABCDEF";

constexpr std::array<encoded_byte, 256> encoding_table(bool keep_slash) {
  std::array<encoded_byte, 256> table{};
  for (unsigned c = 0; c < table.size(); ++c) {
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      table[c] = {{static_cast<char>(c), 0, 0}, 1};
    } else {
      table[c] = {{'%', hex_digits[c >> 4], hex_digits[c & 0x0f]}, 3};
    }
  }
  return table;
}

constexpr auto encoding_with_slash_encoded = encoding_table(false);
constexpr auto encoding_with_slash_kept = encoding_table(true);

// Query segments end at "&" and also at a zero byte.
constexpr std::string_view segment_ends("&\0", 2);

struct host_bounds {
  std::size_t begin;
  std::size_t end;  // the "/" or "?" after the host, or npos
};

host_bounds find_host(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t begin = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  return {begin, url.find_first_of("/?", begin)};
}

// The text from `begin` up to `end`, or to the end of the text when `end` is npos.
std::string_view up_to(std::string_view text, std::size_t begin, std::size_t end) {
  return end == std::string_view::npos ? text.substr(begin) : text.substr(begin, end - begin);
}

// The first "=" splits, so a value may hold "="; a segment with no key is
// dropped on its own instead of being glued onto the next segment's key.
void store_segment(std::string_view segment, string_map& params) {
  const std::size_t equals = segment.find('=');
  if (equals == std::string_view::npos || equals == 0) return;
  params.insert_or_assign(std::string(segment.substr(0, equals)), std::string(segment.substr(equals + 1)));
}

}  // namespace

std::string url_encode(const std::string& text, bool encode_slash) {
  const auto& table = encode_slash ? encoding_with_slash_encoded : encoding_with_slash_kept;
  // Every entry is copied whole and the pointer moves on by its length: no
  // branch for real text to mispredict. The spare byte takes the last entry's
  // stray fourth byte; the others are overwritten or cut by the resize.
  std::string encoded(3 * text.size() + 1, '\0');
  char* out = encoded.data();
  for (const char c : text) {
    const encoded_byte& entry = table[static_cast<unsigned char>(c)];
    std::memcpy(out, &entry, sizeof entry);
    out += entry.length;
  }
  encoded.resize(static_cast<std::size_t>(out - encoded.data()));
  return encoded;
}

void url_parse(const std::string& url, string_map& params) {
  const std::string_view whole(url);
  const std::size_t question = whole.find('?');
  if (question == std::string_view::npos) return;

  const std::string_view query = whole.substr(question + 1);
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = query.find_first_of(segment_ends, begin);
    store_segment(up_to(query, begin, end), params);
    if (end == std::string_view::npos) return;
    begin = end + 1;
  }
}

std::string get_host(const std::string& url) {
  const std::string_view whole(url);
  const host_bounds host = find_host(whole);
  return std::string(up_to(whole, host.begin, host.end));
}

std::string get_path(const std::string& url) {
  const std::string_view whole(url);
  const host_bounds host = find_host(whole);
  // A bare host, or a query straight after it, still asks for the root.
  if (host.end == std::string_view::npos || whole[host.end] != '/') return "/";
  return std::string(up_to(whole, host.end, whole.find('?', host.end)));
}

}  // namespace orv
