#include "orv/url.h"

#include <string_view>

#include "percent_encoding.h"

namespace orv {
namespace {

// The text from `begin` up to `end`, or to the end of the text when `end` is npos.
std::string_view up_to(std::string_view text, std::size_t begin, std::size_t end) {
  return end == std::string_view::npos ? text.substr(begin) : text.substr(begin, end - begin);
}

// Query segments end at "&" and also at a zero byte: the first "&", unless a
// zero byte comes before it. Two searches that the library makes a word at a
// time, where find_first_of with a set of two would call into it per byte.
std::size_t find_segment_end(std::string_view query, std::size_t begin) {
  const std::size_t ampersand = query.find('&', begin);
  const std::size_t zero = up_to(query, begin, ampersand).find('\0');
  return zero == std::string_view::npos ? ampersand : begin + zero;
}

// A plain loop: find_first_of would call into the library for each byte,
// and a host is too short for two whole-text searches to pay.
std::size_t find_slash_or_question(std::string_view url, std::size_t begin) {
  for (std::size_t at = begin; at < url.size(); ++at) {
    if (url[at] == '/' || url[at] == '?') return at;
  }
  return std::string_view::npos;
}

struct host_bounds {
  std::size_t begin;
  std::size_t end;  // the "/" or "?" after the host, or npos
};

host_bounds find_host(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t begin = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  return {begin, find_slash_or_question(url, begin)};
}

// The first "=" splits, so a value may hold "="; a segment with no key is
// dropped on its own instead of being glued onto the next segment's key.
void store_segment(std::string_view segment, string_map& params) {
  const std::size_t equals = segment.find('=');
  if (equals == std::string_view::npos || equals == 0) return;
  params.insert_or_assign(std::string(segment.substr(0, equals)), segment.substr(equals + 1));
}

}  // namespace

std::string url_encode(const std::string& text, bool encode_slash) {
  const auto& encoding = encode_slash ? percent_encoding::slash_encoded : percent_encoding::slash_kept;
  // Room for every byte escaped, cut afterwards: one pass over the text, and
  // filling the room costs less than a pass that counts it exactly.
  std::string encoded(3 * text.size() + percent_encoding::spare_bytes, '\0');
  const char* const end = percent_encoding::write_encoded(encoded.data(), text, encoding);
  encoded.resize(static_cast<std::size_t>(end - encoded.data()));
  return encoded;
}

void url_parse(const std::string& url, string_map& params) {
  const std::string_view whole(url);
  const std::size_t question = whole.find('?');
  if (question == std::string_view::npos) return;

  const std::string_view query = whole.substr(question + 1);
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = find_segment_end(query, begin);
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
