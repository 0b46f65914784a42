/*
 * Converts page addresses, checksums and tree roots to and from their stored bytes, and turns a
 * page address into the byte range it occupies. A tree header's bytes are assembled from the other
 * two encodings at fixed offsets, so its writer and its reader must change together.
 */
#include "tolv/src/tree_store/page_store/base.h"

#include <algorithm>

#include "tolv/src/checked_math.h"
#include "tolv/src/fatal.h"

namespace tolv {

namespace {

uint64_t checked_mul(uint64_t a, uint64_t b) { return tolv::checked_mul(a, b, "page address overflows 64 bits"); }
uint64_t checked_add(uint64_t a, uint64_t b) { return tolv::checked_add(a, b, "page address overflows 64 bits"); }

}  // namespace

AddressRange PageNumber::address_range(uint64_t data_section_offset, uint64_t region_size, uint64_t region_pages_start,
                                       uint32_t page_size) const {
  // Checked before the shift because the shift itself is not overflow-checked: a 32-bit size moved
  // by at most 20 stays below 2^52.
  if (page_order > MAX_MAX_PAGE_ORDER) fatal("page order above 20 in address computation");
  const uint64_t page_bytes = uint64_t{page_size} << page_order;
  const uint64_t region_start = checked_add(data_section_offset, checked_mul(region, region_size));
  // The index counts pages of this page's own order: with 4096-byte base pages, order 2 and index
  // 3, page_bytes is 16384 and the page starts 49152 bytes after region_pages_start.
  const uint64_t start =
      checked_add(checked_add(region_start, region_pages_start), checked_mul(page_index, page_bytes));
  return AddressRange{start, checked_add(start, page_bytes)};
}

std::string PageNumber::to_string() const {
  std::string out = "r";
  out.append(std::to_string(region)).append(".").append(std::to_string(page_index));
  out.append("/").append(std::to_string(page_order));
  return out;
}

std::array<uint8_t, 16> Checksum::to_bytes() const {
  std::array<uint8_t, 16> out{};
  write_u64_le(out, 0, low);
  write_u64_le(out, 8, high);
  return out;
}

Checksum Checksum::from_bytes(std::span<const uint8_t> bytes) {
  return Checksum(read_u64_le(bytes, 0), read_u64_le(bytes, 8));
}

std::array<uint8_t, TreeHeader::SERIALIZED_SIZE> TreeHeader::to_bytes() const {
  std::array<uint8_t, SERIALIZED_SIZE> out{};
  write_u64_le(out, 0, root.to_packed());
  const auto sum = checksum.to_bytes();
  std::copy(sum.begin(), sum.end(), out.begin() + 8);
  write_u64_le(out, 24, length);
  return out;
}

TreeHeader TreeHeader::from_bytes(std::span<const uint8_t> bytes) {
  // Must come first, since taking a subspan beyond the end is undefined behaviour.
  if (bytes.size() < SERIALIZED_SIZE) fatal("TreeHeader::from_bytes needs 32 bytes");
  return TreeHeader(PageNumber::from_packed(read_u64_le(bytes, 0)), Checksum::from_bytes(bytes.subspan(8, 16)),
                    read_u64_le(bytes, 24));
}

void little_endian_access_beyond_buffer() {
  fatal("little-endian access beyond its buffer");
}

}  // namespace tolv
