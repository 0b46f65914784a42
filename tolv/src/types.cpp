/*
 * Encodes the engine's fixed-width keys and defines how encoded keys sort. The compare functions
 * work on stored bytes and give an order for input of any length, whereas the from_bytes of
 * SavepointId and TransactionIdWithPagination stop the program on a wrong length. Trees already
 * stored are sorted by these orders, so changing one would make searches in them miss entries.
 */
#include "tolv/src/types.h"

#include <algorithm>
#include <cstring>

#include "tolv/src/fatal.h"
#include "tolv/src/tree_store/page_store/base.h"

namespace tolv {

namespace types {

std::strong_ordering compare_bytes(ByteView a, ByteView b) {
  const size_t common = std::min(a.size(), b.size());
  // An empty view may hold a null pointer, which memcmp must not be given even for length 0.
  if (common > 0) {
    const int c = std::memcmp(a.data(), b.data(), common);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // Reached when the common prefix is equal: "ab" against "abc" compares 2 with 3, so "ab" comes
  // first.
  return a.size() <=> b.size();
}

std::strong_ordering compare_str(ByteView a, ByteView b) {
  // UTF-8 preserves code-point order byte-wise, so no decoding is needed.
  return compare_bytes(a, b);
}

std::strong_ordering compare_str(std::string_view a, std::string_view b) {
  return compare_str(as_bytes(a), as_bytes(b));
}

}  // namespace types

std::array<uint8_t, SavepointId::SERIALIZED_SIZE> SavepointId::to_bytes() const {
  std::array<uint8_t, SERIALIZED_SIZE> out{};
  write_u64_le(out, 0, value);
  return out;
}

SavepointId SavepointId::from_bytes(ByteView bytes) {
  if (bytes.size() != SERIALIZED_SIZE) fatal("savepoint id is not 8 bytes");
  return SavepointId{read_u64_le(bytes, 0)};
}

// Decoding is needed because little-endian bytes do not sort numerically: 256 starts with 00 01
// and would come before 1, which starts with 01 00.
std::strong_ordering TypeDescription<SavepointId>::compare(ByteView a, ByteView b) {
  if (a.size() != SavepointId::SERIALIZED_SIZE || b.size() != SavepointId::SERIALIZED_SIZE) {
    return types::compare_bytes(a, b);
  }
  return read_u64_le(a, 0) <=> read_u64_le(b, 0);
}

std::array<uint8_t, TransactionIdWithPagination::SERIALIZED_SIZE> TransactionIdWithPagination::to_bytes() const {
  std::array<uint8_t, SERIALIZED_SIZE> out{};
  write_u64_le(out, 0, transaction_id);
  write_u64_le(out, 8, pagination_id);
  return out;
}

TransactionIdWithPagination TransactionIdWithPagination::from_bytes(ByteView bytes) {
  if (bytes.size() != SERIALIZED_SIZE) fatal("transaction id with pagination is not 16 bytes");
  return TransactionIdWithPagination{read_u64_le(bytes, 0), read_u64_le(bytes, 8)};
}

std::strong_ordering TypeDescription<TransactionIdWithPagination>::compare(ByteView a, ByteView b) {
  constexpr size_t size = TransactionIdWithPagination::SERIALIZED_SIZE;
  // Testing the widths first keeps from_bytes from stopping the program in the middle of a search.
  if (a.size() != size || b.size() != size) return types::compare_bytes(a, b);
  // The defaulted comparison takes the members in declaration order, so (5, 9) sorts before (6,
  // 0).
  return TransactionIdWithPagination::from_bytes(a) <=> TransactionIdWithPagination::from_bytes(b);
}

std::array<uint8_t, AllocatorStateKey::SERIALIZED_SIZE> AllocatorStateKey::to_bytes() const {
  std::array<uint8_t, SERIALIZED_SIZE> out{};
  out[0] = static_cast<uint8_t>(kind);
  // Region 7 becomes 03 07 00 00 00; the other kinds leave the number zero even if `region` is
  // set.
  if (kind == Kind::Region) write_u32_le(out, 1, region);
  return out;
}

std::optional<AllocatorStateKey> AllocatorStateKey::from_bytes(ByteView bytes) {
  if (bytes.empty()) return std::nullopt;
  switch (bytes[0]) {
    case 0:
    case 1:
    case 2:
      // The tag is dropped here, so keys with tags 0, 1 and 2 compare equal whatever bytes follow.
      return AllocatorStateKey{Kind::Legacy, 0};
    case 3:
      if (bytes.size() != SERIALIZED_SIZE) return std::nullopt;
      return AllocatorStateKey{Kind::Region, read_u32_le(bytes, 1)};
    case 4:
      return AllocatorStateKey{Kind::RegionTracker, 0};
    case 5:
      return AllocatorStateKey{Kind::TransactionId, 0};
    default:
      return std::nullopt;
  }
}

namespace {

// Position of a kind in the key order; keys no engine writes come last.
int allocator_key_class(const std::optional<AllocatorStateKey>& key) {
  if (!key) return 4;
  switch (key->kind) {
    case AllocatorStateKey::Kind::Legacy:
      return 0;
    case AllocatorStateKey::Kind::Region:
      return 1;
    case AllocatorStateKey::Kind::RegionTracker:
      return 2;
    case AllocatorStateKey::Kind::TransactionId:
      return 3;
  }
  return 4;
}

}  // namespace

std::strong_ordering AllocatorStateKey::compare(ByteView a, ByteView b) {
  const std::optional<AllocatorStateKey> ka = from_bytes(a);
  const std::optional<AllocatorStateKey> kb = from_bytes(b);
  const int ca = allocator_key_class(ka);
  const int cb = allocator_key_class(kb);
  if (ca != cb) return ca <=> cb;
  // Class 1 arises only from a decoded region key, so both optionals hold a value here.
  if (ca == 1) return ka->region <=> kb->region;
  if (ca == 4) return types::compare_bytes(a, b);
  // Classes 0, 2 and 3 carry nothing beyond their kind, so a tree can hold at most one key of
  // each.
  return std::strong_ordering::equal;
}

}  // namespace tolv
