/*
 * Checks base64 encoding and decoding in three ways: known answers for the encoder, a table of
 * malformed and unpadded texts for the decoder, and a round trip over generated buffers with
 * Python's output as the reference. The encoder must give padded text without line breaks, while
 * the decoder keeps what it read before the first character it cannot use.
 */
#include "orv/base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

// Passes pointer and count, so zero bytes inside the string are encoded like others.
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

// FB FF BF splits into the six-bit values 62, 63, 62, 63, which gives "+/+/" and so covers the
// last two characters of the alphabet.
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

// A group that breaks off still yields its whole bytes: two characters hold one, three hold two, a
// single one holds none. In "Zh" the first eight bits are "f" and the four left over are ignored
// even though they are not zero.
TEST_P(Base64Decode, StopsWhereTheTextStopsBeingBase64) { EXPECT_EQ(orv::base64_decode(GetParam().text), GetParam().bytes); }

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

// Python's base64 module is the independent reference: random buffers of every
// length up to a few groups past the table's reach, zero and 0xFF bytes
// included, must encode to its text and decode back to the same bytes.
TEST(Base64RoundTrip, MatchesPythonOnRandomBuffers) {
  // A fixed seed gives the same buffers on every run, so a failure can be repeated.
  std::mt19937 random(20261221);
  std::vector<std::string> buffers;
  for (std::size_t length = 0; length < 64; ++length) {
    for (int copy = 0; copy < 3; ++copy) {
      std::string bytes(length, '\0');
      for (auto& byte : bytes) byte = static_cast<char>(random() & 0xff);
      buffers.push_back(bytes);
    }
  }
  // 70000 bytes exceed a 16-bit count and leave one byte over after whole groups of three; 4097
  // leave two. Both kinds of padding thus occur at size.
  buffers.emplace_back(70000, '\xFF');
  buffers.emplace_back(4097, '\0');

  const orv_test::temp_dir dir;
  const std::string input = dir.path() + "/buffers.bin";
  const std::string output = dir.path() + "/encoded.txt";
  {
    // The block closes the file, so that Python finds all of it written. Each buffer is preceded
    // by its length and a line end, because the bytes may contain line ends themselves.
    std::ofstream file(input, std::ios::binary);
    for (const auto& bytes : buffers) file << bytes.size() << '\n' << bytes;
  }
  // For "3\nabc" the script finds the line end at j=1, moves i to 5 and encodes data[2:5], writing
  // one line per buffer.
  const std::string command =
      "python3 -c 'import base64,sys\n"
      "data=open(sys.argv[1],\"rb\").read(); out=open(sys.argv[2],\"w\"); i=0\n"
      "while i < len(data):\n"
      "  j=data.index(b\"\\n\",i); n=int(data[i:j]); i=j+1+n\n"
      "  out.write(base64.b64encode(data[j+1:i]).decode()+\"\\n\")' " +
      input + " " + output;
  ASSERT_EQ(std::system(command.c_str()), 0) << "python3 is needed for this test";

  std::ifstream expected(output);
  // The lines come in buffer order; an empty buffer has an empty line, which getline still reads.
  for (const auto& bytes : buffers) {
    std::string python_text;
    ASSERT_TRUE(std::getline(expected, python_text));
    const std::string text = encode(bytes);
    ASSERT_EQ(text, python_text) << "length " << bytes.size();
    ASSERT_EQ(orv::base64_decode(text), bytes) << "length " << bytes.size();
  }
}

}  // namespace
