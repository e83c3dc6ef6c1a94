/*
 * Checks that a photo_body opened on bytes in memory gives the same text, piece by piece, as
 * base64_encode gives for the whole photo at once. read_all pulls the text until a read returns 0
 * or failed_read, and the tests compare the result with the expected text or, after a seek, with
 * its tail.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "orv/base64.h"
#include "engine/photo_body.h"

using orv::detail::photo_body;

namespace {

// 49152 bytes, a multiple of 3, so a full slice becomes 65536 characters with no padding, which is
// also the largest piece read below.
constexpr std::size_t slice = 3 * 16 * 1024;

// Read to the end in pieces of `piece` characters, as libcurl asks.
std::string read_all(photo_body& body, std::size_t piece) {
  std::string text;
  std::string buffer(piece, '#');
  for (;;) {
    const std::size_t n = body.read(buffer.data(), buffer.size());
    // '<' is no base64 character, so a failed read can never pass for the expected text.
    if (n == photo_body::failed_read) return text + "<failed>";
    if (n == 0) return text;
    text.append(buffer, 0, n);
  }
}

// Each photo sits in a heap block of exactly its size, so that a read past
// its end is caught under AddressSanitizer.
TEST(PhotoBodyBytes, StreamsTheTextOfEverySizeAndPiece) {
  std::mt19937 generator(11);
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4},
                                 slice - 1, slice, slice + 1, 2 * slice + 2, std::size_t{1000003}}) {
    const std::unique_ptr<unsigned char[]> photo(new unsigned char[size]);
    for (std::size_t i = 0; i < size; ++i) photo[i] = static_cast<unsigned char>(generator());
    const std::string expected = orv::base64_encode(photo.get(), static_cast<std::uint32_t>(size));
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{65536}}) {
      photo_body body;
      ASSERT_TRUE(body.open_bytes({reinterpret_cast<const char*>(photo.get()), size}));
      EXPECT_EQ(body.encoded_size(), expected.size());
      EXPECT_EQ(read_all(body, piece), expected) << "size " << size << ", piece " << piece;
    }
  }
}

TEST(PhotoBodyBytes, SeeksInsideAGroup) {
  const std::string photo = "plate A12345 at gate 2";
  const std::string text = orv::base64_encode(reinterpret_cast<const unsigned char*>(photo.data()),
                                              static_cast<std::uint32_t>(photo.size()));
  photo_body body;
  ASSERT_TRUE(body.open_bytes(photo));
  // The 22 bytes give 32 characters; seeking to offset 32 is valid and leaves nothing to read,
  // while 33 is refused.
  for (std::uint64_t offset = 0; offset <= text.size(); ++offset) {
    ASSERT_TRUE(body.seek(offset));
    EXPECT_EQ(read_all(body, 3), text.substr(offset)) << "offset " << offset;
  }
  EXPECT_FALSE(body.seek(text.size() + 1));
}

}  // namespace
