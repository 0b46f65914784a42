/*
 * Keeps a bitmap with summary levels above it, so that the lowest clear bit is found by reading
 * one word per level. The last level holds the items; a bit in a level above is set when the
 * 64-bit word it stands for in the next level is all ones. Setting and clearing start at the leaf
 * and carry the change up to the root, while a search runs from the root down. Searches rely on
 * bits beyond a level's length being set, and decoding rejects bytes that break these rules.
 */
#include "tolv/src/tree_store/page_store/bitmap.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "tolv/src/fatal.h"
#include "tolv/src/tree_store/page_store/base.h"

namespace tolv {

namespace {

constexpr uint64_t ALL_ONES = ~uint64_t{0};

// Rounds up, so 65 bits need 2 words and 0 bits need none. The 64-bit parameter keeps the addition
// from wrapping for lengths near 2^32.
uint64_t words_for(uint64_t bits) {
  return (bits + 63) / 64;
}

uint32_t to_u32(size_t n, const char* what) {
  if (n > std::numeric_limits<uint32_t>::max()) fatal(std::string(what) + " does not fit 32 bits");
  return static_cast<uint32_t>(n);
}

void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void append_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

StorageError corrupted(std::string text) {
  return StorageError::corrupted(std::move(text));
}

}  // namespace

// Prefixes only corruption errors, so nested decoders build up a path to the bad part; any other
// kind of error passes through unchanged.
StorageError with_context(const std::string& context, StorageError error) {
  if (const auto* c = error.get_if<StorageError::Corrupted>()) return corrupted(context + ": " + c->message);
  return error;
}

// --- FlatBitmap ---------------------------------------------------------------------------------------

FlatBitmap::FlatBitmap(uint32_t len, size_t num_words) : words_(num_words, ALL_ONES), len_(len) {
  if (num_words < words_for(len)) fatal("FlatBitmap: too few words for its length");
}

void FlatBitmap::check_bit(uint32_t i) const {
  if (i >= len_) fatal("assertion failed: bit < self.len");
}

bool FlatBitmap::get(uint32_t i) const {
  check_bit(i);
  return (words_[i / 64] >> (i % 64)) & 1;
}

void FlatBitmap::set(uint32_t i) {
  check_bit(i);
  words_[i / 64] |= uint64_t{1} << (i % 64);
}

void FlatBitmap::clear(uint32_t i) {
  check_bit(i);
  words_[i / 64] &= ~(uint64_t{1} << (i % 64));
}

// Fills [from, to) one word at a time: 60 to 130 sets bits 60-63 of word 0, all of word 1, then
// bits 0-1 of word 2. No length check is made, so the words must already exist.
void FlatBitmap::set_range(uint64_t from, uint64_t to) {
  for (uint64_t i = from; i < to;) {
    const uint64_t bit = i % 64;
    const uint64_t n = std::min<uint64_t>(64 - bit, to - i);
    // A whole word is a separate case because shifting a 64-bit value by 64 is undefined.
    const uint64_t mask = n == 64 ? ALL_ONES : ((uint64_t{1} << n) - 1) << bit;
    words_[i / 64] |= mask;
    i += n;
  }
}

size_t FlatBitmap::encoded_len() const {
  return 4 + 8 * words_for(len_);
}

void FlatBitmap::append_bytes(std::vector<uint8_t>& out) const {
  append_u32(out, len_);
  // Writes only the words the length needs; spare words are left out of the encoding.
  for (uint64_t i = 0; i < words_for(len_); ++i) append_u64(out, words_[i]);
}

std::vector<uint8_t> FlatBitmap::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(encoded_len());
  append_bytes(out);
  return out;
}

Result<FlatBitmap, StorageError> FlatBitmap::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4)
    return Err{corrupted("bitmap level of " + std::to_string(bytes.size()) + " bytes is too short")};
  if ((bytes.size() - 4) % 8 != 0) {
    return Err{corrupted("bitmap level of " + std::to_string(bytes.size()) + " bytes does not hold whole words")};
  }
  FlatBitmap b;
  b.len_ = read_u32_le(bytes, 0);
  const size_t num_words = (bytes.size() - 4) / 8;
  // More words than needed are accepted and kept, but fewer would let a valid bit index read past
  // the vector.
  if (num_words < words_for(b.len_)) {
    return Err{corrupted("bitmap level of " + std::to_string(b.len_) + " bits holds only " + std::to_string(num_words) +
                         " words")};
  }
  b.words_.resize(num_words);
  for (size_t i = 0; i < num_words; ++i) b.words_[i] = read_u64_le(bytes, 4 + 8 * i);
  return b;
}

// --- TreeBitmap ---------------------------------------------------------------------------------------

TreeBitmap::TreeBitmap(uint32_t len, uint32_t capacity) {
  uint64_t level_len = len;
  uint64_t level_capacity = std::max(capacity, len);
  std::vector<FlatBitmap> from_leaf;
  for (;;) {
    from_leaf.emplace_back(static_cast<uint32_t>(level_len), words_for(level_capacity));
    if (level_capacity <= 64) break;
    level_len = words_for(level_len);
    level_capacity = words_for(level_capacity);
  }
  levels_.assign(from_leaf.rbegin(), from_leaf.rend());
}

TreeBitmap TreeBitmap::new_with_min_height(uint32_t len, uint32_t capacity, uint32_t min_capacity) {
  size_t wanted = 1;
  // Counts the levels the constructor would build for min_capacity: 5000 shrinks to 79, then 2,
  // giving 3.
  for (uint64_t c = min_capacity; c > 64; c = words_for(c)) ++wanted;
  TreeBitmap b(len, capacity);
  while (b.get_height() < wanted) {
    const uint32_t root_len = static_cast<uint32_t>(words_for(b.levels_.front().len()));
    // The new root can keep its initial all-set bits because every word below it is still full.
    b.levels_.insert(b.levels_.begin(), FlatBitmap(root_len, words_for(root_len)));
  }
  return b;
}

uint64_t TreeBitmap::max_len() const {
  uint64_t n = 64;
  // Stops multiplying once past the 32-bit limit, so many levels cannot overflow n. Two levels
  // give 4096; six or more give the 32-bit maximum.
  for (size_t i = 1; i < levels_.size() && n <= std::numeric_limits<uint32_t>::max(); ++i) n *= 64;
  return std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max());
}

bool TreeBitmap::get(uint32_t i) const {
  return leaf().get(i);
}

// Each parent bit is rewritten from whether the child word is now full. Once one word is not full,
// the bits above it are cleared as well, which they already were if the levels agreed.
void TreeBitmap::set(uint32_t i) {
  leaf().set(i);
  bool full = leaf().word_full(i / 64);
  uint32_t child = i;
  for (size_t level = levels_.size() - 1; level-- > 0;) {
    const uint32_t bit = child / 64;
    FlatBitmap& b = levels_[level];
    if (full) {
      b.set(bit);
      full = b.word_full(bit / 64);
    } else {
      b.clear(bit);
    }
    child = bit;
  }
}

// One clear bit makes its word not full, so the matching bit is cleared at each level without
// looking at the other bits. Clearing item 130 clears leaf bit 130, then bit 2 above it, then bit
// 0 above that if there is a third level.
void TreeBitmap::clear(uint32_t i) {
  if (i >= len()) fatal(std::to_string(i) + " must be less than " + std::to_string(len()));
  uint32_t bit = i;
  for (size_t level = levels_.size(); level-- > 0;) {
    levels_[level].clear(bit);
    bit /= 64;
  }
}

std::optional<uint32_t> TreeBitmap::find_first_unset() const {
  const FlatBitmap& root = levels_.front();
  if (root.len() == 0 || root.word_full(0)) return std::nullopt;
  // The count of trailing ones is the position of the lowest clear bit. If only item 130 is clear
  // in a two-level bitmap, the root gives 2, and leaf word 2 then gives 2 * 64 + 2 = 130.
  uint64_t index = static_cast<uint64_t>(std::countr_one(root.word(0)));
  for (size_t level = 1; level < levels_.size(); ++level) {
    const FlatBitmap& b = levels_[level];
    // A clear summary bit promises a clear bit below. Without one, the count would be 64 and the
    // search would slip into the next word's range.
    if (index >= b.num_words() || b.word_full(index)) fatal("TreeBitmap: full word under a clear summary bit");
    index = index * 64 + static_cast<uint64_t>(std::countr_one(b.word(index)));
  }
  return static_cast<uint32_t>(index);
}

// Changes lengths from the leaf up without adding levels, so new_len must fit the existing height.
// Items gained by growing start set, which leaves the summaries of already full words valid.
void TreeBitmap::resize(uint32_t new_len) {
  uint64_t level_len = new_len;
  for (size_t level = levels_.size(); level-- > 0;) {
    FlatBitmap& b = levels_[level];
    // Words are added but never released, so capacity survives a smaller length.
    if (b.words_.size() < words_for(level_len)) b.words_.resize(words_for(level_len), ALL_ONES);
    const uint32_t old_len = b.len_;
    b.len_ = static_cast<uint32_t>(level_len);
    if (level_len > old_len) b.set_range(old_len, level_len);
    level_len = words_for(level_len);
  }
  if (levels_.front().len() > 64) fatal("assertion failed: self.get_level(0).len() <= 64");
}

size_t TreeBitmap::encoded_len() const {
  size_t n = 4 + 4 * levels_.size();
  for (const FlatBitmap& b : levels_) n += b.encoded_len();
  return n;
}

void TreeBitmap::append_bytes(std::vector<uint8_t>& out) const {
  const size_t base = out.size();
  append_u32(out, to_u32(levels_.size(), "bitmap level count"));
  // End offsets count from the start of this encoding, not of out, which may already hold other
  // data. A single 64-bit level has an 8-byte header and 12 bytes of its own, so its end is 20.
  size_t end = 4 + 4 * levels_.size();
  for (const FlatBitmap& b : levels_) {
    end += b.encoded_len();
    append_u32(out, to_u32(end, "bitmap level end offset"));
  }
  if (out.size() - base != 4 + 4 * levels_.size()) fatal("TreeBitmap: header of the encoding has the wrong size");
  for (const FlatBitmap& b : levels_) b.append_bytes(out);
}

std::vector<uint8_t> TreeBitmap::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(encoded_len());
  append_bytes(out);
  return out;
}

Result<TreeBitmap, StorageError> TreeBitmap::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return Err{corrupted("bitmap of " + std::to_string(bytes.size()) + " bytes is too short")};
  const uint64_t num_levels = read_u32_le(bytes, 0);
  // Computed in 64 bits so that a huge level count cannot wrap and pass the size check below,
  // which also bounds the reserve.
  const uint64_t header = 4 + 4 * num_levels;
  if (num_levels == 0) return Err{corrupted("bitmap has no levels")};
  if (header > bytes.size()) {
    return Err{corrupted("bitmap of " + std::to_string(bytes.size()) + " bytes cannot hold " +
                         std::to_string(num_levels) + " levels")};
  }
  std::vector<FlatBitmap> levels;
  levels.reserve(num_levels);
  uint64_t start = header;
  for (uint64_t i = 0; i < num_levels; ++i) {
    const uint64_t end = read_u32_le(bytes, 4 + 4 * i);
    // Each level starts where the previous one ended, so this check keeps the subspan in bounds
    // and rules out overlaps.
    if (end < start || end > bytes.size()) {
      return Err{corrupted("bitmap level " + std::to_string(i) + " ends at " + std::to_string(end) +
                           ", outside bytes " + std::to_string(start) + " to " + std::to_string(bytes.size()))};
    }
    auto level = FlatBitmap::from_bytes(bytes.subspan(start, end - start));
    if (!level) return Err{with_context("bitmap level " + std::to_string(i), std::move(level).error())};
    levels.push_back(std::move(level).value());
    start = end;
  }
  if (start != bytes.size()) {
    return Err{
        corrupted("bitmap levels end at " + std::to_string(start) + " of " + std::to_string(bytes.size()) + " bytes")};
  }
  // Runs before the bitmap is built, because later searches treat a disagreement between levels as
  // fatal rather than as an error to return.
  TOLV_TRY(check_invariants(levels));
  TreeBitmap b;
  b.levels_ = std::move(levels);
  return b;
}

Result<void, StorageError> TreeBitmap::check_invariants(const std::vector<FlatBitmap>& levels) {
  if (levels.front().len() > 64) {
    return Err{corrupted("bitmap root has " + std::to_string(levels.front().len()) + " bits, more than 64")};
  }
  for (size_t i = 0; i < levels.size(); ++i) {
    const FlatBitmap& b = levels[i];
    // Bits at or beyond len must be set, or a search could return an item that does not exist.
    for (size_t w = b.len() / 64; w < b.num_words(); ++w) {
      const uint64_t first = w * 64;
      // For len 70, word 1 starts at bit 64, so its bits 6 to 63 must be set. A word wholly beyond
      // len must be all ones.
      const uint64_t unused = first >= b.len() ? ALL_ONES : ALL_ONES << (b.len() - first);
      if ((b.word(w) & unused) != unused) {
        return Err{corrupted("bitmap level " + std::to_string(i) + " has clear bits beyond its length")};
      }
    }
    if (i + 1 == levels.size()) break;
    const FlatBitmap& below = levels[i + 1];
    // Must precede the loop below, which uses each bit index of this level as a word index in the
    // next.
    if (b.len() != words_for(below.len())) {
      return Err{corrupted("bitmap level " + std::to_string(i) + " has " + std::to_string(b.len()) +
                           " bits for a level of " + std::to_string(below.len()))};
    }
    for (uint32_t j = 0; j < b.len(); ++j) {
      if (b.get(j) != below.word_full(j)) {
        return Err{corrupted("bitmap level " + std::to_string(i) + " bit " + std::to_string(j) +
                             " disagrees with the level below")};
      }
    }
  }
  return {};
}

}  // namespace tolv
