// Geometry of the database file. After its first page (the super-header) the file is a sequence of regions:
// every region but the last has the full region's size, the last may be a shorter trailing region. Region r
// begins at page_size + r * (full region bytes); a region's data pages begin after its header pages. Every
// region, the trailing one included, is addressed with the full region's size. Layouts are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "tolv/src/error.h"
#include "tolv/src/result.h"

namespace tolv {

// Most data pages a region can have: a page index has 20 bits.
inline constexpr uint32_t MAX_REGION_DATA_PAGES = uint32_t{1} << 20;
// Most regions a file can have: a page's region number has 20 bits.
inline constexpr uint64_t MAX_REGIONS = uint64_t{1} << 20;

struct RegionLayout {
  uint32_t num_pages = 0;     // data pages of the region; at least 1
  uint32_t header_pages = 0;  // pages before the data pages
  uint32_t page_size = 0;     // base page size in bytes

  // Requires: num_pages >= 1 (the program stops otherwise).
  RegionLayout(uint32_t num_pages, uint32_t header_pages, uint32_t page_size);

  // Bytes the region occupies: page_size * (header_pages + num_pages).
  uint64_t len() const;
  // Bytes of the data pages.
  uint64_t data_bytes() const { return uint64_t{num_pages} * page_size; }
  // "RegionLayout { num_pages: 257, header_pages: 0, page_size: 4096 }".
  std::string to_string() const;

  bool operator==(const RegionLayout&) const = default;
};

class DatabaseLayout {
 public:
  // Requires: a trailing region, if any, has the full region's header pages and page size.
  DatabaseLayout(RegionLayout full_region_layout, uint32_t num_full_regions,
                 std::optional<RegionLayout> trailing_region);

  // The layout that offers at least `desired_usable_bytes` of data pages in regions of `page_capacity` data
  // pages. Requires: page_capacity >= 1, desired_usable_bytes >= 1, a region count that fits 32 bits.
  static DatabaseLayout calculate(uint64_t desired_usable_bytes, uint32_t page_capacity, uint32_t region_header_pages,
                                  uint32_t page_size);
  // The layout that a file of `file_len` bytes holds (for repair); bytes that make no whole page, or no
  // region with a data page, are ignored. The arguments come from a stored header, so a geometry the engine
  // cannot work with (see from_stored), a file without a region, or one with more regions than page numbers
  // can address is refused as StorageError::Corrupted.
  static Result<DatabaseLayout, StorageError> recalculate(uint64_t file_len, uint32_t region_header_pages,
                                                          uint32_t region_max_data_pages, uint32_t page_size);
  // The layout named by a stored header's fields (trailing_region_data_pages 0: no trailing region). Refuses
  // as StorageError::Corrupted what the engine cannot work with: a page size that is not a power of two of
  // at least 320, 0 or more than 2^20 data pages per region, a trailing region larger than a full one, no
  // region at all, more than 2^20 regions, or a length beyond 64 bits.
  static Result<DatabaseLayout, StorageError> from_stored(uint32_t full_region_count,
                                                          uint32_t trailing_region_data_pages,
                                                          uint32_t region_header_pages, uint32_t region_max_data_pages,
                                                          uint32_t page_size);

  const RegionLayout& full_region_layout() const { return full_region_layout_; }
  uint32_t num_full_regions() const { return num_full_regions_; }
  const std::optional<RegionLayout>& trailing_region() const { return trailing_region_; }
  // Data pages of the trailing region, 0 without one (the header's field).
  uint32_t trailing_region_data_pages() const { return trailing_region_ ? trailing_region_->num_pages : 0; }
  uint32_t page_size() const { return full_region_layout_.page_size; }
  uint32_t region_header_pages() const { return full_region_layout_.header_pages; }
  // Data pages of a full region.
  uint32_t region_max_data_pages() const { return full_region_layout_.num_pages; }

  // Full regions, plus one with a trailing region.
  uint32_t num_regions() const;
  // The layout of region r: the trailing region's for the last region when there is one.
  // Requires: r < num_regions().
  RegionLayout region_layout(uint32_t r) const;
  // File offset of region r: page_size + r * full region bytes.
  uint64_t region_base_address(uint32_t r) const;
  // The file length the layout needs. Requires: at least one region.
  uint64_t len() const;
  // Bytes of all data pages: full regions' plus the trailing region's.
  uint64_t usable_bytes() const;

  bool operator==(const DatabaseLayout&) const = default;

 private:
  RegionLayout full_region_layout_;
  uint32_t num_full_regions_;
  std::optional<RegionLayout> trailing_region_;
};

std::ostream& operator<<(std::ostream& os, const RegionLayout& r);
std::ostream& operator<<(std::ostream& os, const DatabaseLayout& l);

}  // namespace tolv
