// A table's entry in a table directory: StoredTableDefinition, with the checks that compare it with the
// types a table is opened with, and the table kind.
//
// Stored form (little-endian): kind byte (3 normal, 4 multimap) | table length u64 | root presence byte |
// root TreeHeader (32, zero when absent) | key width presence | key width u32 | value width presence |
// value width u32 | key alignment u32 | value alignment u32 | L u32 = encoded key type name length | key
// TypeName (L) | value TypeName (to the end). The fixed part is 64 bytes; a presence byte reads as present
// when non-zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolv/src/error.h"
#include "tolv/src/result.h"
#include "tolv/src/table_types.h"
#include "tolv/src/tree_store/btree.h"
#include "tolv/src/tree_store/page_store/base.h"
#include "tolv/src/type_name.h"
#include "tolv/src/types.h"

namespace tolv {

enum class TableKind : uint8_t { Normal = 0, Multimap = 1 };

// A table's entry in a table directory. Owns its type names.
struct StoredTableDefinition {
  static constexpr size_t FIXED_PART_SIZE = 64;

  TableKind table_kind = TableKind::Normal;
  uint64_t table_length = 0;  // entries; the root's length, 0 without a root
  std::optional<TreeHeader> table_root;
  FixedWidth fixed_key_size;
  FixedWidth fixed_value_size;
  size_t key_alignment = TYPE_ALIGNMENT;
  size_t value_alignment = TYPE_ALIGNMENT;
  TypeName key_type;
  TypeName value_type;

  // A definition for a table of K -> V with the given kind, root and length.
  template <StoredType K, StoredType V>
  static StoredTableDefinition create(TableKind kind, std::optional<TreeHeader> root, uint64_t length) {
    return StoredTableDefinition{kind,
                                 length,
                                 root,
                                 TypeDescription<K>::fixed_width,
                                 TypeDescription<V>::fixed_width,
                                 TYPE_ALIGNMENT,
                                 TYPE_ALIGNMENT,
                                 type_name_of<K>(),
                                 type_name_of<V>()};
  }

  // The stored form. A width, alignment or name length beyond 32 bits stops the program.
  std::vector<uint8_t> to_bytes() const;
  // Decodes a stored form read from the file. A record that is short, of the earlier encoding (kind 1 or
  // 2), of an unknown kind, or whose type names do not fit or are malformed is StorageError::Corrupted;
  // nothing outside `bytes` is read.
  static Result<StoredTableDefinition, StorageError> from_bytes(ByteView bytes);

  // The kind and alignment checks of every lookup, in this order: stored multimap opened as normal
  // (IsMultimap), stored normal opened as multimap (IsNotMultimap), key alignment, value alignment
  // (DefinitionChanged with the stored type, width and alignment).
  Result<void, TableError> check_kind_and_alignment(TableKind requested, std::string_view table_name) const;

  // check_kind_and_alignment, then the type names (TypeMismatch with the stored names), then the key and
  // value widths (DefinitionChanged with the requested type's name and the stored width and alignment).
  template <StoredType K, StoredType V>
  Result<void, TableError> check_match(TableKind requested, std::string_view table_name) const {
    TOLV_TRY(check_kind_and_alignment(requested, table_name));
    if (key_type != type_name_of<K>() || value_type != type_name_of<V>()) {
      return err(TableError(TableError::TypeMismatch{std::string(table_name), key_type, value_type}));
    }
    if (fixed_key_size != TypeDescription<K>::fixed_width) return err(definition_changed(type_name_of<K>(), true));
    if (fixed_value_size != TypeDescription<V>::fixed_width) {
      return err(definition_changed(type_name_of<V>(), false));
    }
    return {};
  }

  // Calls `visitor` with the path of every page of the table's tree, and of the nested trees of a
  // multimap table, depth-first; a table without root calls it never. The first error ends the walk.
  Result<void, StorageError> walk_pages(const std::shared_ptr<PageManager>& mem, const PageVisitor& visitor) const;

  bool operator==(const StoredTableDefinition&) const = default;

 private:
  // DefinitionChanged for `name` with the stored key (or value) width and alignment.
  TableError definition_changed(TypeName name, bool key) const;
};

}  // namespace tolv
