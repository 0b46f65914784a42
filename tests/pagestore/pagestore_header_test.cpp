/*
 * Exercises how the super header of a page-store file is written, read back and repaired. Most
 * tests encode sample_header(), change chosen bytes and check what from_bytes() makes of them. A
 * bad slot version, impossible geometry or a short buffer refuses the decode, while a wrong magic
 * number or slot checksum still yields a header, with the damage noted in the RepairInfo beside
 * it. The raw offsets assume 64 bytes of common fields and then two 128-byte slots, at 64 and 192.
 */
#include <gtest/gtest.h>

#include "tolv/src/tree_store/page_store/header.h"
#include "tolv/src/tree_store/page_store/xxh3.h"

namespace tolv {
namespace {

// The slots hold different roots and different numbers, so a decoder that swaps slots or roots
// fails the equality checks.
SuperHeader sample_header() {
  SuperHeader h = SuperHeader::with_layout(DatabaseLayout::calculate(1 << 20, 1 << 20, 0, 4096));
  h.slots[0].data_root = TreeHeader(PageNumber(0, 3, 0), Checksum(11, 12), 5);
  h.slots[0].transaction_id = 7;
  h.slots[1].system_root = TreeHeader(PageNumber(1, 2, 1), Checksum(13, 14), 9);
  h.slots[1].transaction_id = 8;
  return h;
}

auto decode(std::span<const uint8_t> bytes) {
  return SuperHeader::from_bytes(bytes);
}

TEST(SuperHeaderTest, RoundTripWithAndWithoutMagic) {
  const SuperHeader h = sample_header();
  auto with = decode(h.to_bytes(true));
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->first, h);
  EXPECT_FALSE(with->second.invalid_magic_number);
  EXPECT_FALSE(with->second.primary_corrupted);
  EXPECT_FALSE(with->second.secondary_corrupted);
  // Without the magic the first nine bytes stay zero, yet the header still decodes to an equal
  // one; only the flag tells the two encodings apart.
  const auto without_bytes = h.to_bytes(false);
  EXPECT_EQ(std::vector<uint8_t>(without_bytes.begin(), without_bytes.begin() + 9), std::vector<uint8_t>(9, 0));
  auto without = decode(without_bytes);
  ASSERT_TRUE(without.ok());
  EXPECT_TRUE(without->second.invalid_magic_number);
  EXPECT_EQ(without->first, h);
}

TEST(SuperHeaderTest, FlagBitsAboveTwoAreIgnored) {
  auto bytes = sample_header().to_bytes(true);
  // 0xFD is 1111 1101 in binary: bit 0 picks slot 1, bit 1 leaves recovery clear, bit 2 sets
  // two-phase commit, and the set bits above them must change nothing.
  bytes[9] = 0xFD;
  auto d = decode(bytes);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->first.primary_slot, 1);
  EXPECT_FALSE(d->first.recovery_required);
  EXPECT_TRUE(d->first.two_phase_commit);
}

TEST(SuperHeaderTest, SlotVersions) {
  struct Case {
    size_t slot_offset;
    uint8_t version;
    const char* text;
  };
  // Versions 1 and 2 ask for an upgrade, while 0 and 4 count as corruption. One bad slot is enough
  // to refuse the file.
  const Case cases[] = {
      {192, 2, "Manual upgrade required. Expected file format version 3, but file is version 2"},
      {64, 1, "Manual upgrade required. Expected file format version 3, but file is version 1"},
      {64, 0, "DB corrupted: Expected file format version <= 3, found 0"},
      {192, 4, "DB corrupted: Expected file format version <= 3, found 4"},
  };
  for (const Case& c : cases) {
    auto bytes = sample_header().to_bytes(true);
    bytes[c.slot_offset] = c.version;
    auto d = decode(bytes);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().to_string(), c.text);
  }
  auto zero_slot = sample_header().to_bytes(true);
  std::fill(zero_slot.begin() + 64, zero_slot.begin() + 192, 0);
  EXPECT_EQ(decode(zero_slot).error().to_string(), "DB corrupted: Expected file format version <= 3, found 0");
  // Slot 0's error wins.
  auto both = sample_header().to_bytes(true);
  both[64] = 9;
  both[192] = 2;
  EXPECT_EQ(decode(both).error().to_string(), "DB corrupted: Expected file format version <= 3, found 9");
}

TEST(SuperHeaderTest, EveryChecksummedByteGuardsItsSlot) {
  for (size_t slot = 0; slot < 2; ++slot) {
    // Byte 0 is left out because a changed version is an error, not a checksum mismatch. Bytes 1
    // to 111 are covered by the checksum and 112 to 127 hold it, so a flip in either part must
    // show.
    for (size_t i = 1; i < 128; ++i) {
      auto bytes = sample_header().to_bytes(true);
      bytes[64 + slot * 128 + i] ^= 0x20;
      auto d = decode(bytes);
      ASSERT_TRUE(d.ok()) << i;
      // Slot 0 is primary in the sample.
      EXPECT_EQ(d->second.primary_corrupted, slot == 0) << "slot " << slot << " byte " << i;
      EXPECT_EQ(d->second.secondary_corrupted, slot == 1) << "slot " << slot << " byte " << i;
    }
  }
}

TEST(SuperHeaderTest, SlotLayout) {
  CommitSlot s;
  s.data_root = TreeHeader(PageNumber(3, 5, 2), Checksum(1, 2), 3);
  s.transaction_id = 0x0102030405060708ULL;
  const auto b = s.to_bytes();
  EXPECT_EQ(b[0], 3);
  EXPECT_EQ(b[1], 1);
  EXPECT_EQ(b[2], 0);
  // Order 2 shifted left by 59 gives 0x1000000000000000, region 3 shifted by 20 gives 0x300000,
  // and index 5 fills the low bits.
  EXPECT_EQ(read_u64_le(b, 8), 0x1000000000300005ULL);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 40, b.begin() + 104), std::vector<uint8_t>(64, 0));
  EXPECT_EQ(read_u64_le(b, 104), 0x0102030405060708ULL);
  EXPECT_EQ(Checksum::from_bytes(std::span<const uint8_t>(b).subspan(112)),
            xxh3::hash128_with_seed(std::span<const uint8_t>(b).first(112), 0));
  // A present flag of any non-zero value counts.
  auto c = b;
  // The byte changes after the checksum was computed, so the slot decodes but is also reported as
  // corrupted.
  c[2] = 7;
  auto d = CommitSlot::from_bytes(c);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->first.system_root.has_value());
  EXPECT_TRUE(d->second);
}

TEST(SuperHeaderTest, PrimarySlotRecovery) {
  struct Case {
    bool two_phase;
    bool primary_corrupted;
    bool secondary_corrupted;
    uint64_t primary_id;
    uint64_t secondary_id;
    int expect;  // 1 stays, 0 switches, -1 error
    const char* error;
  };
  // Without two-phase commit the intact slot with the higher id wins, so ids 7 and 8 switch. With
  // it an intact primary stays even when older, and a corrupted one is an error rather than a
  // reason to fall back.
  const Case cases[] = {
      {false, false, false, 7, 8, 0, ""},
      {true, false, false, 7, 8, 1, ""},
      {false, false, false, 8, 7, 1, ""},
      {false, false, true, 7, 8, 1, ""},
      {false, true, false, 7, 6, 0, ""},
      {false, true, true, 7, 8, -1, "DB corrupted: Both commit slots are corrupted"},
      {true, true, false, 7, 8, -1, "DB corrupted: Primary is corrupted despite 2-phase commit"},
      {true, false, true, 7, 8, 1, ""},
  };
  for (const Case& c : cases) {
    SuperHeader h = sample_header();
    h.two_phase_commit = c.two_phase;
    h.primary().transaction_id = c.primary_id;
    h.secondary().transaction_id = c.secondary_id;
    const RepairInfo info{false, c.primary_corrupted, c.secondary_corrupted};
    auto r = h.recover_primary_slot(info);
    if (c.expect < 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
      EXPECT_EQ(h.primary_slot, 0);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.expect == 1);
      EXPECT_EQ(h.primary_slot, c.expect == 1 ? 0 : 1);
    }
  }
}

TEST(SuperHeaderTest, LayoutWithoutTrailingRegion) {
  SuperHeader h = sample_header();
  // A full region is 2^20 pages of 4096 bytes, or 4 GiB, so 12 GiB fills three regions exactly and
  // the trailing page count is stored as 0.
  const DatabaseLayout three = DatabaseLayout::calculate(uint64_t{3} << 32, 1 << 20, 0, 4096);
  ASSERT_FALSE(three.trailing_region().has_value());
  h.set_layout(three);
  EXPECT_EQ(h.trailing_region_data_pages, 0u);
  EXPECT_EQ(h.full_region_count, 3u);
  EXPECT_EQ(h.layout(), three);
  auto d = decode(h.to_bytes(true));
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->first.layout().trailing_region().has_value());
}

TEST(SuperHeaderTest, DamagedGeometryOrShortBufferIsRefused) {
  auto no_pages = sample_header().to_bytes(true);
  write_u32_le(no_pages, 20, 0);  // no data pages in a full region
  auto d = decode(no_pages);
  ASSERT_FALSE(d.ok());
  ASSERT_NE(d.error().storage(), nullptr);
  EXPECT_TRUE(d.error().storage()->is<StorageError::Corrupted>());
  auto odd_page = sample_header().to_bytes(true);
  // 1000 is not a power of two. The slot checksums do not cover these fields, so the decoder has
  // to check them itself.
  write_u32_le(odd_page, 12, 1000);
  EXPECT_FALSE(decode(odd_page).ok());
  const auto full = sample_header().to_bytes(true);
  // 319 is one byte short of the 64 + 2 * 128 = 320 that the header takes.
  EXPECT_FALSE(decode(std::span<const uint8_t>(full).first(319)).ok());
}

TEST(SuperHeaderDeathTest, ForeignGeometryStops) {
  SuperHeader h = sample_header();
  // The region size drops from 2^20 to 2^10 pages; set_layout() accepts a new number of regions,
  // not a new region size.
  EXPECT_DEATH(h.set_layout(DatabaseLayout::calculate(1 << 20, 1 << 10, 0, 4096)), "geometry");
}

}  // namespace
}  // namespace tolv
