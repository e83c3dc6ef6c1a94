/*
 * Turns byte strings into 128-bit keys and keeps such keys in a set of open-addressed tables. The
 * top bits of a key's high half pick its table, and the low bits of its low half the slot where
 * probing starts. Keys are never removed one by one, so a probe may stop at the first empty slot.
 */
#include "source/key_set.h"

#include <openssl/evp.h>

#include <cstring>

namespace orv::batch {

namespace {

// One digest context for the thread, made once: fetching the algorithm and
// making a context for every path would cost more than the digest itself.
class sha256_context {
 public:
  sha256_context() : algorithm_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), context_(EVP_MD_CTX_new()) {}
  sha256_context(const sha256_context&) = delete;
  sha256_context& operator=(const sha256_context&) = delete;
  ~sha256_context() {
    EVP_MD_CTX_free(context_);
    EVP_MD_free(algorithm_);
  }

  bool digest(std::string_view bytes, unsigned char (&out)[EVP_MAX_MD_SIZE]) {
    unsigned int length = 0;
    // A fetch or allocation that failed in the constructor shows up here as false; digest_key
    // reads 16 bytes of the result, hence the least length.
    return algorithm_ != nullptr && context_ != nullptr && EVP_DigestInit_ex2(context_, algorithm_, nullptr) == 1 &&
           EVP_DigestUpdate(context_, bytes.data(), bytes.size()) == 1 &&
           EVP_DigestFinal_ex(context_, out, &length) == 1 && length >= 16;
  }

 private:
  EVP_MD* algorithm_;
  EVP_MD_CTX* context_;
};

std::uint64_t load64(const unsigned char* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

constexpr bool is_zero(const key128& key) { return key.high == 0 && key.low == 0; }

}  // namespace

key128 digest_key(std::string_view bytes) {
  thread_local sha256_context context;
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  if (!context.digest(bytes, digest)) {
    // Without a digest the key is the bytes' own first 16, which still
    // tells most paths apart; libcrypto fails here only out of memory.
    std::memcpy(digest, bytes.data(), bytes.size() < 16 ? bytes.size() : 16);
  }
  return {load64(digest), load64(digest + 8)};
}

bool key_set::insert(const key128& key) {
  if (is_zero(key)) {
    const bool added = !has_zero_;
    has_zero_ = true;
    size_ += added ? 1 : 0;
    return added;
  }
  table& keys = table_of(key);
  // Checked before the probe, so that an empty slot is left to end the loop. Of 16 slots, 12 may
  // fill (60 <= 64); the next insert grows the table first (65 > 64), and so does the first into a
  // table of capacity 0.
  if ((keys.size + 1) * 5 > keys.capacity * 4) keys.grow();
  const std::size_t mask = keys.capacity - 1;
  for (std::size_t slot = key.low & mask;; slot = (slot + 1) & mask) {
    if (keys.slots[slot] == key) return false;
    if (is_zero(keys.slots[slot])) {
      keys.slots[slot] = key;
      ++keys.size;
      ++size_;
      return true;
    }
  }
}

bool key_set::contains(const key128& key) const {
  if (is_zero(key)) return has_zero_;
  const table& keys = table_of(key);
  // Without slots the mask would wrap around to all ones and the probe would read through a null
  // pointer.
  if (keys.capacity == 0) return false;
  const std::size_t mask = keys.capacity - 1;
  for (std::size_t slot = key.low & mask;; slot = (slot + 1) & mask) {
    if (keys.slots[slot] == key) return true;
    if (is_zero(keys.slots[slot])) return false;
  }
}

void key_set::table::grow() {
  const std::size_t grown = capacity == 0 ? 16 : capacity * 2;
  std::unique_ptr<key128[]> grown_slots(new key128[grown]);
  const std::size_t mask = grown - 1;
  for (std::size_t i = 0; i < capacity; ++i) {
    const key128& key = slots[i];
    if (is_zero(key)) continue;
    // The mask has gained a bit, so the start is worked out anew: a low half ending in 0x1f
    // started at slot 15 of 16 and now starts at 31 of 32. The keys are distinct already, so
    // finding an empty slot is enough.
    std::size_t slot = key.low & mask;
    while (!is_zero(grown_slots[slot])) slot = (slot + 1) & mask;
    grown_slots[slot] = key;
  }
  slots = std::move(grown_slots);
  capacity = grown;
}

}  // namespace orv::batch
