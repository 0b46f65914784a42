/*
 * Works out how many regions the file has and where they lie, from one of three sources: a wanted
 * capacity (calculate), a file length (recalculate) or stored header fields (from_stored). The
 * last two take values read from disk, so they screen them with geometry_fault and return errors,
 * while the constructors and calculate stop the program on bad arguments. The finished layout
 * answers address and size questions by one rule: the header page first, then regions spaced by
 * the full region's size.
 */
#include "tolv/src/tree_store/page_store/layout.h"

#include <bit>
#include <limits>

#include "tolv/src/checked_math.h"
#include "tolv/src/fatal.h"

namespace tolv {

namespace {

// The tolv:: prefix is needed in both wrappers: inside the body the plain name would find the
// two-argument wrapper itself.
uint64_t checked_mul(uint64_t a, uint64_t b) { return tolv::checked_mul(a, b, "layout size overflows 64 bits"); }
uint64_t checked_add(uint64_t a, uint64_t b) { return tolv::checked_add(a, b, "layout size overflows 64 bits"); }

// Stops the program instead of cutting bits off: 2^32 would otherwise become 0.
uint32_t to_u32(uint64_t n, const char* what) {
  if (n > std::numeric_limits<uint32_t>::max()) fatal(std::string(what) + " does not fit 32 bits");
  return static_cast<uint32_t>(n);
}

constexpr uint32_t SUPER_HEADER_SIZE = 320;

}  // namespace

// Zero data pages are refused because a missing trailing region is expressed by an empty optional,
// not by an empty region.
RegionLayout::RegionLayout(uint32_t num_pages_, uint32_t header_pages_, uint32_t page_size_)
    : num_pages(num_pages_), header_pages(header_pages_), page_size(page_size_) {
  if (num_pages == 0) fatal("assertion failed: num_pages > 0");
}

uint64_t RegionLayout::len() const {
  // Widening header_pages first keeps the sum of two 32-bit counts from wrapping; the product can
  // still pass 64 bits, hence the checked multiplication.
  return checked_mul(page_size, uint64_t{header_pages} + num_pages);
}

std::string RegionLayout::to_string() const {
  return "RegionLayout { num_pages: " + std::to_string(num_pages) + ", header_pages: " + std::to_string(header_pages) +
         ", page_size: " + std::to_string(page_size) + " }";
}

DatabaseLayout::DatabaseLayout(RegionLayout full_region_layout, uint32_t num_full_regions,
                               std::optional<RegionLayout> trailing_region)
    : full_region_layout_(full_region_layout), num_full_regions_(num_full_regions), trailing_region_(trailing_region) {
  // The super-header stores one header page count and one page size for all regions, so a trailing
  // region that differs could not be written down.
  if (trailing_region_ && (trailing_region_->header_pages != full_region_layout_.header_pages ||
                           trailing_region_->page_size != full_region_layout_.page_size)) {
    fatal("DatabaseLayout: trailing region with another geometry");
  }
}

// Divides the request into full regions and puts the rest in a trailing one. With 4 pages of 4096
// bytes per region (16384 bytes), a request for 40000 bytes gives 2 full regions, and the
// remaining 7232 bytes take a trailing region of 2 pages.
DatabaseLayout DatabaseLayout::calculate(uint64_t desired_usable_bytes, uint32_t page_capacity,
                                         uint32_t region_header_pages, uint32_t page_size) {
  const RegionLayout full(page_capacity, region_header_pages, page_size);
  const uint64_t region_data_bytes = full.data_bytes();
  // Rounds up, so a single leftover byte still gets a whole page.
  const auto pages_for = [&](uint64_t bytes) { return to_u32((bytes + page_size - 1) / page_size, "region pages"); };
  // The comparison is strict: a request for exactly one region's bytes falls through to the last
  // return and becomes a trailing region of page_capacity pages with no full region. Exactly two
  // regions' bytes give 2 full regions and no trailing one.
  if (desired_usable_bytes > region_data_bytes) {
    const uint32_t full_regions = to_u32(desired_usable_bytes / region_data_bytes, "region count");
    const uint64_t rest = desired_usable_bytes - uint64_t{full_regions} * region_data_bytes;
    std::optional<RegionLayout> trailing;
    if (rest > 0) trailing = RegionLayout(pages_for(rest), region_header_pages, page_size);
    return DatabaseLayout(full, full_regions, trailing);
  }
  // A request for 0 bytes would make 0 pages here and stop the program in the RegionLayout
  // constructor.
  return DatabaseLayout(full, 0, RegionLayout(pages_for(desired_usable_bytes), region_header_pages, page_size));
}

namespace {

// What is wrong with a stored region geometry that the engine cannot address or compute with, or none.
std::optional<std::string> geometry_fault(uint32_t region_header_pages, uint32_t region_max_data_pages,
                                          uint32_t page_size) {
  // Zero has no single bit set, so page size 0 is refused here, before recalculate divides by
  // sizes derived from it. The smallest size accepted is 512, so the 320-byte super-header fits in
  // the first page.
  if (!std::has_single_bit(page_size) || page_size < SUPER_HEADER_SIZE) {
    return "page size " + std::to_string(page_size) + " is not a power of two of at least 320";
  }
  // Refusing 0 here lets both callers build the full RegionLayout without tripping its assertion.
  if (region_max_data_pages == 0 || region_max_data_pages > MAX_REGION_DATA_PAGES) {
    return "regions of " + std::to_string(region_max_data_pages) + " data pages";
  }
  uint64_t region_bytes = 0;
  if (__builtin_mul_overflow(uint64_t{page_size}, uint64_t{region_header_pages} + region_max_data_pages,
                             &region_bytes)) {
    return "regions of " + std::to_string(region_header_pages) + " header pages";
  }
  return std::nullopt;
}

}  // namespace

// Example with 4096-byte pages, 1 header page and 4 data pages per region (20480 bytes): a file of
// 55056 bytes has 50960 after its first page, which is 2 full regions and 10000 bytes. Those hold
// a header page and 1 data page; the last 1808 bytes are ignored.
Result<DatabaseLayout, StorageError> DatabaseLayout::recalculate(uint64_t file_len, uint32_t region_header_pages,
                                                                 uint32_t region_max_data_pages, uint32_t page_size) {
  if (auto fault = geometry_fault(region_header_pages, region_max_data_pages, page_size)) {
    return Err{StorageError::corrupted("file layout: " + *fault)};
  }
  const RegionLayout full(region_max_data_pages, region_header_pages, page_size);
  if (file_len < page_size) {
    return Err{
        StorageError::corrupted("file of " + std::to_string(file_len) + " bytes is shorter than its header page")};
  }
  // The first page belongs to no region. The length check above keeps this subtraction from
  // wrapping.
  const uint64_t data_bytes = file_len - page_size;
  const uint64_t region_bytes = full.len();
  const uint64_t full_regions = data_bytes / region_bytes;
  const uint64_t rest = data_bytes - full_regions * region_bytes;
  std::optional<RegionLayout> trailing;
  // rest < region_bytes, so the trailing region always has fewer pages than a full one.
  if (rest >= uint64_t{page_size} * (uint64_t{region_header_pages} + 1)) {
    // Header pages come off first. The condition above leaves room for at least one data page, so
    // `pages` is not 0.
    const uint64_t pages = (rest - uint64_t{region_header_pages} * page_size) / page_size;
    if (pages >= region_max_data_pages) fatal("assertion failed: data_pages < region_max_data_pages_u32");
    trailing = RegionLayout(static_cast<uint32_t>(pages), region_header_pages, page_size);
  }
  const uint64_t regions = full_regions + (trailing ? 1 : 0);
  if (regions == 0) {
    return Err{StorageError::corrupted("file of " + std::to_string(file_len) + " bytes holds no region")};
  }
  // Must precede the cast below: at most 2^20 regions means full_regions fits 32 bits.
  if (regions > MAX_REGIONS) {
    return Err{StorageError::corrupted("file of " + std::to_string(file_len) + " bytes holds " +
                                       std::to_string(regions) + " regions, more than page numbers can address")};
  }
  return DatabaseLayout(full, static_cast<uint32_t>(full_regions), trailing);
}

Result<DatabaseLayout, StorageError> DatabaseLayout::from_stored(uint32_t full_region_count,
                                                                 uint32_t trailing_region_data_pages,
                                                                 uint32_t region_header_pages,
                                                                 uint32_t region_max_data_pages, uint32_t page_size) {
  const auto refuse = [](const std::string& text) { return Err{StorageError::corrupted("header layout: " + text)}; };
  if (auto fault = geometry_fault(region_header_pages, region_max_data_pages, page_size)) return refuse(*fault);
  // Equality is allowed, since calculate makes a trailing region of full size when the request is
  // exactly one region.
  if (trailing_region_data_pages > region_max_data_pages) {
    return refuse("trailing region of " + std::to_string(trailing_region_data_pages) + " pages exceeds a region of " +
                  std::to_string(region_max_data_pages));
  }
  // Added in 64 bits, so that 2^32 - 1 full regions plus a trailing one do not wrap to 0.
  const uint64_t regions = uint64_t{full_region_count} + (trailing_region_data_pages > 0 ? 1 : 0);
  if (regions == 0) return refuse("no region");
  if (regions > MAX_REGIONS) return refuse(std::to_string(regions) + " regions");
  // With at most 2^20 regions of at most 2^32 + 2^20 pages, the page count fits; the byte count may not.
  const uint64_t pages = 1 + regions * (uint64_t{region_header_pages} + region_max_data_pages);
  uint64_t len = 0;
  if (__builtin_mul_overflow(pages, uint64_t{page_size}, &len)) return refuse("file length beyond 64 bits");
  const RegionLayout full(region_max_data_pages, region_header_pages, page_size);
  std::optional<RegionLayout> trailing;
  if (trailing_region_data_pages > 0)
    trailing = RegionLayout(trailing_region_data_pages, region_header_pages, page_size);
  return DatabaseLayout(full, full_region_count, trailing);
}

uint32_t DatabaseLayout::num_regions() const {
  return num_full_regions_ + (trailing_region_ ? 1 : 0);
}

RegionLayout DatabaseLayout::region_layout(uint32_t r) const {
  if (r >= num_regions()) fatal("assertion failed: region < self.num_regions()");
  // Regions count from 0, so the trailing one has the index num_full_regions_: after 2 full
  // regions it is region 2.
  if (trailing_region_ && r == num_full_regions_) return *trailing_region_;
  return full_region_layout_;
}

// The full size is the right spacing for the trailing region too, since only full regions precede
// it. With 4096-byte pages and 20480-byte regions, region 2 begins at 45056. r is not compared
// with num_regions().
uint64_t DatabaseLayout::region_base_address(uint32_t r) const {
  return checked_add(page_size(), checked_mul(r, full_region_layout_.len()));
}

// The end of the last region, using its own size: a trailing region of 2 pages at 45056 gives
// 53248.
uint64_t DatabaseLayout::len() const {
  // Without this check, `last` would wrap to 2^32 - 1.
  if (num_regions() == 0) fatal("assertion failed: region < self.num_regions()");
  const uint32_t last = num_regions() - 1;
  return checked_add(region_base_address(last), region_layout(last).len());
}

// Leaves out the super-header's page and the regions' header pages, so it is smaller than len().
uint64_t DatabaseLayout::usable_bytes() const {
  const uint64_t full = checked_mul(num_full_regions_, full_region_layout_.data_bytes());
  return checked_add(full, trailing_region_ ? trailing_region_->data_bytes() : 0);
}

std::ostream& operator<<(std::ostream& os, const RegionLayout& r) {
  return os << r.to_string();
}

std::ostream& operator<<(std::ostream& os, const DatabaseLayout& l) {
  os << "DatabaseLayout { full_region_layout: " << l.full_region_layout()
     << ", num_full_regions: " << l.num_full_regions() << ", trailing_region: ";
  if (l.trailing_region()) {
    os << "Some(" << *l.trailing_region() << ")";
  } else {
    os << "None";
  }
  return os << " }";
}

}  // namespace tolv
