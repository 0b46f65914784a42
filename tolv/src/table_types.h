// The types through which the tables layer names what it stores: the stored name of a key or value type
// (type_name_of), the caller's table definition, the page lists of the freed-page tables, and the encoded
// bytes of the keys and values that tables take.
//
// PageList, stored form: page count n u16, then n packed PageNumbers u64; zero bytes may follow.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolv/src/error.h"
#include "tolv/src/result.h"
#include "tolv/src/tree_store/page_store/base.h"
#include "tolv/src/type_name.h"
#include "tolv/src/types.h"

namespace tolv {

// The stored name of type T (classification 0).
template <StoredType T>
TypeName type_name_of() {
  return TypeName::internal(TypeDescription<T>::type_name());
}

// Every key and value type of this engine declares alignment 1, the only value an open accepts.
inline constexpr size_t TYPE_ALIGNMENT = 1;

// How a caller names a table: its name, a key type K and a value type V.
template <KeyType K, StoredType V>
class TableDefinition {
 public:
  using Key = K;
  using Value = V;

  // Requires: `name` outlives the definition (a literal, as every table of the system is named).
  constexpr explicit TableDefinition(std::string_view name) : name_(name) {}
  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

// The value of the freed-page tables: a list of pages.
struct PageList {
  // Pages per entry written at every commit, and per entry written for the system pages.
  static constexpr size_t COMMIT_CAPACITY = 400;
  static constexpr size_t SYSTEM_CAPACITY = 200;

  // Bytes of a value with room for `capacity` pages.
  static constexpr size_t encoded_len(size_t capacity) { return 2 + 8 * capacity; }
  // The listed pages, in order. A value shorter than 2 bytes or than its count needs is
  // StorageError::Corrupted.
  static Result<std::vector<PageNumber>, StorageError> decode(ByteView value);
  // Writes `pages` into a value of at least encoded_len(pages.size()) bytes, count first; the remaining
  // bytes are left as they are. Requires: at most 65535 pages and the room (the program stops otherwise).
  static void write(std::span<uint8_t> value, std::span<const PageNumber> pages);
};

// The encoded bytes of a key or value; valid while the argument is.
template <size_t N>
ByteView encoded_bytes(const std::array<uint8_t, N>& value) {
  return ByteView(value);
}
inline ByteView encoded_bytes(std::string_view value) {
  return types::as_bytes(value);
}
inline ByteView encoded_bytes(ByteView value) {
  return value;
}

}  // namespace tolv
