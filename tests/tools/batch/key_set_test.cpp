/*
 * Checks digest_key against a SHA-256 computed separately through libcrypto, and key_set against a
 * std::set fed the same keys. sha256_prefix supplies the expected keys for the first test. The
 * second replays seeded random keys from three makers into both sets, compares each insert's
 * result, sampled lookups and the final contents, and then treats the all-zero key on its own.
 */
#include "source/key_set.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>

namespace orv::batch {

namespace {

// The digest recomputed by libcrypto's one-shot call, as an independent check.
key128 sha256_prefix(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  key128 key;
  // The bytes are taken as big-endian: the first ends in the top eight bits of high, the ninth in
  // the top eight bits of low.
  for (int i = 0; i < 8; ++i) key.high = (key.high << 8) | digest[i];
  for (int i = 8; i < 16; ++i) key.low = (key.low << 8) | digest[i];
  return key;
}

TEST(KeySet, DigestKeyIsTheFirstHalfOfSha256) {
  for (const std::string& bytes : {std::string(), std::string("cam/a.jpg"), std::string("caf\xe9\0x.jpg", 10),
                                  std::string(5000, 'd')}) {
    EXPECT_EQ(digest_key(bytes), sha256_prefix(bytes)) << bytes.size();
  }
  EXPECT_NE(digest_key("cam/a.jpg"), digest_key("cam/a.jpg\n"));
}

// Against std::set, through growth, with keys whose low bits collide so
// that probing runs wrap around the table's end, and the all-zero key.
TEST(KeySet, MatchesAnOrderedSetThroughGrowthAndCollidingSlots) {
  struct key_case {
    const char* name;
    key128 (*make)(std::mt19937_64&, int);
  };
  // The third maker has only 4 * 300 = 1200 possible keys, so at least 18800 of its 20000 inserts
  // must return false as duplicates.
  const key_case cases[] = {
      {"random keys", [](std::mt19937_64& random, int) { return key128{random(), random()}; }},
      {"one slot for all", [](std::mt19937_64& random, int) { return key128{random(), 0xffU}; }},
      {"small values", [](std::mt19937_64& random, int) { return key128{random() % 4, random() % 300}; }},
  };
  for (const key_case& keys : cases) {
    std::mt19937_64 random(7);
    key_set set;
    std::set<std::pair<std::uint64_t, std::uint64_t>> oracle;
    for (int i = 0; i < 20000; ++i) {
      const key128 key = keys.make(random, i);
      EXPECT_EQ(set.insert(key), oracle.insert({key.high, key.low}).second) << keys.name << " " << i;
      if (i % 97 == 0) {
        // The probe takes fresh numbers from the same generator, so it is a new draw and not the
        // key just inserted.
        const key128 probe = keys.make(random, i);
        EXPECT_EQ(set.contains(probe), oracle.count({probe.high, probe.low}) == 1) << keys.name;
      }
    }
    EXPECT_EQ(set.size(), oracle.size()) << keys.name;
    for (const auto& [high, low] : oracle) ASSERT_TRUE(set.contains({high, low})) << keys.name;
  }
  key_set with_zero;
  EXPECT_FALSE(with_zero.contains({}));
  EXPECT_TRUE(with_zero.insert({}));
  EXPECT_FALSE(with_zero.insert({}));
  EXPECT_TRUE(with_zero.contains({}));
  EXPECT_EQ(with_zero.size(), 1U);
}

}  // namespace

}  // namespace orv::batch
