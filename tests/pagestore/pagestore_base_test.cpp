/*
 * Pins the page store's fixed formats and texts, so that a change to what is written to disk or
 * shown to users fails here. Page numbers are checked as packed 64-bit values, as text and as byte
 * ranges in the file. Tree headers are checked field by field at their byte offsets, since a round
 * trip alone would miss a swapped layout. The hash tests compare whole-buffer and streamed hashing
 * with recorded digests, because checksums already stored must keep matching.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tolv/src/error.h"
#include "tolv/src/tree_store/page_store/base.h"
#include "tolv/src/tree_store/page_store/xxh3.h"

namespace tolv {
namespace {

TEST(PageNumberTest, PacksRegionIndexOrder) {
  // The order sits from bit 59 up, the region from bit 20 and the index from bit 0: 2 << 59 is
  // 0x1000000000000000, 3 << 20 is 0x300000, and 5 fills the low digits.
  const PageNumber p(3, 5, 2);
  EXPECT_EQ(p.to_packed(), 0x1000000000300005ULL);
  EXPECT_EQ(PageNumber::from_packed(0x1000000000300005ULL), p);
}

TEST(PageNumberTest, RoundTripsValidPages) {
  // Order n leaves 20 - n index bits, so these pages sit at or below their limit: 0x7FFFF is the
  // largest index for order 1 and 0x1F the largest for order 15. A larger index would not survive
  // the trip.
  const std::vector<PageNumber> pages = {
      {0, 0, 0}, {0xFFFFF, 0xFFFFF, 0}, {1, 0x7FFFF, 1}, {7, 3, 10}, {0xFFFFF, 0, 20}, {12, 0x1F, 15},
  };
  for (const PageNumber& p : pages) EXPECT_EQ(PageNumber::from_packed(p.to_packed()), p) << p.to_string();
}

TEST(PageNumberTest, UnpackingMasksIndexAndIgnoresMiddleBits) {
  // Order 20 keeps no index bits.
  const uint64_t order20 = (uint64_t{20} << 59) | (uint64_t{4} << 20) | 0xABCDE;
  EXPECT_EQ(PageNumber::from_packed(order20), PageNumber(4, 0, 20));
  // Bits 40 to 58 are ignored.
  const uint64_t noisy = PageNumber(9, 17, 0).to_packed() | (((uint64_t{1} << 19) - 1) << 40);
  EXPECT_EQ(PageNumber::from_packed(noisy), PageNumber(9, 17, 0));
  // Order 3 keeps 17 index bits.
  EXPECT_EQ(PageNumber::from_packed((uint64_t{3} << 59) | 0xFFFFF).page_index, 0x1FFFFu);
  // Orders above 20 decode (a damaged file can carry them) with no index bits.
  EXPECT_EQ(PageNumber::from_packed(uint64_t{31} << 59).page_order, 31);
}

TEST(PageNumberTest, TextForm) {
  EXPECT_EQ(PageNumber(0, 17, 0).to_string(), "r0.17/0");
  EXPECT_EQ(PageNumber(3, 5, 2).to_string(), "r3.5/2");
}

TEST(PageNumberTest, AddressRanges) {
  const uint64_t page = 4096;
  // 4096 << 20 is 4 GiB, the 1 << 32 that the region 1 case below adds.
  const uint64_t region_size = page << 20;
  EXPECT_EQ(PageNumber(0, 0, 0).address_range(page, region_size, 0, 4096), (AddressRange{4096, 8192}));
  // An order 1 page is 8192 bytes long and its index counts in units of that size, so index 1 adds
  // 8192 and not 4096.
  const AddressRange r = PageNumber(1, 1, 1).address_range(page, region_size, 0, 4096);
  EXPECT_EQ(r.start, 4096 + (uint64_t{1} << 32) + 8192);
  EXPECT_EQ(r.len(), 8192u);
  // Region header pages shift every data page of the region.
  EXPECT_EQ(PageNumber(0, 2, 0).address_range(page, page * 10, page * 2, 4096).start, 4096u + 2 * 4096 + 2 * 4096);
}

TEST(PageNumberDeathTest, OverflowingAddressStops) {
  // 0xFFFFF times half of UINT64_MAX does not fit 64 bits. The program must stop here, because a
  // wrapped product would pass for a valid file offset.
  EXPECT_DEATH((void)PageNumber(0xFFFFF, 0, 0).address_range(1, UINT64_MAX / 2, 0, 4096), "overflow");
}

TEST(TreeHeaderTest, RoundTripAndLayout) {
  const TreeHeader h(PageNumber(3, 5, 2), Checksum(0x1122334455667788ULL, 0x99AABBCCDDEEFF00ULL), 42);
  const auto bytes = h.to_bytes();
  EXPECT_EQ(TreeHeader::from_bytes(bytes), h);
  EXPECT_EQ(read_u64_le(bytes, 0), 0x1000000000300005ULL);
  EXPECT_EQ(read_u64_le(bytes, 8), 0x1122334455667788ULL);
  EXPECT_EQ(read_u64_le(bytes, 16), 0x99AABBCCDDEEFF00ULL);  // high half in bytes 16 to 24
  EXPECT_EQ(read_u64_le(bytes, 24), 42u);
}

TEST(ErrorTextTest, StorageAndDatabaseErrors) {
  struct Case {
    DatabaseError error;
    const char* text;
  };
  // Storage errors convert to DatabaseError and keep their own text with no added prefix.
  // 3221225473 is 3 GiB plus one byte, the smallest length over the limit.
  const Case cases[] = {
      {StorageError::corrupted("Both commit slots are corrupted"), "DB corrupted: Both commit slots are corrupted"},
      {StorageError(StorageError::ValueTooLarge{3221225473ULL}),
       "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
      {StorageError::io(IoError::invalid_data()), "I/O error: invalid data"},
      {StorageError(StorageError::PreviousIo{}), "Previous I/O error occurred. Please close and re-open the database."},
      {StorageError(StorageError::DatabaseClosed{}), "Database has been closed"},
      {StorageError(StorageError::LockPoisoned{{"tolv/src/x.cpp", 12, 7}}),
       "Poisoned internal lock: tolv/src/x.cpp:12:7"},
      {DatabaseError::AlreadyOpen{}, "Database already open. Cannot acquire lock."},
      {DatabaseError::RepairAborted{}, "Database repair aborted."},
      {DatabaseError::UpgradeRequired{2},
       "Manual upgrade required. Expected file format version 3, but file is version 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  const DatabaseError wrapped = StorageError(StorageError::DatabaseClosed{});
  ASSERT_NE(wrapped.storage(), nullptr);
  EXPECT_TRUE(wrapped.storage()->is<StorageError::DatabaseClosed>());
}

TEST(Xxh3Test, EmptyInputIsThePublishedValue) {
  const Checksum c = xxh3::hash128_with_seed({}, 0);
  EXPECT_EQ(c.low, 0x6001C324468D497FULL);
  EXPECT_EQ(c.high, 0x99AA06D3014798D8ULL);
}

// Every length class of the algorithm against an independent implementation, hashed whole and handed to
// the streaming hasher in pieces of several sizes (across its internal block and stripe boundaries).
TEST(Xxh3Test, MatchesIndependentVectors) {
  std::ifstream in(std::string(FENK_TEST_DATA_DIR) + "/xxh3_128_vectors.txt", std::ios::binary);
  ASSERT_TRUE(in) << "missing xxh3_128_vectors.txt";
  std::string line;
  // Counted so that a vector file holding only comments or blank lines cannot pass.
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string kind, low, high;
    size_t len = 0;
    fields >> kind >> len >> low >> high;
    std::vector<uint8_t> data(len, 0);
    if (kind == "pattern") {
      for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>((i * 31 + 7) % 256);
    } else {
      // Any other kind means zeros after a first byte of 3, so such a line needs a length of at
      // least 1.
      data[0] = 3;
    }
    const Checksum want(std::stoull(low, nullptr, 16), std::stoull(high, nullptr, 16));
    EXPECT_EQ(xxh3::hash128_with_seed(data, 0), want) << line;
    for (const size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{240}, size_t{1025}, size_t{65536}}) {
      xxh3::Hasher128 hasher;
      // With length 0 the loop body never runs, so a hasher that got no update must still give the
      // digest of empty input.
      for (size_t at = 0; at < len; at += piece) {
        hasher.update(std::span<const uint8_t>(data).subspan(at, std::min(piece, len - at)));
      }
      EXPECT_EQ(hasher.digest(), want) << line << ", pieces of " << piece;
    }
    ++checked;
  }
  EXPECT_GT(checked, 10);
}

}  // namespace
}  // namespace tolv
