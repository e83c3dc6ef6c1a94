#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace orv::batch {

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

// A set of 128-bit keys in flat tables with linear probing, each at most
// 80 % full: 16 bytes a slot, so between 20 and 40 bytes a key once it has
// grown, and no allocation per key. The keys are digests already, so their
// bits pick the table and the slot as they are. The keys are spread over 64
// tables that grow one at a time, so that growing holds an old and a new
// copy of one sixty-fourth of the set, not of all of it.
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
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  struct table {
    // The all-zero key marks an empty slot; the key itself is kept aside.
    std::unique_ptr<key128[]> slots;
    std::size_t capacity = 0;  // a power of two, or 0
    std::size_t size = 0;      // keys in slots
    void grow();
  };
  static constexpr int table_bits = 6;

  table& table_of(const key128& key) { return tables_[key.high >> (64 - table_bits)]; }
  const table& table_of(const key128& key) const { return tables_[key.high >> (64 - table_bits)]; }

  std::array<table, std::size_t{1} << table_bits> tables_;
  std::size_t size_ = 0;
  bool has_zero_ = false;
};

}  // namespace orv::batch
