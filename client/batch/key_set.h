#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

// A 128-bit key: a digest of what it stands for (a path's bytes, a file's
// identity), so that every key takes the same 16 bytes however long the
// path.
struct key128 {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  friend bool operator==(const key128&, const key128&) = default;
};

// The first 128 bits of the SHA-256 digest of `bytes`: no two paths a run
// will meet plausibly share one (a chance near n² / 2^129), and it takes
// about 150 ns for a path of 50 bytes on a processor with SHA instructions.
key128 digest_key(std::string_view bytes);

// A set of 128-bit keys in one flat table with linear probing, at most 80 %
// full: 16 bytes a slot, so between 20 and 40 bytes a key once it has grown,
// and no allocation per key. The keys are digests already, so their low bits
// pick the slot as they are.
class key_set {
 public:
  key_set() = default;
  key_set(const key_set&) = delete;
  key_set& operator=(const key_set&) = delete;
  key_set(key_set&&) = default;
  key_set& operator=(key_set&&) = default;

  // True when `key` was not in the set (it is now).
  bool insert(const key128& key);
  bool contains(const key128& key) const;
  std::size_t size() const { return size_ + (has_zero_ ? 1 : 0); }
  bool empty() const { return size() == 0; }

 private:
  void grow();

  // The all-zero key marks an empty slot; the key itself is kept aside.
  std::unique_ptr<key128[]> slots_;
  std::size_t capacity_ = 0;  // a power of two, or 0
  std::size_t size_ = 0;      // keys in slots_
  bool has_zero_ = false;
};
