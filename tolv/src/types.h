// Key and value types of the engine's B-trees: for each, its fixed encoded width (or none), its stored
// type name and, for key types, the total order of two encoded keys.
//
// The page code never interprets keys or values beyond this: it sees a tree only through the two widths
// (`FixedWidth`) and, where it searches, the key type's `compare`. A type T is described by the
// specialisation TypeDescription<T>; every type that occurs in the engine has one here.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tolv/src/fatal.h"

namespace tolv {

// Encoded bytes of a key or value, borrowed from a page or from the caller.
using ByteView = std::span<const uint8_t>;
// The encoded width of every value of a type, or none for a variable-width type.
using FixedWidth = std::optional<size_t>;

namespace types {

// Order of text keys: byte-wise over the common prefix (unsigned bytes), then the shorter first.
// Total over any bytes; valid UTF-8 orders by code point.
std::strong_ordering compare_str(ByteView a, ByteView b);
std::strong_ordering compare_str(std::string_view a, std::string_view b);

// Order of byte-array keys: the same rule without reading the bytes as text.
std::strong_ordering compare_bytes(ByteView a, ByteView b);

// The text's UTF-8 bytes as a byte view; valid while `text` is.
inline ByteView as_bytes(std::string_view text) {
  return ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace types

// The unit type "()": no bytes, every two keys Equal, so a tree keyed by it holds at most one entry.
struct Unit {
  bool operator==(const Unit&) const = default;
};

// Id of a persistent savepoint: u64, ordered as an unsigned number.
struct SavepointId {
  uint64_t value = 0;

  static constexpr size_t SERIALIZED_SIZE = 8;
  std::array<uint8_t, SERIALIZED_SIZE> to_bytes() const;
  // Requires: bytes.size() == 8.
  static SavepointId from_bytes(ByteView bytes);
  auto operator<=>(const SavepointId&) const = default;
};

// Key of the freed-page tables: a transaction id, then a pagination number. All entries of one
// transaction are adjacent, ordered by pagination number.
struct TransactionIdWithPagination {
  uint64_t transaction_id = 0;
  uint64_t pagination_id = 0;

  static constexpr size_t SERIALIZED_SIZE = 16;
  std::array<uint8_t, SERIALIZED_SIZE> to_bytes() const;
  // Requires: bytes.size() == 16.
  static TransactionIdWithPagination from_bytes(ByteView bytes);
  auto operator<=>(const TransactionIdWithPagination&) const = default;
};

// Key of the "allocator_state" table. Stored form, 5 bytes: a tag, then a u32 (the region number for a
// region key, else zero). Tags 0, 1 and 2 are one legacy kind that this engine never writes.
struct AllocatorStateKey {
  enum class Kind : uint8_t { Legacy = 0, Region = 3, RegionTracker = 4, TransactionId = 5 };
  Kind kind = Kind::Legacy;
  uint32_t region = 0;  // meaningful for Kind::Region only

  static constexpr size_t SERIALIZED_SIZE = 5;
  static AllocatorStateKey region_key(uint32_t region) { return {Kind::Region, region}; }
  static AllocatorStateKey region_tracker() { return {Kind::RegionTracker, 0}; }
  static AllocatorStateKey transaction_id() { return {Kind::TransactionId, 0}; }

  // The legacy kind is written as five zero bytes.
  std::array<uint8_t, SERIALIZED_SIZE> to_bytes() const;
  // None for bytes no engine writes: empty, a tag above 5, or a region key that is not 5 bytes long.
  static std::optional<AllocatorStateKey> from_bytes(ByteView bytes);
  // The key order: legacy, then regions by number, then the region tracker, then the transaction id.
  // Keys that from_bytes refuses (only a damaged file holds them) order after all others, byte-wise
  // among themselves, so the order stays total and no search stops the program.
  static std::strong_ordering compare(ByteView a, ByteView b);

  bool operator==(const AllocatorStateKey&) const = default;
};

// Value types whose encodings belong to the tables layer; the pages carry their bytes unchanged.
struct PageList;
struct SerializedSavepoint;
struct StoredTableDefinition;

// Description of one key or value type. Members of every specialisation:
//   static constexpr FixedWidth fixed_width;
//   static std::string type_name();                         (all but StoredTableDefinition)
//   static std::strong_ordering compare(ByteView a, ByteView b);   (key types only; a is the searched key)
//   static <view> decode(ByteView bytes);  (the types this layer decodes; the tables layer decodes the rest)
template <class T>
struct TypeDescription;

// Text: "&str", the UTF-8 bytes.
template <>
struct TypeDescription<std::string_view> {
  static constexpr FixedWidth fixed_width = std::nullopt;
  static std::string type_name() { return "&str"; }
  static std::strong_ordering compare(ByteView a, ByteView b) { return types::compare_str(a, b); }
  // The bytes as text; not checked for UTF-8 (the order does not depend on it).
  static std::string_view decode(ByteView bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
};

// Byte string: "&[u8]", the bytes themselves (a value type only).
template <>
struct TypeDescription<ByteView> {
  static constexpr FixedWidth fixed_width = std::nullopt;
  static std::string type_name() { return "&[u8]"; }
  static ByteView decode(ByteView bytes) { return bytes; }
};

// Byte array of width N: "[u8;N]".
template <size_t N>
struct TypeDescription<std::array<uint8_t, N>> {
  static constexpr FixedWidth fixed_width = N;
  static std::string type_name() { return "[u8;" + std::to_string(N) + "]"; }
  static std::strong_ordering compare(ByteView a, ByteView b) { return types::compare_bytes(a, b); }
  // Requires: bytes.size() == N.
  static std::array<uint8_t, N> decode(ByteView bytes);
};

template <>
struct TypeDescription<Unit> {
  static constexpr FixedWidth fixed_width = 0;
  static std::string type_name() { return "()"; }
  static std::strong_ordering compare(ByteView, ByteView) { return std::strong_ordering::equal; }
  static Unit decode(ByteView) { return Unit{}; }
};

template <>
struct TypeDescription<SavepointId> {
  static constexpr FixedWidth fixed_width = SavepointId::SERIALIZED_SIZE;
  static std::string type_name() { return "tolv::SavepointId"; }
  // Numeric when both keys are 8 bytes (always, for keys read from a page of this width).
  static std::strong_ordering compare(ByteView a, ByteView b);
  static SavepointId decode(ByteView bytes) { return SavepointId::from_bytes(bytes); }
};

template <>
struct TypeDescription<TransactionIdWithPagination> {
  static constexpr FixedWidth fixed_width = TransactionIdWithPagination::SERIALIZED_SIZE;
  static std::string type_name() { return "tolv::TransactionIdWithPagination"; }
  // Transaction id, then pagination id, both unsigned, when both keys are 16 bytes.
  static std::strong_ordering compare(ByteView a, ByteView b);
  static TransactionIdWithPagination decode(ByteView bytes) { return TransactionIdWithPagination::from_bytes(bytes); }
};

template <>
struct TypeDescription<AllocatorStateKey> {
  static constexpr FixedWidth fixed_width = AllocatorStateKey::SERIALIZED_SIZE;
  static std::string type_name() { return "tolv::AllocatorStateKey"; }
  static std::strong_ordering compare(ByteView a, ByteView b) { return AllocatorStateKey::compare(a, b); }
  // None for a key no engine writes.
  static std::optional<AllocatorStateKey> decode(ByteView bytes) { return AllocatorStateKey::from_bytes(bytes); }
};

template <>
struct TypeDescription<PageList> {
  static constexpr FixedWidth fixed_width = std::nullopt;
  static std::string type_name() { return "tolv::PageList"; }
};

template <>
struct TypeDescription<SerializedSavepoint> {
  static constexpr FixedWidth fixed_width = std::nullopt;
  static std::string type_name() { return "tolv::SerializedSavepoint"; }
};

// The value of the table directories; it has no stored type name of its own.
template <>
struct TypeDescription<StoredTableDefinition> {
  static constexpr FixedWidth fixed_width = std::nullopt;
};

template <class T>
concept StoredType = requires {
  { TypeDescription<T>::fixed_width } -> std::convertible_to<FixedWidth>;
};

template <class T>
concept DecodableType = StoredType<T> && requires(ByteView bytes) {
  TypeDescription<T>::decode(bytes);
};

template <class T>
concept KeyType = StoredType<T> && requires(ByteView a, ByteView b) {
  { TypeDescription<T>::compare(a, b) } -> std::same_as<std::strong_ordering>;
};

template <size_t N>
std::array<uint8_t, N> TypeDescription<std::array<uint8_t, N>>::decode(ByteView bytes) {
  if (bytes.size() != N) fatal("byte array of the wrong width");
  std::array<uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace tolv
