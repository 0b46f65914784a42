// Allocation bitmaps: FlatBitmap (one level of bits) and TreeBitmap (a leaf level of items under summary
// levels in which one bit stands for a whole 64-bit word of the level below), so the lowest clear bit is
// found by reading one word per level. The buddy allocators keep one TreeBitmap per page order (a bit per
// block) and the region tracker one per order (a bit per region). A set leaf bit means taken; clear means
// available.
//
// Stored forms (little-endian), part of the allocator state kept in the database:
//   FlatBitmap: len (u32), then the first ceil(len / 64) words (u64).
//   TreeBitmap: level count L (u32), L end offsets (u32, from the start of the encoding, root first), then
//               the levels' FlatBitmap forms, root first, back to back.
// Decoding treats the bytes as untrusted: anything that the operations below could not work on safely is
// refused as StorageError::Corrupted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tolv/src/error.h"
#include "tolv/src/result.h"

namespace tolv {

// One level of bits: bit j sits in word j / 64 at position j % 64 (least significant first).
// Invariant: the words cover at least `len` bits.
class FlatBitmap {
 public:
  // `len` bits in use, `num_words` words, every bit set. Requires: num_words * 64 >= len.
  FlatBitmap(uint32_t len, size_t num_words);

  uint32_t len() const { return len_; }
  size_t num_words() const { return words_.size(); }
  // Requires: i < num_words().
  uint64_t word(size_t i) const { return words_[i]; }

  // Requires: i < len() (a broken invariant stops the program).
  bool get(uint32_t i) const;
  void set(uint32_t i);
  void clear(uint32_t i);

  // Appends the stored form to `out`.
  void append_bytes(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> to_bytes() const;
  // Length of the stored form.
  size_t encoded_len() const;
  // Decodes exactly `bytes`. Refuses a short form, a byte count that is not 4 plus whole words, and too
  // few words for `len`.
  static Result<FlatBitmap, StorageError> from_bytes(std::span<const uint8_t> bytes);

  bool operator==(const FlatBitmap&) const = default;

 private:
  friend class TreeBitmap;
  FlatBitmap() = default;
  void check_bit(uint32_t i) const;
  // Sets the bits [from, to). Requires: to <= num_words() * 64.
  void set_range(uint64_t from, uint64_t to);
  bool word_full(size_t i) const { return words_[i] == ~uint64_t{0}; }

  std::vector<uint64_t> words_;
  uint32_t len_ = 0;
};

// Levels of FlatBitmaps, root first; the last level is the leaf with one bit per item.
// Invariants: the root has at most 64 bits; each level above the leaf has ceil(len / 64) bits of the level
// below; bit j of a level above the leaf is set exactly when word j of the level below is all ones; every
// bit at or beyond a level's `len` is set.
class TreeBitmap {
 public:
  // A bitmap of `len` leaf bits with word room for `capacity` (or `len`, when larger), every bit set.
  TreeBitmap(uint32_t len, uint32_t capacity);
  // As the constructor, with extra all-ones root levels until the height is at least that of a bitmap of
  // `min_capacity` bits (2^20 gives 4 levels).
  static TreeBitmap new_with_min_height(uint32_t len, uint32_t capacity, uint32_t min_capacity);

  // Number of leaf bits.
  uint32_t len() const { return levels_.back().len(); }
  size_t get_height() const { return levels_.size(); }
  // Requires: i < get_height(). Level 0 is the root. Valid until the bitmap changes.
  const FlatBitmap& get_level(size_t i) const { return levels_[i]; }
  // The largest leaf length that resize can reach with this height.
  uint64_t max_len() const;

  // The leaf bit. Requires: i < len().
  bool get(uint32_t i) const;
  // Sets the leaf bit and the summary bits of words that became full. Requires: i < len().
  void set(uint32_t i);
  // Clears the leaf bit and every summary bit above it. Requires: i < len().
  void clear(uint32_t i);
  // The lowest clear leaf bit, or none. Reads one word per level.
  std::optional<uint32_t> find_first_unset() const;
  // Changes the leaf length to `new_len`; bits added are set, bits beyond a smaller length stay as they
  // are (callers shrink only ranges they have set). Requires: new_len <= max_len().
  void resize(uint32_t new_len);

  void append_bytes(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> to_bytes() const;
  size_t encoded_len() const;
  // Decodes exactly `bytes` and checks every invariant above, so the operations are safe on the result.
  static Result<TreeBitmap, StorageError> from_bytes(std::span<const uint8_t> bytes);

  bool operator==(const TreeBitmap&) const = default;

 private:
  TreeBitmap() = default;
  static Result<void, StorageError> check_invariants(const std::vector<FlatBitmap>& levels);
  FlatBitmap& leaf() { return levels_.back(); }
  const FlatBitmap& leaf() const { return levels_.back(); }

  std::vector<FlatBitmap> levels_;  // root first; never empty
};

// A StorageError::Corrupted whose text is `context` followed by ": " and the text of `error` when that is a
// Corrupted error too; other errors are returned unchanged.
StorageError with_context(const std::string& context, StorageError error);

}  // namespace tolv
