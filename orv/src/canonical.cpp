#include "orv/canonical.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "orv/text.h"
#include "orv/url.h"

namespace orv {
namespace {

std::string make_item(const std::string& encoded_key, char separator, const std::string& encoded_value) {
  std::string item;
  item.reserve(encoded_key.size() + 1 + encoded_value.size());
  item += encoded_key;
  item += separator;
  item += encoded_value;
  return item;
}

// An item is preceded by the separator only when something stands before it,
// so an empty first item (from the empty key) leaves no leading separator.
std::string join(const std::vector<std::string>& items, char separator) {
  std::size_t length = 0;
  for (const auto& item : items) length += item.size() + 1;

  std::string joined;
  joined.reserve(length);
  for (const auto& item : items) {
    if (!joined.empty()) joined += separator;
    joined += item;
  }
  return joined;
}

// The byte order of std::string comparison is the one the service sorts by.
std::string sort_and_join(std::vector<std::string> items, char separator) {
  std::sort(items.begin(), items.end());
  return join(items, separator);
}

}  // namespace

std::string canonicalize_params(string_map& params) {
  std::vector<std::string> items;
  items.reserve(params.size());
  for (const auto& [key, value] : params) {
    items.push_back(make_item(url_encode(key, true), '=', url_encode(value, true)));
  }
  return sort_and_join(std::move(items), '&');
}

std::string canonicalize_headers(string_map& headers) {
  std::vector<std::string> items;
  items.reserve(headers.size());
  for (const auto& [key, value] : headers) {
    // Lower-casing before encoding keeps the escapes' hex digits upper case.
    items.push_back(make_item(url_encode(to_lower(key), true), ':', url_encode(value, true)));
  }
  return sort_and_join(std::move(items), '\n');
}

std::string get_headers_keys(string_map& headers) {
  // Deliberately left in the map's order of the keys as stored, not sorted.
  std::vector<std::string> items;
  items.reserve(headers.size());
  for (const auto& entry : headers) items.push_back(to_lower(entry.first));
  return join(items, ';');
}

}  // namespace orv
