#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "orv/base64.h"

namespace {

// base64_encode_to against base64_encode, the tested encoder, for every
// length up to a few of the encoder's word steps and around its slice size:
// from exact-size heap copies, so that a read past the input or a write past
// the text lands outside an allocation where AddressSanitizer sees it.
TEST(Base64EncodeTo, WritesExactlyWhatBase64EncodeReturns) {
  std::mt19937 generator(20261222);
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 64; ++length) lengths.push_back(length);
  for (std::size_t length = 380; length <= 390; ++length) lengths.push_back(length);
  lengths.push_back(49152);
  lengths.push_back(100003);
  for (const std::size_t length : lengths) {
    const std::unique_ptr<unsigned char[]> bytes(new unsigned char[length == 0 ? 1 : length]);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(generator());
    const std::string expected = orv::base64_encode(bytes.get(), static_cast<std::uint32_t>(length));

    const std::size_t text_length = (length + 2) / 3 * 4;
    const std::unique_ptr<char[]> text(new char[text_length == 0 ? 1 : text_length]);
    std::fill(text.get(), text.get() + text_length, '#');
    ASSERT_EQ(orv::base64_encode_to(bytes.get(), length, text.get()), text_length) << length;
    ASSERT_EQ(std::string(text.get(), text_length), expected) << length;
  }
}

TEST(Base64EncodeTo, KnownAnswers) {
  struct known {
    std::string bytes;
    std::string text;
  };
  for (const known& k : {known{"", ""}, known{"f", "Zg=="}, known{"fo", "Zm8="}, known{"foo", "Zm9v"},
                         known{"foob", "Zm9vYg=="}, known{std::string("a\0b", 3), "YQBi"},
                         known{"\xfb\xff\xbf", "+/+/"}}) {
    std::string text(k.text.size(), '#');
    EXPECT_EQ(orv::base64_encode_to(reinterpret_cast<const unsigned char*>(k.bytes.data()), k.bytes.size(),
                                    text.data()),
              k.text.size());
    EXPECT_EQ(text, k.text);
  }
}

}  // namespace
