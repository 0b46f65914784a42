#include "tolv/src/tree_store/page_store/base.h"

#include <algorithm>

#include "tolv/src/fatal.h"

namespace tolv {

namespace {

constexpr uint64_t LOW_20_BITS = 0xFFFFF;

uint64_t checked_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) fatal("page address overflows 64 bits");
  return r;
}

uint64_t checked_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) fatal("page address overflows 64 bits");
  return r;
}

}  // namespace

uint64_t PageNumber::to_packed() const {
  return (uint64_t{page_index} & LOW_20_BITS) | ((uint64_t{region} & LOW_20_BITS) << 20) | (uint64_t{page_order} << 59);
}

PageNumber PageNumber::from_packed(uint64_t packed) {
  const uint8_t order = static_cast<uint8_t>(packed >> 59);
  const uint32_t region = static_cast<uint32_t>((packed >> 20) & LOW_20_BITS);
  // A page of order k keeps 20 - k index bits; above order 20 none are left.
  const uint64_t index_mask = order >= 20 ? 0 : (LOW_20_BITS >> order);
  return PageNumber(region, static_cast<uint32_t>(packed & index_mask), order);
}

AddressRange PageNumber::address_range(uint64_t data_section_offset, uint64_t region_size, uint64_t region_pages_start,
                                       uint32_t page_size) const {
  if (page_order > MAX_MAX_PAGE_ORDER) fatal("page order above 20 in address computation");
  const uint64_t page_bytes = uint64_t{page_size} << page_order;
  const uint64_t region_start = checked_add(data_section_offset, checked_mul(region, region_size));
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

size_t PageNumberHash::operator()(const PageNumber& p) const noexcept {
  // The packed form loses nothing for valid pages; mix it so that neighbouring pages spread over buckets.
  uint64_t x = p.to_packed() ^ (uint64_t{p.page_index} << 40);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<size_t>(x);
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
  if (bytes.size() < SERIALIZED_SIZE) fatal("TreeHeader::from_bytes needs 32 bytes");
  return TreeHeader(PageNumber::from_packed(read_u64_le(bytes, 0)), Checksum::from_bytes(bytes.subspan(8, 16)),
                    read_u64_le(bytes, 24));
}

namespace {
void check_span(size_t size, size_t offset, size_t width) {
  if (offset > size || size - offset < width) fatal("little-endian access beyond its buffer");
}
}  // namespace

uint16_t read_u16_le(std::span<const uint8_t> b, size_t o) {
  check_span(b.size(), o, 2);
  return static_cast<uint16_t>(b[o] | (b[o + 1] << 8));
}

uint32_t read_u32_le(std::span<const uint8_t> b, size_t o) {
  check_span(b.size(), o, 4);
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[o + static_cast<size_t>(i)];
  return v;
}

uint64_t read_u64_le(std::span<const uint8_t> b, size_t o) {
  check_span(b.size(), o, 8);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[o + static_cast<size_t>(i)];
  return v;
}

void write_u16_le(std::span<uint8_t> b, size_t o, uint16_t v) {
  check_span(b.size(), o, 2);
  b[o] = static_cast<uint8_t>(v);
  b[o + 1] = static_cast<uint8_t>(v >> 8);
}

void write_u32_le(std::span<uint8_t> b, size_t o, uint32_t v) {
  check_span(b.size(), o, 4);
  for (size_t i = 0; i < 4; ++i) b[o + i] = static_cast<uint8_t>(v >> (8 * i));
}

void write_u64_le(std::span<uint8_t> b, size_t o, uint64_t v) {
  check_span(b.size(), o, 8);
  for (size_t i = 0; i < 8; ++i) b[o + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace tolv
