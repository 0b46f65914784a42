// Inside the chain: engine results turned into chain results, and row reads and writes of open tables.
#pragma once

#include <optional>
#include <utility>

#include "src/chain.h"

namespace fenk::chain {

// A storage engine result as a chain result; the engine's error becomes Storage with its text.
template <class T>
Result<T, ChainError> from_storage(Result<T, tolv::StorageError>&& r) {
  if (!r.ok()) return err(ChainError::from_storage_error(r.error()));
  return std::move(r).value();
}

inline Result<void, ChainError> from_storage(Result<void, tolv::StorageError>&& r) {
  if (!r.ok()) return err(ChainError::from_storage_error(r.error()));
  return {};
}

// A copy of the row's bytes, or none.
template <class Table, class Key>
Result<std::optional<Bytes>, ChainError> read_row(Table& table, const Key& key) {
  auto found = from_storage(table.get(key));
  if (!found.ok()) return err(std::move(found).error());
  if (!*found) return std::optional<Bytes>();
  return std::optional<Bytes>(std::move(**found).value_to_vec());
}

// Inserts or replaces a row.
template <class Table, class Key>
Result<void, ChainError> write_row(Table& table, const Key& key, tolv::ByteView value) {
  auto r = table.insert(key, value);
  if (!r.ok()) return err(ChainError::from_storage_error(r.error()));
  return {};
}

}  // namespace fenk::chain
