/*
 * Tests the HMAC-SHA256 function in three ways: against published vectors, against a separate
 * reference implementation on random input, and at the extremes of key length. Digests are
 * compared as 64 lower-case hex digits. Note the argument order shared by the tested function and
 * the reference: message first, key second.
 */
#include "orv/hmac.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <random>
#include <ostream>
#include <string>

#include "reference_hmac.h"

namespace {

std::string repeated(std::size_t count, char byte) { return std::string(count, byte); }

// Both ends are included, so 0x01 to 0x19 gives 25 bytes. The counter is wider than a byte because
// an unsigned char could never exceed a last value of 0xFF, and the loop would not end.
std::string counting_bytes(unsigned char first, unsigned char last) {
  std::string bytes;
  for (unsigned c = first; c <= last; ++c) bytes += static_cast<char>(c);
  return bytes;
}

struct Rfc4231Case {
  const char* name;
  std::string key;
  std::string data;
  // Case 5 publishes only the first 128 bits, so expectations may be a prefix.
  const char* expected_prefix;
};

void PrintTo(const Rfc4231Case& c, std::ostream* out) { *out << c.name; }

class Rfc4231 : public testing::TestWithParam<Rfc4231Case> {};

// The full length is asserted first, since comparing a prefix alone would let a cut digest pass.
// Case 5 then compares 32 hex digits, the others all 64.
TEST_P(Rfc4231, GivesThePublishedDigestInLowerCaseHex) {
  const auto& c = GetParam();
  const std::string digest = orv::hmac_sha256(c.data, c.key);
  ASSERT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.substr(0, std::char_traits<char>::length(c.expected_prefix)), c.expected_prefix);
}

// SHA-256 works on 64-byte blocks, so HMAC replaces this 131-byte key by its hash before padding
// it.
const std::string larger_than_block_key = repeated(131, '\xaa');

INSTANTIATE_TEST_SUITE_P(
    Vectors, Rfc4231,
    testing::Values(
        Rfc4231Case{"Case1", repeated(20, '\x0b'), "Hi There",
                    "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        Rfc4231Case{"Case2", "Jefe", "what do ya want for nothing?",
                    "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        Rfc4231Case{"Case3", repeated(20, '\xaa'), repeated(50, '\xdd'),
                    "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        Rfc4231Case{"Case4", counting_bytes(0x01, 0x19), repeated(50, '\xcd'),
                    "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        Rfc4231Case{"Case5TruncatedPrefix", repeated(20, '\x0c'), "Test With Truncation",
                    "a3b6167473100ee06e0c796c2955552b"},
        Rfc4231Case{"Case6", larger_than_block_key, "Test Using Larger Than Block-Size Key - Hash Key First",
                    "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        Rfc4231Case{"Case7", larger_than_block_key,
                    "This is a test using a larger than block-size key and a larger than block-size data. The "
                    "key needs to be hashed before being used by the HMAC algorithm.",
                    "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"}),
    [](const testing::TestParamInfo<Rfc4231Case>& info) { return std::string(info.param.name); });

// Zero bytes are drawn often so that a C-string slip anywhere would show.
std::string random_bytes(std::mt19937& random, std::size_t max_length) {
  std::uniform_int_distribution<std::size_t> length_of(0, max_length);
  // Of the 320 equally likely values, the 65 from -64 to 0 all become zero below, so about one
  // byte in five is zero.
  std::uniform_int_distribution<int> byte_of(-64, 255);
  std::string bytes(length_of(random), '\0');
  for (char& c : bytes) c = static_cast<char>(std::max(0, byte_of(random)));
  return bytes;
}

// Lengths up to 300 put keys on both sides of the 64-byte block size. The seed is fixed, so a
// failing round can be reproduced.
TEST(HmacSha256, AgreesWithEvpMacOnRandomKeysAndMessages) {
  std::mt19937 random(20240531);
  for (int round = 0; round < 500; ++round) {
    const std::string key = random_bytes(random, 300);
    const std::string message = random_bytes(random, 300);
    const std::string expected = reference_hmac_sha256(message, key);
    // Checked before the comparison so that a failure of the reference is not taken for one of the
    // library.
    ASSERT_EQ(expected.size(), 64u) << "reference failed in round " << round;
    ASSERT_EQ(orv::hmac_sha256(message, key), expected)
        << "round " << round << ", key of " << key.size() << " bytes, message of " << message.size();
  }
}

TEST(HmacSha256, EmptyKeyAndMessageAgreeWithEvpMac) {
  EXPECT_EQ(orv::hmac_sha256("", ""), reference_hmac_sha256("", ""));
  EXPECT_EQ(orv::hmac_sha256("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Returns 0 when the file can't be opened or has no such entry, which makes the caller skip its
// test. Reading stops at the first line that isn't a name, a number and a unit.
std::size_t available_memory_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  std::size_t kibibytes = 0;
  std::string unit;
  while (meminfo >> name >> kibibytes >> unit) {
    if (name == "MemAvailable:") return kibibytes * 1024;
  }
  return 0;
}

TEST(HmacSha256, KeyOfTwoGibibytesGivesEmptyTextInsteadOfACutLength) {
  // 2^31 is one more than 2,147,483,647, the largest 32-bit signed int, so this is the shortest
  // key whose length no longer fits one. The expected answer is empty text, not a digest of some
  // other length of key.
  constexpr std::size_t two_gibibytes = std::size_t{1} << 31;
  if (available_memory_bytes() < 4 * two_gibibytes) GTEST_SKIP() << "needs about 2 GiB of free memory";
  const std::string key(two_gibibytes, 'k');
  EXPECT_EQ(orv::hmac_sha256("message", key), "");
}

}  // namespace
