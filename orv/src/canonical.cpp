#include "orv/canonical.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "in_place.h"
#include "percent_encoding.h"

namespace orv {
namespace {

// How each entry becomes an item: the key through `key_encoding`, then
// `middle`, then the value with "/" encoded.
struct item_form {
  const percent_encoding::table& key_encoding;
  char middle;
};

// The separators of the sorted forms are always escaped inside an item, so
// the joined text can be split at them into its items again.
constexpr bool escapes_separators(const percent_encoding::table& encoding) {
  return percent_encoding::length_of(encoding['&']) == 3 && percent_encoding::length_of(encoding['\n']) == 3;
}
static_assert(escapes_separators(percent_encoding::slash_encoded) &&
              escapes_separators(percent_encoding::slash_encoded_letters_lowered));

char* write_item(char* out, const std::string& key, const std::string& value, const item_form& form) {
  out = percent_encoding::write_encoded(out, key, form.key_encoding);
  *out++ = form.middle;
  return percent_encoding::write_encoded(out, value, percent_encoding::slash_encoded);
}

// Appends to_lower(text) without the copy that to_lower takes.
void append_lower_case(std::string& out, const std::string& text) {
  out += text;
  char* const end = out.data() + out.size();
  for (char* c = end - text.size(); c != end; ++c) {
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
  }
}

std::vector<std::string_view> split(std::string_view joined, char separator, std::size_t count) {
  std::vector<std::string_view> items;
  items.reserve(count);
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = joined.find(separator, begin);
    if (end == std::string_view::npos) break;
    items.push_back(joined.substr(begin, end - begin));
    begin = end + 1;
  }
  items.push_back(joined.substr(begin));
  return items;
}

// Items here are never empty (each holds its "=" or ":"), so every one but
// the first is preceded by the separator.
std::string join(const std::vector<std::string_view>& items, std::size_t joined_length, char separator) {
  std::string joined;
  joined.reserve(joined_length);
  for (const std::string_view item : items) {
    if (!joined.empty()) joined += separator;
    joined += item;
  }
  return joined;
}

// Every item is encoded straight into `out`, in the map's order, with the
// separator between them. Keys that need no escaping usually sort as their
// items do, and then that text is already the answer; otherwise the items
// are sorted (byte order, as std::string compares) and written over it.
void append_sorted_items(std::string& out, const string_map& map, const item_form& form, char separator) {
  if (map.empty()) return;

  // Room for the worst case, cut afterwards: counting the encoded length
  // exactly would take a second pass over every key and value.
  const std::size_t start = out.size();
  out.resize(start + in_place::canonical_room(map));

  char* const begin = out.data() + start;
  char* end = begin;
  std::string_view previous;
  bool in_order = true;
  for (const auto& [key, value] : map) {
    if (end != begin) *end++ = separator;
    char* const item = end;
    end = write_item(end, key, value, form);
    const std::string_view current(item, static_cast<std::size_t>(end - item));
    in_order = in_order && previous <= current;
    previous = current;
  }
  const auto length = static_cast<std::size_t>(end - begin);
  out.resize(start + length);
  if (in_order) return;

  std::vector<std::string_view> items = split(std::string_view(out).substr(start), separator, map.size());
  std::sort(items.begin(), items.end());
  out.replace(start, length, join(items, length, separator));
}

}  // namespace

namespace in_place {

std::size_t canonical_room(const string_map& map) {
  std::size_t text_length = 0;
  for (const auto& [key, value] : map) text_length += key.size() + value.size();
  // Each item's middle and the separator before it, besides the encoded text.
  return percent_encoding::worst_case_room(text_length) + 2 * map.size();
}

void append_canonical_params(std::string& out, const string_map& params) {
  append_sorted_items(out, params, {percent_encoding::slash_encoded, '='}, '&');
}

void append_canonical_headers(std::string& out, const string_map& headers) {
  // Keys are lower-cased as they are encoded, so the escapes' hex digits stay
  // upper case.
  append_sorted_items(out, headers, {percent_encoding::slash_encoded_letters_lowered, ':'}, '\n');
}

std::size_t headers_keys_room(const string_map& headers) {
  std::size_t room = 0;
  for (const auto& entry : headers) room += entry.first.size() + 1;
  return room;
}

void append_headers_keys(std::string& out, const string_map& headers) {
  // Deliberately left in the map's order of the keys as stored, not sorted.
  // The empty key, always the map's first, adds neither text nor separator.
  const std::size_t start = out.size();
  for (const auto& entry : headers) {
    if (out.size() != start) out += ';';
    append_lower_case(out, entry.first);
  }
}

}  // namespace in_place

std::string canonicalize_params(string_map& params) {
  std::string text;
  in_place::append_canonical_params(text, params);
  return text;
}

std::string canonicalize_headers(string_map& headers) {
  std::string text;
  in_place::append_canonical_headers(text, headers);
  return text;
}

std::string get_headers_keys(string_map& headers) {
  std::string list;
  list.reserve(in_place::headers_keys_room(headers));
  in_place::append_headers_keys(list, headers);
  return list;
}

}  // namespace orv
