// TreeBitmap and FlatBitmap: shapes, summary bits, search, resize, encodings and refused encodings.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolv/src/tree_store/page_store/bitmap.h"

namespace tolv {
namespace {

// Index 0 is the root and the last entry is the leaf level, whose length is that of the bitmap
// itself.
std::vector<uint32_t> level_lens(const TreeBitmap& b) {
  std::vector<uint32_t> lens;
  for (size_t i = 0; i < b.get_height(); ++i) lens.push_back(b.get_level(i).len());
  return lens;
}

// Shifting out the low byte first gives little-endian output on any host, so the expected bytes
// don't depend on the machine.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A TreeBitmap encoding assembled by hand from levels given as (len, words), root first.
std::vector<uint8_t> encode_levels(const std::vector<std::pair<uint32_t, std::vector<uint64_t>>>& levels) {
  std::vector<uint8_t> out;
  put_u32(out, static_cast<uint32_t>(levels.size()));
  // Offsets count from the start of the encoding. The header takes 4 bytes for the level count and
  // 4 for each level's end offset. Each level then adds 4 bytes of length and 8 per word, so one
  // level of one word ends at 8 + 12 = 20.
  uint32_t end = static_cast<uint32_t>(4 + 4 * levels.size());
  for (const auto& [len, words] : levels) {
    end += static_cast<uint32_t>(4 + 8 * words.size());
    put_u32(out, end);
  }
  // Lengths and words are written as given, without any check between levels. The refusal cases
  // need this to build encodings that contradict themselves.
  for (const auto& [len, words] : levels) {
    put_u32(out, len);
    for (uint64_t w : words) put_u64(out, w);
  }
  return out;
}

// A word with every bit set has nothing to find, since the search looks for clear bits and new
// bitmaps start out all set.
constexpr uint64_t ONES = ~uint64_t{0};

// Each level holds one bit per 64-bit word of the level below, rounded up, until a level fits in
// 64 bits: 5000 bits need 79 words, and 79 bits need 2. The capacity fixes the number of levels,
// so length 0 with capacity 5000 still has three, each empty. A minimum capacity of 1 << 20 forces
// four levels even for 1000 bits.
TEST(TreeBitmapTest, ShapeFollowsLengthAndCapacity) {
  struct Case {
    uint32_t len, capacity, min_capacity;
    std::vector<uint32_t> lens;
  };
  const std::vector<Case> cases = {
      {100, 100, 0, {2, 100}},
      {5000, 5000, 0, {2, 79, 5000}},
      {1000, 1000, 1u << 20, {1, 1, 16, 1000}},
      {10, 10, 0, {10}},
      {64, 64, 0, {64}},
      {65, 65, 0, {2, 65}},
      {0, 5000, 0, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    // A min_capacity of 0 marks the cases that use the plain constructor.
    const TreeBitmap b = c.min_capacity ? TreeBitmap::new_with_min_height(c.len, c.capacity, c.min_capacity)
                                        : TreeBitmap(c.len, c.capacity);
    EXPECT_EQ(level_lens(b), c.lens) << c.len << "/" << c.capacity;
    EXPECT_EQ(b.find_first_unset(), std::nullopt);
  }
  // Word room follows the capacity, not the length.
  const TreeBitmap room(10, 5000);
  // The bitmap has only 10 bits, but 5000 bits of capacity need 79 leaf words, and the 79 summary
  // bits above them need 2 words.
  EXPECT_EQ(room.get_level(2).num_words(), 79u);
  EXPECT_EQ(room.get_level(1).num_words(), 2u);
}

TEST(TreeBitmapTest, FindFirstUnsetGivesLowestClearBit) {
  TreeBitmap b(5000, 5000);
  EXPECT_EQ(b.find_first_unset(), std::nullopt);
  b.clear(70);
  EXPECT_EQ(b.find_first_unset(), 70u);
  b.clear(3);
  EXPECT_EQ(b.find_first_unset(), 3u);
  b.set(3);
  EXPECT_EQ(b.find_first_unset(), 70u);
  b.clear(4999);
  // With 70 set again, only bit 4999 is left. It lies in leaf word 78, which is under bit 1 of the
  // root, so the search has to pass over the full first half of the tree.
  b.set(70);
  EXPECT_EQ(b.find_first_unset(), 4999u);
  EXPECT_FALSE(b.get(4999));
  EXPECT_TRUE(b.get(4998));
}

TEST(TreeBitmapTest, SummaryBitsTrackFullWords) {
  TreeBitmap b(5000, 5000);  // levels of 2, 79 and 5000 bits
  // Bits 128 to 191 are exactly leaf word 2, so bit 2 is the only one affected on the middle
  // level.
  for (uint32_t i = 128; i < 192; ++i) b.clear(i);
  // A summary bit is set only while the whole word below it is full, so one clear leaf bit shows
  // as a clear bit on each level up to the root.
  EXPECT_FALSE(b.get_level(1).get(2));
  EXPECT_FALSE(b.get_level(0).get(0));
  for (uint32_t i = 128; i < 191; ++i) b.set(i);
  EXPECT_FALSE(b.get_level(1).get(2)) << "a word with one clear bit is not full";
  b.set(191);
  EXPECT_TRUE(b.get_level(1).get(2));
  EXPECT_TRUE(b.get_level(0).get(0));
  // Clearing one bit clears the parent and every ancestor.
  b.clear(4200);
  // Bit 4200 lies in leaf word 65. Summary bit 65 is in the second word of the middle level, so
  // root bit 1 goes down while root bit 0 keeps its value.
  EXPECT_FALSE(b.get_level(1).get(4200 / 64));
  EXPECT_FALSE(b.get_level(0).get(1));
  EXPECT_TRUE(b.get_level(0).get(0));
}

TEST(TreeBitmapTest, EmptyBitmapWithRoomFindsNothing) {
  // All levels have length 0 but there is room for a million bits. The search must not take the
  // missing bits for clear ones.
  TreeBitmap b(0, 1u << 20);
  EXPECT_EQ(b.find_first_unset(), std::nullopt);
  b.resize(3);
  EXPECT_EQ(b.find_first_unset(), std::nullopt) << "grown bits are set";
  b.clear(2);
  EXPECT_EQ(b.find_first_unset(), 2u);
}

TEST(TreeBitmapTest, ResizeAddsSetBitsAndWords) {
  TreeBitmap b = TreeBitmap::new_with_min_height(1000, 1000, 1u << 20);
  // Bit 999 shares leaf word 15 with bits 1000 to 1023, which do not exist yet. Growth must set
  // those new bits without touching the clear one beside them.
  b.clear(999);
  b.resize(70000);
  // 70000 bits need 1094 words, those need 18, and those need 1. The height stays at the four
  // levels chosen when the bitmap was made.
  EXPECT_EQ(level_lens(b), (std::vector<uint32_t>{1, 18, 1094, 70000}));
  EXPECT_EQ(b.find_first_unset(), 999u);
  for (uint32_t i = 1000; i < 70000; i += 997) EXPECT_TRUE(b.get(i)) << i;
  b.clear(69999);
  b.set(999);
  EXPECT_EQ(b.find_first_unset(), 69999u);
  // Shrinking a set range keeps the structure whole.
  b.set(69999);
  b.resize(1500);
  EXPECT_EQ(level_lens(b), (std::vector<uint32_t>{1, 1, 24, 1500}));
  EXPECT_EQ(b.find_first_unset(), std::nullopt);
  // The limit comes from the four levels of 64-way branching, 16777216 bits, and is not lowered by
  // shrinking.
  EXPECT_EQ(b.max_len(), uint64_t{64} * 64 * 64 * 64);
}

TEST(TreeBitmapTest, OneLevelEncodingIsTwentyBytes) {
  TreeBitmap b(10, 10);
  b.clear(2);
  // In order these are the level count 1, the end offset 20 and the length 10, each as four
  // little-endian bytes. The word follows with only bit 2 clear, so the bits past the length are
  // stored as set.
  std::vector<uint8_t> want = {1, 0, 0, 0, 20, 0, 0, 0, 10, 0, 0, 0};
  put_u64(want, ~uint64_t{4});
  EXPECT_EQ(b.to_bytes(), want);
  EXPECT_EQ(b.encoded_len(), 20u);
  auto back = TreeBitmap::from_bytes(want);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back.value(), b);
  // The flat form needs just a 4-byte length and one 8-byte word here. The 8 bytes it saves are
  // the level count and the end offset.
  EXPECT_EQ(FlatBitmap(10, 1).to_bytes().size(), 12u);
}

TEST(TreeBitmapTest, EncodingRoundTripsAndWritesOnlyUsedWords) {
  TreeBitmap b = TreeBitmap::new_with_min_height(300, 5000, 1u << 20);
  for (uint32_t i : {0u, 5u, 64u, 127u, 299u}) b.clear(i);
  const std::vector<uint8_t> bytes = b.to_bytes();
  // Levels of 1, 1, 5 and 300 bits: 1 + 1 + 1 + 5 words.
  EXPECT_EQ(bytes.size(), 4 + 4 * 4 + 4 * 4 + 8 * (1 + 1 + 1 + 5));
  auto back = TreeBitmap::from_bytes(bytes);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // Spare word room is not part of the encoding, so what must agree after decoding is the bytes
  // and the level lengths.
  EXPECT_EQ(back->to_bytes(), bytes);
  EXPECT_EQ(level_lens(*back), level_lens(b));
  TreeBitmap d = std::move(back).value();
  // Setting each bit found uncovers the next one, so the loop reads back every clear bit in
  // ascending order. It also shows that the decoded summary levels still follow changes.
  for (uint32_t want : {0u, 5u, 64u, 127u, 299u}) {
    EXPECT_EQ(d.find_first_unset(), want);
    d.set(want);
  }
  EXPECT_EQ(d.find_first_unset(), std::nullopt);
  d.resize(5000);  // the lost word room comes back on growth
  d.clear(4321);
  EXPECT_EQ(d.find_first_unset(), 4321u);
}

TEST(TreeBitmapTest, DamagedEncodingsAreRefused) {
  // Two full words for 100 bits: the 28 bits past the length must be set too, as they are here.
  const std::vector<uint64_t> leaf100 = {ONES, ONES};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* text;  // part of the corruption text
  };
  // Some words are chosen to miss by a single bit. ONES << 11 clears bits 0 to 10, and with a
  // length of 10 only bit 10 is out of place. The word 7 leaves bits 3 and up clear in a word the
  // length does not reach at all. ONES - 1 clears bit 0, which makes a leaf word not full or, in
  // the root, denies that a full word is full.
  std::vector<Case> cases = {
      {"empty", {}, "too short"},
      {"three bytes", {1, 0, 0}, "too short"},
      {"no levels", {0, 0, 0, 0}, "no levels"},
      {"more levels than bytes", {9, 0, 0, 0, 0, 0, 0, 0}, "cannot hold"},
      {"end offset before its start", {1, 0, 0, 0, 4, 0, 0, 0, 10, 0, 0, 0}, "ends at 4"},
      {"end offset beyond the data", {1, 0, 0, 0, 99, 0, 0, 0, 10, 0, 0, 0}, "ends at 99"},
      {"level of 3 bytes", {1, 0, 0, 0, 11, 0, 0, 0, 10, 0, 0}, "too short"},
      {"level not whole words", {1, 0, 0, 0, 15, 0, 0, 0, 10, 0, 0, 0, 1, 2, 3}, "whole words"},
      {"too few words for len", encode_levels({{100, {ONES}}}), "holds only 1 words"},
      {"root of more than 64 bits", encode_levels({{100, leaf100}}), "more than 64"},
      {"upper level of the wrong length", encode_levels({{1, {ONES}}, {100, leaf100}}), "for a level of 100"},
      {"clear bit beyond len", encode_levels({{10, {ONES << 11}}}), "beyond its length"},
      {"clear bit beyond len in a spare word", encode_levels({{10, {ONES, 7}}}), "beyond its length"},
      {"summary set over a word with a clear bit", encode_levels({{2, {ONES}}, {100, {ONES - 1, ONES}}}), "disagrees"},
      {"summary clear over a full word", encode_levels({{2, {ONES - 1}}, {100, leaf100}}), "disagrees"},
  };
  {
    // The 20 bytes are a valid encoding, so the one extra byte is the sole reason for the refusal.
    std::vector<uint8_t> trailing = TreeBitmap(10, 10).to_bytes();
    trailing.push_back(0);
    cases.push_back({"trailing byte", trailing, "end at 20 of 21"});
  }
  for (const Case& c : cases) {
    auto r = TreeBitmap::from_bytes(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    ASSERT_TRUE(r.error().is<StorageError::Corrupted>()) << c.name;
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r.error().to_string().rfind("DB corrupted: ", 0), 0u) << c.name;
  }
}

TEST(TreeBitmapDeathTest, OutOfRangeBitsStop) {
  TreeBitmap b(10, 10);
  // Valid bits run from 0 to len - 1, so 10 is the first one refused. Each death check runs its
  // statement in a child process, and b is unchanged for the next line.
  EXPECT_DEATH(b.clear(10), "10 must be less than 10");
  EXPECT_DEATH(b.set(10), "assertion failed: bit < self.len");
  EXPECT_DEATH((void)b.get(11), "assertion failed: bit < self.len");
  // The height is fixed when the bitmap is made, so a one-level bitmap cannot pass 64 bits. The
  // parentheses are escaped because the expected text is a regular expression.
  EXPECT_DEATH(b.resize(64 * 64), "assertion failed: self.get_level\\(0\\).len\\(\\) <= 64");
}

}  // namespace
}  // namespace tolv
