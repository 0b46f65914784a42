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
  uint64_t to_packed() const;
  // Accepts any u64: bits 40-58 are ignored and the index keeps 20 - order bits (none above order 20).
  static PageNumber from_packed(uint64_t packed);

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
  size_t operator()(const PageNumber& p) const noexcept;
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

// Little-endian helpers for the stored forms. Requires: the span holds the bytes read or written.
uint16_t read_u16_le(std::span<const uint8_t> bytes, size_t offset);
uint32_t read_u32_le(std::span<const uint8_t> bytes, size_t offset);
uint64_t read_u64_le(std::span<const uint8_t> bytes, size_t offset);
void write_u16_le(std::span<uint8_t> bytes, size_t offset, uint16_t value);
void write_u32_le(std::span<uint8_t> bytes, size_t offset, uint32_t value);
void write_u64_le(std::span<uint8_t> bytes, size_t offset, uint64_t value);

}  // namespace tolv

template <>
struct std::hash<tolv::PageNumber> {
  size_t operator()(const tolv::PageNumber& p) const noexcept { return tolv::PageNumberHash{}(p); }
};
