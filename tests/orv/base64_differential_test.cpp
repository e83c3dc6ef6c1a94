// The word-at-a-time encoder and decoder against the plain, character-at-a-time
// reading of the rules in plain_base64.h, and against OpenSSL's block functions, on
// random input. Lengths are chosen to land on every edge the fast paths have:
// each remainder of the eight- and twelve-byte steps, the slice boundaries and
// the tails after them.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base64_encode_path.h"
#include "orv/base64.h"
#include "plain_base64.h"

namespace {

using orv_test::plain_base64_decode;
using orv_test::plain_base64_encode;
constexpr std::string_view alphabet = orv_test::base64_alphabet;

std::string openssl_encode(const std::string& bytes) {
  std::vector<unsigned char> text(4 * ((bytes.size() + 2) / 3) + 1);
  const int written = EVP_EncodeBlock(text.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(written));
}

const unsigned char* as_bytes(const std::string& bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

std::string encode(const std::string& bytes) {
  return orv::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<std::uint32_t>(bytes.size()));
}

std::string random_bytes(std::mt19937& random, std::size_t length) {
  std::string bytes(length, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

// Every length up to a few slices, then lengths around the slice sizes of
// both directions (384 bytes, 512 characters) and their multiples, then a
// few large ones.
std::vector<std::size_t> lengths_to_try() {
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 1600; ++length) lengths.push_back(length);
  for (const std::size_t edge : {2048, 3072, 4096, 6144, 65536}) {
    for (std::size_t near = edge - 20; near <= edge + 20; ++near) lengths.push_back(near);
  }
  for (const std::size_t large : {100003, 1 << 20, (1 << 20) + 1, (1 << 20) + 2}) lengths.push_back(large);
  return lengths;
}

TEST(Base64Differential, EncoderMatchesPlainFormAndOpenSsl) {
  std::mt19937 random(4648);
  for (const std::size_t length : lengths_to_try()) {
    const std::string bytes = random_bytes(random, length);
    const std::string text = encode(bytes);
    ASSERT_EQ(text, plain_base64_encode(bytes)) << "length " << length;
    ASSERT_EQ(text, openssl_encode(bytes)) << "length " << length;
  }
}

// The high bytes, zero bytes and the two ends of the alphabet are where a
// table or a byte order goes wrong first.
TEST(Base64Differential, EncoderMatchesOnExtremeBytes) {
  for (const char fill : {'\0', '\xff', '\x80', '\x7f', '\xfb'}) {
    for (const std::size_t length : {1, 2, 3, 13, 14, 15, 385, 386, 387, 4099}) {
      const std::string bytes(length, fill);
      ASSERT_EQ(encode(bytes), plain_base64_encode(bytes)) << "length " << length << " fill " << int{fill};
    }
  }
}

// Each input in a heap block of exactly its size, so that under AddressSanitizer
// a read one byte past the input is a fault: a std::string would hide it
// behind its terminating zero and its spare capacity. The lengths reach past
// two of the encoder's 384-byte slices, so that every tail length, after no
// slice and after one, meets the end of the block.
TEST(Base64Differential, EncoderReadsNothingPastItsInput) {
  std::mt19937 random(1987);
  for (std::size_t length = 0; length <= 2 * 384 + 16; ++length) {
    const std::string bytes = random_bytes(random, length);
    const auto exact = std::make_unique<unsigned char[]>(length);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    ASSERT_EQ(orv::base64_encode(exact.get(), static_cast<std::uint32_t>(length)), plain_base64_encode(bytes))
        << "length " << length;
  }
}

// Every path of the encoder, the portable one too, on this machine: a path
// the processor cannot run is skipped. Inputs and outputs lie in heap blocks
// of exactly their size, so that under AddressSanitizer a vector load past
// the input's end, or a store past the text's, is a fault.
class Base64EncodePath : public testing::TestWithParam<orv::EncodePath> {
 protected:
  void SetUp() override {
    if (!orv::processor_runs(GetParam())) GTEST_SKIP() << "this processor cannot run the path";
  }

  // The text along the path of the test, by both functions, which must agree.
  static std::string encode_both_ways(const std::string& bytes) {
    const auto exact = std::make_unique<unsigned char[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), exact.get());
    const std::string text =
        orv::base64_encode_by(GetParam(), exact.get(), static_cast<std::uint32_t>(bytes.size()));

    const std::size_t text_length = 4 * ((bytes.size() + 2) / 3);
    const auto out = std::make_unique<char[]>(text_length);
    const std::size_t written = orv::base64_encode_to_by(GetParam(), exact.get(), bytes.size(), out.get());
    EXPECT_EQ(written, text_length) << "length " << bytes.size();
    EXPECT_EQ(std::string(out.get(), text_length), text) << "length " << bytes.size();
    return text;
  }
};

TEST_P(Base64EncodePath, MatchesPlainFormAtEveryLengthUpToSeveralSlices) {
  std::mt19937 random(2718);
  for (std::size_t length = 0; length <= 900; ++length) {
    const std::string bytes = random_bytes(random, length);
    ASSERT_EQ(encode_both_ways(bytes), plain_base64_encode(bytes)) << "length " << length;
  }
}

// Large inputs of random lengths end at any place of a slice and a step.
TEST_P(Base64EncodePath, MatchesPortablePathOnLargeRandomInputs) {
  std::mt19937 random(1729);
  for (int round = 0; round < 12; ++round) {
    const std::size_t length = 100000 + random() % 400000;
    const std::string bytes = random_bytes(random, length);
    const std::string portable = orv::base64_encode_by(orv::EncodePath::portable, as_bytes(bytes),
                                                       static_cast<std::uint32_t>(length));
    ASSERT_EQ(encode_both_ways(bytes), portable) << "length " << length;
    ASSERT_EQ(portable, plain_base64_encode(bytes)) << "length " << length;
  }
}

// Every byte value at every place of a group, so that every character of
// the alphabet comes out of every lane; and runs of the bytes that sit at
// the edges of the alphabet's runs.
TEST_P(Base64EncodePath, MatchesPlainFormOnEveryByteValue) {
  std::string every_byte;
  for (int shift = 0; shift < 3; ++shift) {
    every_byte.append(static_cast<std::size_t>(shift), '\x5a');
    for (int value = 0; value < 256; ++value) every_byte += static_cast<char>(value);
  }
  ASSERT_EQ(encode_both_ways(every_byte), plain_base64_encode(every_byte));
  for (const char fill : {'\0', '\xff', '\x80', '\x7f', '\xfb', '\x67', '\xf8', '\x3e'}) {
    const std::string bytes(999, fill);
    ASSERT_EQ(encode_both_ways(bytes), plain_base64_encode(bytes)) << "fill " << int{fill};
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, Base64EncodePath,
                         testing::Values(orv::EncodePath::portable, orv::EncodePath::ssse3, orv::EncodePath::avx2),
                         [](const testing::TestParamInfo<orv::EncodePath>& info) -> std::string {
                           switch (info.param) {
                             case orv::EncodePath::portable:
                               return "Portable";
                             case orv::EncodePath::ssse3:
                               return "Ssse3";
                             case orv::EncodePath::avx2:
                               return "Avx2";
                           }
                           return "Unknown";
                         });

TEST(Base64Differential, DecoderInvertsTheEncoder) {
  std::mt19937 random(2045);
  for (const std::size_t length : lengths_to_try()) {
    const std::string bytes = random_bytes(random, length);
    ASSERT_EQ(orv::base64_decode(encode(bytes)), bytes) << "length " << length;
  }
}

// OpenSSL's block decoder takes whole groups only and turns padding into zero
// bytes; on padded text it must agree with the decoded bytes and add only
// those zeros.
TEST(Base64Differential, DecoderMatchesOpenSslOnPaddedText) {
  std::mt19937 random(1421);
  for (const std::size_t length : lengths_to_try()) {
    const std::string bytes = random_bytes(random, length);
    const std::string text = encode(bytes);
    std::vector<unsigned char> block(text.size() / 4 * 3 + 1);
    const int written = EVP_DecodeBlock(block.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    ASSERT_EQ(written, static_cast<int>(text.size() / 4 * 3)) << "length " << length;
    const std::string decoded = orv::base64_decode(text);
    const std::string block_bytes(reinterpret_cast<const char*>(block.data()), static_cast<std::size_t>(written));
    ASSERT_EQ(block_bytes.substr(0, decoded.size()), decoded) << "length " << length;
    ASSERT_EQ(block_bytes.substr(decoded.size()), std::string(block_bytes.size() - decoded.size(), '\0'))
        << "length " << length;
  }
}

// Text of alphabet characters with one character that stops decoding put at
// every position of a few stretches that cover the eight-character steps, the
// four-character groups, the tail and a slice boundary. The rest of the text
// stays valid, so a decoder that reads past the stop gives more bytes.
TEST(Base64Differential, DecoderStopsExactlyAtTheFirstForeignCharacter) {
  const std::string stoppers = std::string("=\n\r -_.:\t\x80\xff\x7f") + std::string(1, '\0');
  std::mt19937 random(3548);
  for (const std::size_t length : {7, 8, 9, 16, 17, 23, 24, 25, 31, 511, 512, 513, 1030, 2000}) {
    std::string valid(length, 'A');
    for (auto& c : valid) c = alphabet[random() & 0x3f];
    for (std::size_t stop = 0; stop < length; ++stop) {
      // Stops near the start and the end, and at every place around the
      // first slice boundary, are enough to reach every path.
      if (stop > 40 && stop + 40 < length && (stop < 490 || stop > 530)) continue;
      std::string text = valid;
      text[stop] = stoppers[random() % stoppers.size()];
      ASSERT_EQ(orv::base64_decode(text), plain_base64_decode(text))
          << "length " << length << ", stop at " << stop << " (byte " << int{text[stop]} << ")";
    }
  }
}

// Whatever the text holds, the decoder and the plain form agree: random
// mixtures where foreign characters are rare, common, or everywhere.
TEST(Base64Differential, DecoderMatchesPlainFormOnRandomText) {
  std::mt19937 random(7578);
  for (const unsigned foreign_per_thousand : {1u, 20u, 300u, 1000u}) {
    for (int round = 0; round < 400; ++round) {
      const std::size_t length = random() % 1200;
      std::string text(length, '\0');
      for (auto& c : text) {
        c = random() % 1000 < foreign_per_thousand ? static_cast<char>(random() & 0xff) : alphabet[random() & 0x3f];
      }
      ASSERT_EQ(orv::base64_decode(text), plain_base64_decode(text))
          << "foreign per thousand " << foreign_per_thousand << ", round " << round;
    }
  }
}

// The last character's leftover bits are dropped whether zero or not.
TEST(Base64Differential, DecoderDropsLeftoverBitsOfTheLastCharacter) {
  std::mt19937 random(1986);
  for (const std::size_t length : {2, 3, 6, 7, 10, 11, 514, 515, 1026, 1027}) {
    for (int round = 0; round < 50; ++round) {
      std::string text(length, '\0');
      for (auto& c : text) c = alphabet[random() & 0x3f];
      ASSERT_EQ(orv::base64_decode(text), plain_base64_decode(text)) << "text " << text;
    }
  }
}

}  // namespace
