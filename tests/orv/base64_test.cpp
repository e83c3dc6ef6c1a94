/*
 * Checks the Base64 encoder and decoder against tables of literal inputs and results. Both tables
 * hold their data as strings with explicit lengths, so zero bytes reach the code under test. The
 * encoder is reached through a small adapter, the decoder directly. The decoding table mostly pins
 * down how malformed text ends: the bytes decoded so far are returned, with no error reported.
 */
#include "orv/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string encode(const std::string& bytes) {
  return orv::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<std::uint32_t>(bytes.size()));
}

struct EncodeCase {
  std::string plain;
  std::string encoded;
};

class Base64Encode : public testing::TestWithParam<EncodeCase> {};

TEST_P(Base64Encode, GivesStandardPaddedText) { EXPECT_EQ(encode(GetParam().plain), GetParam().encoded); }

// The high-byte case is chosen to reach the last two letters of the alphabet: FB FF BF splits into
// the six-bit values 62, 63, 62, 63, hence "+/+/".
INSTANTIATE_TEST_SUITE_P(
    KnownAnswers, Base64Encode,
    testing::Values(EncodeCase{"", ""}, EncodeCase{"f", "Zg=="}, EncodeCase{"fo", "Zm8="},
                    EncodeCase{"foo", "Zm9v"}, EncodeCase{"foob", "Zm9vYg=="}, EncodeCase{"fooba", "Zm9vYmE="},
                    EncodeCase{"foobar", "Zm9vYmFy"},
                    // Bytes above 0x7F are taken unsigned.
                    EncodeCase{"\xFB\xFF\xBF", "+/+/"},
                    // The count, not a terminator, bounds the input.
                    EncodeCase{std::string("a\0b", 3), "YQBi"}, EncodeCase{std::string(2, '\0'), "AAA="}));

struct DecodeCase {
  const char* name;
  std::string text;
  std::string bytes;
};

class Base64Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, StopsWhereTheTextStopsBeingBase64) { EXPECT_EQ(orv::base64_decode(GetParam().text), GetParam().bytes); }

// In "Zh" the letters stand for 25 and 33, bits 011001 100001. The first eight give 0x66, "f", and
// the remaining 0001 is dropped although a strict decoder could refuse it. A lone "Z" has only six
// bits, too few for a byte.
INSTANTIATE_TEST_SUITE_P(
    Lenient, Base64Decode,
    testing::Values(DecodeCase{"Padded", "Zm9vYg==", "foob"}, DecodeCase{"Empty", "", ""},
                    DecodeCase{"WholeGroups", "Zm9vYmFy", "foobar"},
                    DecodeCase{"StopsAtLineBreak", "Zm9v\nYmFy", "foo"},
                    DecodeCase{"UnpaddedPair", "Zg", "f"}, DecodeCase{"UnpaddedTriple", "Zm8", "fo"},
                    DecodeCase{"LoneCharacter", "Z", ""},
                    DecodeCase{"LeftoverBitsIgnored", "Zh", "f"},
                    DecodeCase{"NothingAfterFirstPad", "Zg==Zm8=", "f"},
                    DecodeCase{"StopsAtUrlSafeAlphabet", "Zm9v-_8", "foo"},
                    DecodeCase{"StopsAtSpaceInsideGroup", "Zm9vY mFy", "foo"},
                    DecodeCase{"StopsAtHighByte", "Zm9v\xC3YmFy", "foo"},
                    DecodeCase{"StopsAtZeroByte", std::string("Zm9v\0YmFy", 9), "foo"},
                    DecodeCase{"HighBytes", "+/+/", "\xFB\xFF\xBF"}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

}  // namespace
