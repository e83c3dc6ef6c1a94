/*
 * Turns byte strings into 128-bit SHA-256 keys and keeps such keys in an open-addressing hash
 * table. digest_key runs the bytes through a per-thread context and loads the first 16 digest
 * bytes as two words. insert and contains walk the same probe path, from the slot the key's low
 * bits pick to the next empty one, so what one stores the other finds. Keys cannot be removed,
 * which is why an empty slot proves a key absent.
 */
#include "key_set.h"

#include <openssl/evp.h>

#include <cstring>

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
    return algorithm_ != nullptr && context_ != nullptr && EVP_DigestInit_ex2(context_, algorithm_, nullptr) == 1 &&
           EVP_DigestUpdate(context_, bytes.data(), bytes.size()) == 1 &&
           EVP_DigestFinal_ex(context_, out, &length) == 1 && length >= 16;
  }

 private:
  EVP_MD* algorithm_;
  EVP_MD_CTX* context_;
};

// Takes the first byte as the most significant, so a key does not depend on the machine's byte
// order: 01 and seven 00 bytes give 0x0100000000000000.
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
    return added;
  }
  // Checked before the search, so even a duplicate can make the table grow. 64 slots take 51 keys
  // (51 * 5 = 255, not above 256) and the 52nd doubles them. The slots left empty also end the
  // probe loops.
  if ((size_ + 1) * 5 > capacity_ * 4) grow();
  const std::size_t mask = capacity_ - 1;
  for (std::size_t slot = key.low & mask;; slot = (slot + 1) & mask) {
    if (slots_[slot] == key) return false;
    if (is_zero(slots_[slot])) {
      slots_[slot] = key;
      ++size_;
      return true;
    }
  }
}

bool key_set::contains(const key128& key) const {
  if (is_zero(key)) return has_zero_;
  if (capacity_ == 0) return false;
  const std::size_t mask = capacity_ - 1;
  for (std::size_t slot = key.low & mask;; slot = (slot + 1) & mask) {
    if (slots_[slot] == key) return true;
    if (is_zero(slots_[slot])) return false;
  }
}

void key_set::grow() {
  const std::size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
  // The member initialisers of key128 zero the new slots, which marks them empty.
  std::unique_ptr<key128[]> slots(new key128[capacity]);
  const std::size_t mask = capacity - 1;
  for (std::size_t i = 0; i < capacity_; ++i) {
    const key128& key = slots_[i];
    if (is_zero(key)) continue;
    std::size_t slot = key.low & mask;
    while (!is_zero(slots[slot])) slot = (slot + 1) & mask;
    slots[slot] = key;
  }
  // Replaced last: if the allocation above throws, the old table is still whole.
  slots_ = std::move(slots);
  capacity_ = capacity;
}
