#include "orv/canonical.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

struct FormsCase {
  const char* name;
  orv::string_map entries;
  std::string params;   // canonicalize_params
  std::string headers;  // canonicalize_headers
  std::string keys;     // get_headers_keys
};

void PrintTo(const FormsCase& c, std::ostream* out) { *out << c.name; }

class CanonicalForms : public testing::TestWithParam<FormsCase> {};

TEST_P(CanonicalForms, BuildAllThreeFormsAndLeaveTheMapAlone) {
  const auto& c = GetParam();
  orv::string_map map = c.entries;
  EXPECT_EQ(orv::canonicalize_params(map), c.params);
  EXPECT_EQ(orv::canonicalize_headers(map), c.headers);
  EXPECT_EQ(orv::get_headers_keys(map), c.keys);
  EXPECT_EQ(map, c.entries);
}

INSTANTIATE_TEST_SUITE_P(
    Maps, CanonicalForms,
    testing::Values(
        FormsCase{"Empty", {}, "", "", ""},
        FormsCase{"EncodedAndSorted", {{"b", "2"}, {"a", "x y"}}, "a=x%20y&b=2", "a:x%20y\nb:2", "a;b"},
        // "-" sorts before "=" and ":", so whole items sort unlike their keys.
        FormsCase{"DashSortsBeforeSeparator", {{"a", "1"}, {"a-b", "2"}}, "a-b=2&a=1", "a-b:2\na:1", "a;a-b"},
        FormsCase{"EscapeSortsBeforeSeparator", {{"a", "1"}, {"a b", "2"}}, "a%20b=2&a=1", "a%20b:2\na:1",
                  "a;a b"},
        FormsCase{"SignerHeaders",
                  {{"Host", "host:8443"}, {"x-kiv-date", "2001-09-09T01:46:40Z"}},
                  "Host=host%3A8443&x-kiv-date=2001-09-09T01%3A46%3A40Z",
                  "host:host%3A8443\nx-kiv-date:2001-09-09T01%3A46%3A40Z",
                  "host;x-kiv-date"},
        // The list keeps the map's order, where "Host" comes before lower-case keys.
        FormsCase{"ListKeepsMapOrder",
                  {{"Host", "h"}, {"content-type", "t"}, {"x-kiv-date", "d"}},
                  "Host=h&content-type=t&x-kiv-date=d",
                  "content-type:t\nhost:h\nx-kiv-date:d",
                  "host;content-type;x-kiv-date"},
        FormsCase{"LowerCasingReordersBlock", {{"B", "1"}, {"a", "2"}}, "B=1&a=2", "a:2\nb:1", "b;a"},
        FormsCase{"KeyWithSpaceAndSlash", {{"My Key/2", "v"}}, "My%20Key%2F2=v", "my%20key%2F2:v", "my key/2"},
        FormsCase{"HostTwice", {{"Host", "a"}, {"host", "b"}}, "Host=a&host=b", "host:a\nhost:b", "host;host"},
        FormsCase{"EmptyKeyAddsNoSeparatorToList", {{"", "v"}, {"host", "h"}}, "=v&host=h", ":v\nhost:h", "host"},
        FormsCase{"EmptyValue", {{"x", ""}}, "x=", "x:", "x"},
        FormsCase{"ValuesKeepCaseAndSpaces", {{"K", " V "}}, "K=%20V%20", "k:%20V%20", "k"},
        FormsCase{"SlashInValueEncoded", {{"accept", "*/*"}}, "accept=%2A%2F%2A", "accept:%2A%2F%2A", "accept"},
        // Escapes of a lower-cased key keep their upper-case hex digits.
        FormsCase{"HighBytesNeverCaseMapped", {{"\xc4K", "\xe4"}}, "%C4K=%E4", "%C4k:%E4", "\xc4k"},
        FormsCase{"ZeroBytes", {{"k\0"s, "\0v"s}}, "k%00=%00v", "k%00:%00v", "k\0"s}),
    [](const testing::TestParamInfo<FormsCase>& info) { return std::string(info.param.name); });

// The three forms written out plainly from their definitions, byte by byte
// and one item at a time, as the reference for the random maps below.
std::string plain_percent_encoding(const std::string& text) {
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      encoded += c;
    } else {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", byte);
      encoded += escape;
    }
  }
  return encoded;
}

std::string plain_lower_case(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string plain_join(const std::vector<std::string>& items, char separator) {
  std::string joined;
  for (const auto& item : items) {
    if (!joined.empty()) joined += separator;
    joined += item;
  }
  return joined;
}

std::string plain_sorted_form(const orv::string_map& map, bool lower_case_keys, char middle, char separator) {
  std::vector<std::string> items;
  for (const auto& [key, value] : map) {
    items.push_back(plain_percent_encoding(lower_case_keys ? plain_lower_case(key) : key) + middle +
                    plain_percent_encoding(value));
  }
  std::sort(items.begin(), items.end());
  return plain_join(items, separator);
}

std::string plain_keys_list(const orv::string_map& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(plain_lower_case(entry.first));
  return plain_join(keys, ';');
}

// Text from a few bytes that reorder items once encoded or lower-cased ("-"
// and escapes sort before "=" and ":", upper case before lower case, the ends
// of the letter ranges), the separators themselves, and bytes that must be
// escaped; lengths that cover the encoder's four-byte steps and what is left
// after them.
std::string random_text(std::mt19937& random, std::size_t max_length) {
  static const std::string alphabet("aAzZ-_.~0 =:&\n/%;\0\xc4\xff", 20);
  std::uniform_int_distribution<std::size_t> length_of(0, max_length);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string text(length_of(random), '\0');
  for (char& c : text) c = alphabet[pick(random)];
  return text;
}

TEST(CanonicalForms, AgreeWithThePlainFormsOnRandomMaps) {
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> entries_of(0, 9);
  int reordered = 0;
  constexpr int rounds = 3000;
  for (int round = 0; round < rounds; ++round) {
    orv::string_map map;
    const int entries = entries_of(random);
    for (int i = 0; i < entries; ++i) map[random_text(random, 6)] = random_text(random, 13);
    const orv::string_map before = map;

    const std::string expected_params = plain_sorted_form(map, false, '=', '&');
    ASSERT_EQ(orv::canonicalize_params(map), expected_params) << "round " << round;
    ASSERT_EQ(orv::canonicalize_headers(map), plain_sorted_form(map, true, ':', '\n')) << "round " << round;
    ASSERT_EQ(orv::get_headers_keys(map), plain_keys_list(map)) << "round " << round;
    ASSERT_EQ(map, before) << "round " << round;

    std::vector<std::string> in_map_order;
    for (const auto& [key, value] : map) {
      in_map_order.push_back(plain_percent_encoding(key) + "=" + plain_percent_encoding(value));
    }
    if (plain_join(in_map_order, '&') != expected_params) ++reordered;
  }
  // The maps must take both ways through the sorted forms: items that
  // already stand in order, and items that sort otherwise than their keys.
  EXPECT_GT(reordered, 0);
  EXPECT_LT(reordered, rounds);
}

}  // namespace
