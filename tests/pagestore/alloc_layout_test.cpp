// DatabaseLayout: calculate, recalculate, stored layouts, addresses and lengths.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolv/src/tree_store/page_store/base.h"
#include "tolv/src/tree_store/page_store/layout.h"
#include "tolv/src/tree_store/page_store/region.h"

namespace tolv {
namespace {

// Checks how a data file is cut into regions: equal full ones and an optional shorter one at the
// end. The table tests lay out a file from a wanted size, from a file's length and from stored
// header fields, then reduce the outcome to a Shape and compare it with a literal. Impossible
// numbers from a file must return a Corrupted error, while bad arguments in code must abort. The
// address tests tie region starts, page addresses and total length together, with one leading page
// before region 0.
constexpr uint32_t PAGE = 4096;

struct Shape {
  uint32_t full_regions;
  std::optional<uint32_t> trailing_pages;
  bool operator==(const Shape&) const = default;
};

Shape shape(const DatabaseLayout& l) {
  return {l.num_full_regions(),
          l.trailing_region() ? std::optional<uint32_t>(l.trailing_region()->num_pages) : std::nullopt};
}

// gtest finds this by argument lookup, so it must stay in Shape's namespace; without it a failed
// comparison prints raw bytes.
std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << s.full_regions << " full, trailing " << (s.trailing_pages ? std::to_string(*s.trailing_pages) : "none");
}

TEST(DatabaseLayoutTest, Calculate) {
  struct Case {
    uint64_t desired;
    uint32_t capacity;
    Shape want;
  };
  const uint64_t region = uint64_t{1024} * PAGE;
  // An amount that fits in one region gives a single trailing region, even when it fills it:
  // 4,194,304 bytes give 0 full regions and 1024 trailing pages. Beyond that, full regions are
  // split off and the rest rounds up to whole pages, so 4097 spare bytes take 2 pages.
  const std::vector<Case> cases = {
      {region, 1024, {0, 1024}},
      {region + 1, 1024, {1, 1}},
      {3 * region, 1024, {3, std::nullopt}},
      {3 * region + PAGE + 1, 1024, {3, 2}},
      {1, 1024, {0, 1}},
      {PAGE, 1024, {0, 1}},
      {PAGE + 1, 1024, {0, 2}},
      {1052672, 1u << 20, {0, 257}},  // a new file with 4096-byte pages
  };
  for (const Case& c : cases) {
    const DatabaseLayout l = DatabaseLayout::calculate(c.desired, c.capacity, 0, PAGE);
    EXPECT_EQ(shape(l), c.want) << c.desired;
    EXPECT_EQ(l.full_region_layout(), RegionLayout(c.capacity, 0, PAGE));
    EXPECT_GE(l.usable_bytes(), c.desired);
  }
  const DatabaseLayout with_headers = DatabaseLayout::calculate(region + 1, 1024, 3, PAGE);
  // Header pages don't count towards the wanted bytes: one byte over still needs 1 data page, with
  // 3 header pages on top.
  EXPECT_EQ(with_headers.trailing_region(), RegionLayout(1, 3, PAGE));
}

TEST(DatabaseLayoutTest, NewFileIsOnePartialRegion) {
  // The tracker of 1000 regions and 21 orders fits one page; a new file offers it plus 1 MiB.
  const RegionTracker tracker(1000, NUM_PAGE_ORDERS);
  // 4 bytes of count, 21 lengths of 4 bytes and 21 bitmaps of 188 bytes make 4036.
  EXPECT_EQ(tracker.encoded_len(), 4036u);
  EXPECT_EQ(tracker.to_bytes().size(), 4036u);
  const uint64_t tracker_pages = (tracker.encoded_len() + PAGE - 1) / PAGE;
  const DatabaseLayout l = DatabaseLayout::calculate(tracker_pages * PAGE + 1048576, 1u << 20, 0, PAGE);
  EXPECT_EQ(shape(l), (Shape{0, 257}));
  // 257 data pages plus the leading page: 258 * 4096.
  EXPECT_EQ(l.len(), 1056768u);
  EXPECT_EQ(l.num_regions(), 1u);
}

TEST(DatabaseLayoutTest, Recalculate) {
  struct Case {
    const char* name;
    uint64_t file_len;
    uint32_t header_pages, max_pages;
    Shape want;
  };
  // The first page is taken off, then whole regions including their headers, and what remains
  // rounds down. With 6 header pages a region spans 1030 pages, so 6 pages and 100 bytes left over
  // hold no data page, and 7 pages hold one.
  const std::vector<Case> cases = {
      {"two and a half pages left over", PAGE + 2 * 1024 * PAGE + 2 * PAGE + PAGE / 2, 0, 1024, {2, 2}},
      {"only header pages and part of a page", PAGE + 1030 * PAGE + 6 * PAGE + 100, 6, 1024, {1, std::nullopt}},
      {"header pages and one page", PAGE + 1030 * PAGE + 7 * PAGE, 6, 1024, {1, 1}},
      {"whole regions", PAGE + 3 * 1024 * PAGE, 0, 1024, {3, std::nullopt}},
      {"a new file", 1056768, 0, 1u << 20, {0, 257}},
      {"a file that grew", 2109440, 0, 1u << 20, {0, 514}},
  };
  for (const Case& c : cases) {
    auto l = DatabaseLayout::recalculate(c.file_len, c.header_pages, c.max_pages, PAGE);
    ASSERT_TRUE(l.ok()) << c.name << ": " << l.error().to_string();
    EXPECT_EQ(shape(*l), c.want) << c.name;
    // The layout may leave a tail of the file unused but must not reach past its end.
    EXPECT_LE(l->len(), c.file_len) << c.name;
  }
}

TEST(DatabaseLayoutTest, RecalculateRefusesFilesItCannotLayOut) {
  struct Case {
    const char* name;
    uint64_t file_len;
    uint32_t header_pages, max_pages, page_size;
    const char* text;
  };
  // 1 << 20 pages per region are still accepted above, so 1048577 is the first refused value. In
  // the last row, regions of one 512-byte page give about 2^53 regions.
  const std::vector<Case> cases = {
      {"shorter than a page", 100, 0, 1024, PAGE, "file of 100 bytes is shorter than its header page"},
      {"only the header page", PAGE, 0, 1024, PAGE, "holds no region"},
      {"part of a page after the header", PAGE + 100, 0, 1024, PAGE, "holds no region"},
      {"no data pages per region", 2 * PAGE, 0, 0, PAGE, "regions of 0 data pages"},
      {"regions too large to address", 2 * PAGE, 0, (1u << 20) + 1, PAGE, "regions of 1048577 data pages"},
      {"page size zero", 2 * PAGE, 0, 1024, 0, "page size 0"},
      {"page size not a power of two", 2 * PAGE, 0, 1024, 4000, "page size 4000"},
      {"too many regions", uint64_t{1} << 62, 0, 1, 512, "more than page numbers can address"},
  };
  for (const Case& c : cases) {
    auto l = DatabaseLayout::recalculate(c.file_len, c.header_pages, c.max_pages, c.page_size);
    ASSERT_FALSE(l.ok()) << c.name;
    ASSERT_TRUE(l.error().is<StorageError::Corrupted>()) << c.name;
    EXPECT_NE(l.error().to_string().find(c.text), std::string::npos) << c.name << ": " << l.error().to_string();
  }
}

TEST(DatabaseLayoutTest, FromStored) {
  auto l = DatabaseLayout::from_stored(2, 10, 0, 1024, PAGE);
  ASSERT_TRUE(l.ok()) << l.error().to_string();
  EXPECT_EQ(shape(*l), (Shape{2, 10}));
  EXPECT_EQ(l->len(), 8433664u);  // 4096 + 2 * 4,194,304 + 40,960
  EXPECT_EQ(l->trailing_region_data_pages(), 10u);
  EXPECT_EQ(l->region_max_data_pages(), 1024u);
  ASSERT_TRUE(DatabaseLayout::from_stored(0, 1024, 0, 1024, PAGE).ok()) << "a trailing region may be full";
  // Zero stored trailing pages mean that there is no trailing region.
  ASSERT_TRUE(DatabaseLayout::from_stored(3, 0, 0, 1024, PAGE).ok());

  struct Case {
    const char* name;
    uint32_t full, trailing, header_pages, max_pages, page_size;
    const char* text;
  };
  // A trailing region counts towards the limit: 1 << 20 full ones plus one are refused. The last
  // row keeps to 1 << 20 regions and so gets as far as the length, about 2^83 bytes.
  const std::vector<Case> cases = {
      {"no region", 0, 0, 0, 1024, PAGE, "header layout: no region"},
      {"trailing larger than full", 1, 1025, 0, 1024, PAGE, "trailing region of 1025 pages"},
      {"zero pages per region", 1, 0, 0, 0, PAGE, "regions of 0 data pages"},
      {"small page size", 1, 0, 0, 1024, 256, "page size 256"},
      {"too many regions", 1u << 20, 1, 0, 1, PAGE, "1048577 regions"},
      {"length beyond 64 bits", 1u << 20, 0, 0xFFFFFFFFu, 1u << 20, 1u << 31, "beyond 64 bits"},
  };
  for (const Case& c : cases) {
    auto r = DatabaseLayout::from_stored(c.full, c.trailing, c.header_pages, c.max_pages, c.page_size);
    ASSERT_FALSE(r.ok()) << c.name;
    ASSERT_TRUE(r.error().is<StorageError::Corrupted>()) << c.name;
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << c.name << ": " << r.error().to_string();
  }
}

TEST(DatabaseLayoutTest, RegionsAndAddresses) {
  const DatabaseLayout l(RegionLayout(1024, 2, PAGE), 2, RegionLayout(10, 2, PAGE));
  EXPECT_EQ(l.num_regions(), 3u);
  EXPECT_EQ(l.region_layout(0), RegionLayout(1024, 2, PAGE));
  EXPECT_EQ(l.region_layout(2), RegionLayout(10, 2, PAGE));
  EXPECT_EQ(l.region_base_address(0), PAGE);
  EXPECT_EQ(l.region_base_address(2), PAGE + 2 * 1026ull * PAGE);
  EXPECT_EQ(l.len(), PAGE + 2 * 1026ull * PAGE + 12ull * PAGE);
  EXPECT_EQ(l.region_layout(2).len(), 12ull * PAGE);
  // Page addresses agree with the region base: region r's data start after its header pages.
  const AddressRange range = PageNumber(2, 3, 1).address_range(PAGE, 1026ull * PAGE, 2ull * PAGE, PAGE);
  // Index 3 at order 1 starts at data page 6, since an index counts blocks of its own order.
  EXPECT_EQ(range.start, l.region_base_address(2) + 2 * PAGE + 3 * 2 * PAGE);
  EXPECT_EQ(RegionLayout(257, 0, PAGE).to_string(),
            "RegionLayout { num_pages: 257, header_pages: 0, page_size: 4096 }");

  const DatabaseLayout no_trailing(RegionLayout(1024, 0, PAGE), 2, std::nullopt);
  EXPECT_EQ(no_trailing.num_regions(), 2u);
  EXPECT_EQ(no_trailing.region_layout(1), RegionLayout(1024, 0, PAGE));
  EXPECT_EQ(no_trailing.trailing_region_data_pages(), 0u);
}

TEST(DatabaseLayoutDeathTest, BrokenInvariantsStop) {
  EXPECT_DEATH(RegionLayout(0, 0, PAGE), "assertion failed: num_pages > 0");
  // The same zero makes recalculate and from_stored return an error; calculate aborts.
  EXPECT_DEATH(DatabaseLayout::calculate(100, 0, 0, PAGE), "assertion failed: num_pages > 0");
  const DatabaseLayout l(RegionLayout(16, 0, PAGE), 1, std::nullopt);
  EXPECT_DEATH((void)l.region_layout(1), "assertion failed: region < self.num_regions\\(\\)");
  // A layout without regions can be built; it stops only when len looks up a region.
  const DatabaseLayout empty(RegionLayout(16, 0, PAGE), 0, std::nullopt);
  EXPECT_DEATH((void)empty.len(), "assertion failed: region < self.num_regions\\(\\)");
}

}  // namespace
}  // namespace tolv
