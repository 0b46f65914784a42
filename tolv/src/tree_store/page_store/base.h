// The small value types every layer of the engine passes around: a page's address (PageNumber), the
// XXH3-128 checksum (Checksum) and the root record of a B-tree (TreeHeader). No state, no I/O.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace tolv {

// Highest page order: a page of order k spans page_size << k bytes, and no page spans more than 2^20
// base pages.
inline constexpr uint8_t MAX_MAX_PAGE_ORDER = 20;
// Number of page orders the engine keeps allocator state for (0 to 20).
inline constexpr uint8_t NUM_PAGE_ORDERS = MAX_MAX_PAGE_ORDER + 1;

// Half-open byte range [start, end) of a page in the file.
struct AddressRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t len() const { return end - start; }
  bool operator==(const AddressRange&) const = default;
};

// Address of one page: region, index among the region's pages of its own order, and order.
// Packed form (u64): bits 0-19 index, 20-39 region, 40-58 zero, 59-63 order.
struct PageNumber {
  uint32_t region = 0;      // below 2^20
  uint32_t page_index = 0;  // below 2^(20 - page_order)
  uint8_t page_order = 0;   // 0 to 20 in pages the engine makes; a damaged file may carry up to 31

  constexpr PageNumber() = default;
  constexpr PageNumber(uint32_t region_, uint32_t page_index_, uint8_t page_order_)
      : region(region_), page_index(page_index_), page_order(page_order_) {}

  // Keeps the low 20 bits of region and index.
  uint64_t to_packed() const {
    return (uint64_t{page_index} & 0xFFFFF) | ((uint64_t{region} & 0xFFFFF) << 20) | (uint64_t{page_order} << 59);
  }
  // Accepts any u64: bits 40-58 are ignored and the index keeps 20 - order bits (none above order 20).
  static PageNumber from_packed(uint64_t packed) {
    const uint8_t order = static_cast<uint8_t>(packed >> 59);
    const uint32_t region = static_cast<uint32_t>((packed >> 20) & 0xFFFFF);
    // A page of order k keeps 20 - k index bits; above order 20 none are left.
    const uint64_t index_mask = order >= 20 ? 0 : (uint64_t{0xFFFFF} >> order);
    return PageNumber(region, static_cast<uint32_t>(packed & index_mask), order);
  }

  // The page's bytes in the file. Requires: page_order <= 20; an overflowing address stops the program
  // (the engine never creates geometry that overflows).
  AddressRange address_range(uint64_t data_section_offset, uint64_t region_size, uint64_t region_pages_start,
                             uint32_t page_size) const;

  // "r{region}.{index}/{order}", for example "r0.17/0"; used in corruption texts.
  std::string to_string() const;

  bool operator==(const PageNumber&) const = default;
  auto operator<=>(const PageNumber&) const = default;
};

struct PageNumberHash {
  size_t operator()(const PageNumber& p) const noexcept {
    // The packed form loses nothing for valid pages; mix it so that neighbouring pages spread over buckets.
    uint64_t x = p.to_packed() ^ (uint64_t{p.page_index} << 40);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<size_t>(x);
  }
};

// XXH3-128 of a byte range with seed 0. Stored as 16 bytes: the low 64 bits little-endian, then the high.
struct Checksum {
  uint64_t low = 0;
  uint64_t high = 0;

  constexpr Checksum() = default;
  constexpr Checksum(uint64_t low_) : low(low_) {}
  constexpr Checksum(uint64_t low_, uint64_t high_) : low(low_), high(high_) {}

  std::array<uint8_t, 16> to_bytes() const;
  // Requires: bytes.size() >= 16; reads the first 16.
  static Checksum from_bytes(std::span<const uint8_t> bytes);

  bool operator==(const Checksum&) const = default;
};

// The root record of one B-tree. Stored form, 32 bytes little-endian: packed root (8), checksum (16),
// length (8).
struct TreeHeader {
  PageNumber root;
  Checksum checksum;
  uint64_t length = 0;  // number of entries in the tree

  static constexpr size_t SERIALIZED_SIZE = 32;

  constexpr TreeHeader() = default;
  constexpr TreeHeader(PageNumber root_, Checksum checksum_, uint64_t length_)
      : root(root_), checksum(checksum_), length(length_) {}

  std::array<uint8_t, SERIALIZED_SIZE> to_bytes() const;
  // Requires: bytes.size() >= 32; reads the first 32. The root is unpacked as PageNumber::from_packed.
  static TreeHeader from_bytes(std::span<const uint8_t> bytes);

  bool operator==(const TreeHeader&) const = default;
};

// Stops the program: a little-endian access reached past its buffer (a broken invariant of the caller).
[[noreturn]] void little_endian_access_beyond_buffer();

// Little-endian helpers for the stored forms. Requires: the span holds the bytes read or written. Inline:
// every key comparison and offset lookup in a page goes through them.
inline void check_little_endian_span(size_t size, size_t offset, size_t width) {
  if (offset > size || size - offset < width) [[unlikely]]
    little_endian_access_beyond_buffer();
}
inline uint16_t read_u16_le(std::span<const uint8_t> b, size_t o) {
  check_little_endian_span(b.size(), o, 2);
  return static_cast<uint16_t>(b[o] | (b[o + 1] << 8));
}
inline uint32_t read_u32_le(std::span<const uint8_t> b, size_t o) {
  check_little_endian_span(b.size(), o, 4);
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[o + static_cast<size_t>(i)];
  return v;
}
inline uint64_t read_u64_le(std::span<const uint8_t> b, size_t o) {
  check_little_endian_span(b.size(), o, 8);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[o + static_cast<size_t>(i)];
  return v;
}
inline void write_u16_le(std::span<uint8_t> b, size_t o, uint16_t v) {
  check_little_endian_span(b.size(), o, 2);
  b[o] = static_cast<uint8_t>(v);
  b[o + 1] = static_cast<uint8_t>(v >> 8);
}
inline void write_u32_le(std::span<uint8_t> b, size_t o, uint32_t v) {
  check_little_endian_span(b.size(), o, 4);
  for (size_t i = 0; i < 4; ++i) b[o + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void write_u64_le(std::span<uint8_t> b, size_t o, uint64_t v) {
  check_little_endian_span(b.size(), o, 8);
  for (size_t i = 0; i < 8; ++i) b[o + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace tolv

template <>
struct std::hash<tolv::PageNumber> {
  size_t operator()(const tolv::PageNumber& p) const noexcept { return tolv::PageNumberHash{}(p); }
};
