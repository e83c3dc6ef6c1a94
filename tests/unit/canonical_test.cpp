/*
 * Checks the three texts built from one string map: the parameter string, the header block and the
 * list of header names. Each case runs all three on the same entries, because they differ in
 * sorting, letter case and escaping, and a signature depends on every byte of them.
 */
#include "orv/canonical.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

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
  // One map goes through all three calls, and comparing it with the entries at the end shows that
  // none of them changed it.
  orv::string_map map = c.entries;
  EXPECT_EQ(orv::canonicalize_params(map), c.params);
  EXPECT_EQ(orv::canonicalize_headers(map), c.headers);
  EXPECT_EQ(orv::get_headers_keys(map), c.keys);
  EXPECT_EQ(map, c.entries);
}

// Parameters keep their case; the block and the list lower-case the keys. The block is sorted
// after that, but the list is not: for "B" and "a" the block starts with "a:2", while the list
// reads "b;a". The list also leaves keys unescaped, as in "my key/2". Keys that become equal are
// not merged, so "Host" and "host" give "host;host". For the key C4 4B only the "K" is lowered,
// giving "%C4k". The s suffix keeps the zero bytes in the last case's strings.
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

}  // namespace
