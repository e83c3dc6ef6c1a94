/*
 * Pins down percent-encoding, the reading of query pairs into a map, and the split into host and
 * path, by tables of inputs with their exact results. Each row feeds a parameterised test and
 * names its case, so a new case is a new row with a name of its own. The rows describe plain
 * splitting at separators and not full URL parsing: query values are not decoded, "#" ends
 * nothing, and a port or user info stays in the host.
 */
#include "orv/url.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "other_locales.h"

namespace {

using namespace std::string_literals;

// One input with its result for each value of the flag; the two results differ only where the text
// has a slash.
struct EncodeCase {
  const char* name;
  std::string text;
  std::string slash_encoded;
  std::string slash_kept;
};

void PrintTo(const EncodeCase& c, std::ostream* out) { *out << c.name; }

class UrlEncode : public testing::TestWithParam<EncodeCase> {};

TEST_P(UrlEncode, EncodesAllButUnreservedBytes) {
  const auto& c = GetParam();
  // The flag decides about "/" alone: "a b/c~._-" gives "a%20b%2Fc~._-" with true and
  // "a%20b/c~._-" with false. Text that is already encoded is encoded again, "%41" to "%2541", so
  // callers must pass raw text.
  EXPECT_EQ(orv::url_encode(c.text, true), c.slash_encoded);
  EXPECT_EQ(orv::url_encode(c.text, false), c.slash_kept);
}

// The zero byte needs the s suffix, which takes the literal's length; built from a plain literal,
// the string would be empty.
INSTANTIATE_TEST_SUITE_P(
    Texts, UrlEncode,
    testing::Values(EncodeCase{"Empty", "", "", ""},
                    EncodeCase{"SpaceSlashAndUnreserved", "a b/c~._-", "a%20b%2Fc~._-", "a%20b/c~._-"},
                    EncodeCase{"Latin1Byte", "\xe4", "%E4", "%E4"},
                    EncodeCase{"Utf8Bytes", "\xc3\xa9", "%C3%A9", "%C3%A9"},
                    EncodeCase{"Percent", "%", "%25", "%25"},
                    EncodeCase{"Plus", "+", "%2B", "%2B"},
                    EncodeCase{"ZeroByte", "\0"s, "%00", "%00"},
                    EncodeCase{"AlreadyEncoded", "%41", "%2541", "%2541"},
                    EncodeCase{"AllLettersAndDigits", "azAZ09", "azAZ09", "azAZ09"},
                    // The neighbours of the kept ranges and the high end.
                    EncodeCase{"RangeEdges", "@[`{/:\x7f\x80\xff", "%40%5B%60%7B%2F%3A%7F%80%FF",
                               "%40%5B%60%7B/%3A%7F%80%FF"},
                    EncodeCase{"OnlySlashes", "//", "%2F%2F", "//"}),
    [](const testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

TEST(UrlEncode, HighBytesStayEncodedUnderOtherLocales) {
  const int available = for_each_other_locale([](const char* locale) {
    // An encoder that asked the locale what a letter is could leave 0xe4 bare under Latin-1. The
    // space here and the slash below also end the hex escape, which would otherwise take in the
    // "a" as a further digit.
    EXPECT_EQ(orv::url_encode("\xc3\xa9\xe4 a", true), "%C3%A9%E4%20a") << locale;
    EXPECT_EQ(orv::url_encode("\xc3\xa9\xe4/a", false), "%C3%A9%E4/a") << locale;
  });
  if (available == 0) GTEST_SKIP() << "no locale other than C is installed";
}

using pairs = std::vector<std::pair<std::string, std::string>>;

// What the map must gain, not every pair in the query: for "b=2&a=1&a=3" the key "a" is listed
// once, with 3.
struct ParseCase {
  const char* name;
  std::string url;
  pairs stored;
};

void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class UrlParse : public testing::TestWithParam<ParseCase> {};

// The map starts with entries of its own: url_parse must add to them, replace
// only what the query names, and leave "keep" alone.
TEST_P(UrlParse, AddsTheQueryPairsToTheMap) {
  const auto& c = GetParam();
  // Each entry has its part: "keep" must survive, "a" is replaced when the query names it, and the
  // empty key would lose its value if a segment like "=v" were stored.
  const orv::string_map before{{"keep", "me"}, {"a", "old"}, {"", "empty key"}};
  orv::string_map params = before;
  orv::url_parse(c.url, params);

  orv::string_map expected = before;
  // For LaterValueWins this gives "a" as 3, "b" as 2, and "keep" and the empty key as they were.
  // Comparing whole maps also catches entries that should not have been added.
  for (const auto& [key, value] : c.stored) expected[key] = value;
  EXPECT_EQ(params, expected);
}

// The query starts after the first "?". Both "&" and a zero byte end a segment, and the first "="
// in a segment ends its key, so "a=b=c" stores "b=c" under "a". URLs with a zero byte need the s
// suffix, or the string would stop there.
INSTANTIATE_TEST_SUITE_P(
    Urls, UrlParse,
    testing::Values(
        ParseCase{"LaterValueWins", "https://host/p?b=2&a=1&a=3", {{"a", "3"}, {"b", "2"}}},
        ParseCase{"EmptyValue", "https://host/p?x=", {{"x", ""}}},
        ParseCase{"NoQuery", "https://host/p", {}},
        ParseCase{"NothingAfterQuestionMark", "https://host/p?", {}},
        ParseCase{"NoDecoding", "https://host/p?q=%41+b", {{"q", "%41+b"}}},
        ParseCase{"HashBelongsToValue", "https://host/p?a=1#f", {{"a", "1#f"}}},
        ParseCase{"LaterQuestionMarkBelongsToValue", "https://host/p?a=1?b=2", {{"a", "1?b=2"}}},
        ParseCase{"ZeroByteSplits", "https://host/p?a=1\0b=2"s, {{"a", "1"}, {"b", "2"}}},
        // A zero byte ends a segment before the "&" that follows it, and later ones too.
        ParseCase{"ZeroByteBeforeAmpersand", "https://host/p?a=1\0x=2&b=3\0&c=4\0"s,
                  {{"a", "1"}, {"x", "2"}, {"b", "3"}, {"c", "4"}}},
        ParseCase{"NoSpaceTrimming", "https://host/p?k= v ", {{"k", " v "}}},
        // Segments without a key before their first "=" are skipped whole.
        ParseCase{"SegmentWithoutEquals", "https://host/p?a&b=1", {{"b", "1"}}},
        ParseCase{"EmptySegment", "https://host/p?a=1&&b=2", {{"a", "1"}, {"b", "2"}}},
        ParseCase{"FirstEqualsSplits", "https://host/p?a=b=c", {{"a", "b=c"}}},
        ParseCase{"EmptyKey", "https://host/p?=v", {}},
        ParseCase{"EmptyKeyThenPair", "https://host/p?=v&c=d", {{"c", "d"}}},
        ParseCase{"TrailingSegmentWithoutEquals", "https://host/p?a=1&b", {{"a", "1"}}},
        ParseCase{"MixedOddSegments", "https://host/p?a=1&b&=v&c=x=y", {{"a", "1"}, {"c", "x=y"}}},
        ParseCase{"OnlySeparators", "https://host/p?&&\0&"s, {}},
        ParseCase{"QueryWithoutHostOrPath", "?k=v", {{"k", "v"}}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// The host may be empty, but the path is "/" when the URL has none.
struct HostPathCase {
  const char* name;
  std::string url;
  std::string host;
  std::string path;
};

void PrintTo(const HostPathCase& c, std::ostream* out) { *out << c.name; }

class HostAndPath : public testing::TestWithParam<HostPathCase> {};

// Both functions get the same URL, so each row also fixes that they agree on where the host ends.
TEST_P(HostAndPath, SplitsTheUrl) {
  const auto& c = GetParam();
  EXPECT_EQ(orv::get_host(c.url), c.host);
  EXPECT_EQ(orv::get_path(c.url), c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, HostAndPath,
    testing::Values(HostPathCase{"PortStaysInHost", "https://host:8443/a?b", "host:8443", "/a"},
                    HostPathCase{"UserInfoStaysInHost", "https://user:pw@host/p", "user:pw@host", "/p"},
                    HostPathCase{"NestedPath", "https://host/a/b?c=1", "host", "/a/b"},
                    HostPathCase{"RootPath", "https://host/", "host", "/"},
                    HostPathCase{"HashDoesNotEndPath", "https://host/a#f", "host", "/a#f"},
                    HostPathCase{"HashDoesNotEndHost", "https://host#f", "host#f", "/"},
                    HostPathCase{"HashBeforePath", "https://host#f/a", "host#f", "/a"},
                    HostPathCase{"SlashInQueryIsNotPath", "https://host/a?b/c", "host", "/a"},
                    HostPathCase{"FirstQuestionMarkEndsPath", "https://host/a?x?y", "host", "/a"},
                    HostPathCase{"DoubleSlashPath", "http://h//x", "h", "//x"},
                    HostPathCase{"OnlyTheFirstSchemeSeparatorCounts", "https://host/p?u=http://x/y", "host", "/p"},
                    // Unusual URLs: no scheme, no path, a query straight after the host.
                    HostPathCase{"NoScheme", "host/a", "host", "/a"},
                    HostPathCase{"NoSchemeNoPath", "host", "host", "/"},
                    HostPathCase{"PathOnly", "/p?q", "", "/p"},
                    HostPathCase{"NoPath", "https://host", "host", "/"},
                    HostPathCase{"QueryAfterHost", "https://host?x=1", "host", "/"},
                    HostPathCase{"SlashInQueryAfterHost", "https://host?x=/y", "host", "/"},
                    HostPathCase{"SchemeOnly", "https://", "", "/"},
                    HostPathCase{"OneByte", "h", "h", "/"},
                    HostPathCase{"Empty", "", "", "/"}),
    [](const testing::TestParamInfo<HostPathCase>& info) { return std::string(info.param.name); });

}  // namespace
