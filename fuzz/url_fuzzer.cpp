/*
 * Splits a fuzzed URL with get_host, get_path and url_parse and compares the results with plain
 * reference versions written here. Each check first tests simple properties, so that a failure
 * names what went wrong, and then demands full agreement with the reference. The query is parsed
 * into a map that may already hold entries, which shows what is kept and what is overwritten.
 */
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "orv/string_map.h"
#include "orv/url.h"
#include "property.h"

namespace {

// True for an empty part, which matters because a host or a value may be empty.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The host and path as the header comments define them, written out plainly.
struct url_parts {
  std::string host;
  std::string path;
};

url_parts reference_parts(const std::string& url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const std::size_t host_end = url.find_first_of("/?", host_start);
  url_parts parts;
  parts.host = url.substr(host_start, host_end == std::string::npos ? std::string::npos : host_end - host_start);
  // A host followed directly by "?" or by nothing gets the path "/", as in "a.b?x=1".
  if (host_end != std::string::npos && url[host_end] == '/') {
    const std::size_t query_start = url.find('?', host_end);
    parts.path = url.substr(host_end, query_start == std::string::npos ? std::string::npos : query_start - host_end);
  } else {
    parts.path = "/";
  }
  return parts;
}

// Segments end at "&" or a zero byte; a segment counts when a non-empty key
// stands before its first "=", and later segments win.
orv::string_map reference_query_pairs(const std::string& query) {
  orv::string_map pairs;
  std::size_t start = 0;
  // After a trailing "&" start equals the size and one empty segment is read, which stores
  // nothing. The last segment sets end to the size, so start passes it and the loop stops.
  while (start <= query.size()) {
    // The length 2 is needed: without it the string would end before the zero byte.
    std::size_t end = query.find_first_of(std::string("&\0", 2), start);
    if (end == std::string::npos) end = query.size();
    const std::string segment = query.substr(start, end - start);
    const std::size_t equals = segment.find('=');
    // From "a=1&=2&b&a=3=4" only "a" remains, with the value "3=4".
    if (equals != std::string::npos && equals > 0) pairs[segment.substr(0, equals)] = segment.substr(equals + 1);
    start = end + 1;
  }
  return pairs;
}

void check_host_and_path(const std::string& url) {
  const std::string host = orv::get_host(url);
  const std::string path = orv::get_path(url);
  require(contains(url, host), "the host is a substring of the URL");
  require(path == "/" || contains(url, path), "the path is a substring of the URL, or \"/\"");
  require(host.find_first_of("/?") == std::string::npos, "the host holds no \"/\" and no \"?\"");
  require(!path.empty() && path[0] == '/' && !contains(path, "?"), "the path starts with \"/\" and holds no \"?\"");

  const url_parts expected = reference_parts(url);
  require(host == expected.host, "get_host agrees with the reference");
  require(path == expected.path, "get_path agrees with the reference");
}

void check_query(const std::string& url, const orv::string_map& before) {
  orv::string_map params = before;
  orv::url_parse(url, params);

  const std::size_t question_mark = url.find('?');
  if (question_mark == std::string::npos) {
    require(params == before, "a URL without \"?\" leaves the map unchanged");
    return;
  }
  const std::string query = url.substr(question_mark + 1);
  const orv::string_map named = reference_query_pairs(query);

  for (const auto& [key, value] : before) {
    const auto now = params.find(key);
    require(now != params.end(), "no key the map held is removed");
    if (named.count(key) == 0) require(now->second == value, "keys the query does not name keep their values");
  }
  for (const auto& [key, value] : params) {
    const auto old = before.find(key);
    // A pair stored again with the value it already had cannot be told from an untouched one, so
    // only new or changed entries must come from the query. An empty key from the starting map may
    // therefore stay.
    const bool stored_by_query = old == before.end() || old->second != value;
    if (stored_by_query) {
      require(!key.empty(), "no empty key is stored");
      require(contains(query, key), "every stored key is a substring of the query");
      require(contains(query, value), "every stored value is a substring of the query");
    }
  }

  // Laying the query's pairs over the old entries lets the query win for a key in both.
  orv::string_map expected = before;
  for (const auto& [key, value] : named) expected[key] = value;
  require(params == expected, "url_parse agrees with the reference");
}

}  // namespace

// The input is the URL, then optionally, after "\" and another character, the
// keys and values the map holds before parsing, each ended the same way.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string url = provider.ConsumeRandomLengthString(size);
  orv::string_map before;
  while (provider.remaining_bytes() > 0) {
    // Read in a statement of its own, so the key's bytes come before the value's. If the input
    // ends here, the value is empty.
    std::string key = provider.ConsumeRandomLengthString(64);
    before[std::move(key)] = provider.ConsumeRandomLengthString(64);
  }

  check_host_and_path(url);
  check_query(url, before);
  return 0;
}
