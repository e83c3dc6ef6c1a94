#include "orv/canonical.h"

#include <algorithm>
#include <vector>

#include "orv/text.h"
#include "orv/url.h"

namespace orv {
namespace {

// Each item is appended after the separator, except while the text is still
// empty: so an empty item adds nothing, not even a separator.
std::string join(const std::vector<std::string>& items, char separator) {
  std::string joined;
  for (const std::string& item : items) {
    if (!joined.empty()) joined += separator;
    joined += item;
  }
  return joined;
}

// Sorted as whole texts, the "=" or ":" included, in byte order (as
// std::string compares): "a-b=2" comes before "a=1".
std::string sorted_and_joined(std::vector<std::string> items, char separator) {
  std::sort(items.begin(), items.end());
  return join(items, separator);
}

}  // namespace

std::string canonicalize_params(string_map& params) {
  std::vector<std::string> items;
  items.reserve(params.size());
  for (const auto& [key, value] : params) items.push_back(url_encode(key, true) + "=" + url_encode(value, true));
  return sorted_and_joined(std::move(items), '&');
}

std::string canonicalize_headers(string_map& headers) {
  std::vector<std::string> items;
  items.reserve(headers.size());
  // Lower-cased before it is encoded, so the escapes' hex digits stay upper case.
  for (const auto& [key, value] : headers) {
    items.push_back(url_encode(to_lower(key), true) + ":" + url_encode(value, true));
  }
  return sorted_and_joined(std::move(items), '\n');
}

std::string get_headers_keys(string_map& headers) {
  std::vector<std::string> items;
  items.reserve(headers.size());
  for (const auto& entry : headers) items.push_back(to_lower(entry.first));
  // Deliberately not sorted: the list keeps the map's order of the keys as
  // stored, so "Host" stands before "content-type".
  return join(items, ';');
}

}  // namespace orv
