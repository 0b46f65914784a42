/*
 * Turns a table definition into the record kept in a table directory and back, and refuses to open
 * a table under another kind or alignment. to_bytes appends the fields in order while from_bytes
 * reads them at constant offsets, so the two must change together. A value too large for its field
 * stops the program on writing, whereas a record that breaks the layout comes back as an error on
 * reading.
 */
#include "tolv/src/tree_store/table_tree_base.h"

#include <limits>
#include <string>

#include "tolv/src/fatal.h"

namespace tolv {

namespace {

constexpr uint8_t KIND_NORMAL = 3;
constexpr uint8_t KIND_MULTIMAP = 4;

// Stops before a cut-off value could reach the record; `what` names the field in the message.
uint32_t to_u32(size_t value, const char* what) {
  if (value > std::numeric_limits<uint32_t>::max()) fatal(std::string(what) + " does not fit 32 bits");
  return static_cast<uint32_t>(value);
}

// Shifting by 8 * i emits the lowest byte first on any host: 0x01020304 becomes 04 03 02 01.
void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void append_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An absent width still takes its four bytes, as zeros, so the offsets after it stay fixed. The
// presence byte keeps a width of 0, as Unit has, apart from no width.
void append_width(std::vector<uint8_t>& out, const FixedWidth& width, const char* what) {
  out.push_back(width ? 1 : 0);
  append_u32(out, width ? to_u32(*width, what) : 0);
}

StorageError bad_definition(const std::string& detail) {
  return StorageError::corrupted("Table definition " + detail);
}

}  // namespace

std::vector<uint8_t> StoredTableDefinition::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(FIXED_PART_SIZE + key_type.encoded_len() + value_type.encoded_len());
  out.push_back(table_kind == TableKind::Multimap ? KIND_MULTIMAP : KIND_NORMAL);
  append_u64(out, table_length);
  out.push_back(table_root ? 1 : 0);
  // A missing root is padded for the same reason: the key width's presence byte has to land at
  // offset 42, which is 1 + 8 + 1 + 32.
  const std::array<uint8_t, TreeHeader::SERIALIZED_SIZE> root =
      table_root ? table_root->to_bytes() : std::array<uint8_t, TreeHeader::SERIALIZED_SIZE>{};
  out.insert(out.end(), root.begin(), root.end());
  append_width(out, fixed_key_size, "key width");
  append_width(out, fixed_value_size, "value width");
  append_u32(out, to_u32(key_alignment, "key alignment"));
  append_u32(out, to_u32(value_alignment, "value alignment"));
  append_u32(out, to_u32(key_type.encoded_len(), "key type name"));
  const std::vector<uint8_t> key = key_type.to_bytes();
  const std::vector<uint8_t> value = value_type.to_bytes();
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Result<StoredTableDefinition, StorageError> StoredTableDefinition::from_bytes(ByteView bytes) {
  if (bytes.size() < FIXED_PART_SIZE) {
    return err(bad_definition("of " + std::to_string(bytes.size()) + " bytes is shorter than its fixed part"));
  }
  StoredTableDefinition d;
  switch (bytes[0]) {
    case KIND_NORMAL:
      d.table_kind = TableKind::Normal;
      break;
    case KIND_MULTIMAP:
      d.table_kind = TableKind::Multimap;
      break;
    case 1:
    case 2:
      return err(bad_definition("of the earlier encoding is not read (assertion failed: !legacy)"));
    default:
      return err(bad_definition("has the unknown kind byte " + std::to_string(bytes[0])));
  }
  d.table_length = read_u64_le(bytes, 1);
  if (bytes[9] != 0) d.table_root = TreeHeader::from_bytes(bytes.subspan(10, TreeHeader::SERIALIZED_SIZE));
  if (bytes[42] != 0) d.fixed_key_size = read_u32_le(bytes, 43);
  if (bytes[47] != 0) d.fixed_value_size = read_u32_le(bytes, 48);
  d.key_alignment = read_u32_le(bytes, 52);
  d.value_alignment = read_u32_le(bytes, 56);
  // The key name must leave at least one byte for the value name. In a 70-byte record the names
  // share 6 bytes, so lengths 1 to 5 pass and 6 is refused; a record of exactly 64 bytes fails for
  // every length. Without this test the subspan calls below could reach past the record.
  const uint64_t key_len = read_u32_le(bytes, 60);
  // Each type name holds at least its classification byte.
  if (key_len == 0 || key_len >= bytes.size() - FIXED_PART_SIZE) {
    return err(bad_definition("names a key type of " + std::to_string(key_len) + " bytes in a record of " +
                              std::to_string(bytes.size())));
  }
  std::optional<TypeName> key = TypeName::from_bytes(bytes.subspan(FIXED_PART_SIZE, key_len));
  std::optional<TypeName> value = TypeName::from_bytes(bytes.subspan(FIXED_PART_SIZE + key_len));
  if (!key) return err(bad_definition("has a malformed key type name"));
  if (!value) return err(bad_definition("has a malformed value type name"));
  d.key_type = std::move(*key);
  d.value_type = std::move(*value);
  return d;
}

Result<void, TableError> StoredTableDefinition::check_kind_and_alignment(TableKind requested,
                                                                         std::string_view table_name) const {
  if (table_kind == TableKind::Multimap && requested == TableKind::Normal) {
    return err(TableError(TableError::IsMultimap{std::string(table_name)}));
  }
  if (table_kind == TableKind::Normal && requested == TableKind::Multimap) {
    return err(TableError(TableError::IsNotMultimap{std::string(table_name)}));
  }
  // The kinds agree from here on. When both alignments differ, the error describes the key.
  if (key_alignment != TYPE_ALIGNMENT) return err(definition_changed(key_type, true));
  if (value_alignment != TYPE_ALIGNMENT) return err(definition_changed(value_type, false));
  return {};
}

// The caller picks the name, while width and alignment come from this stored record, so
// check_match can report the requested type's name beside the stored width.
TableError StoredTableDefinition::definition_changed(TypeName name, bool key) const {
  const FixedWidth& width = key ? fixed_key_size : fixed_value_size;
  const size_t alignment = key ? key_alignment : value_alignment;
  const std::optional<uint64_t> stored = width ? std::optional<uint64_t>(*width) : std::nullopt;
  return TableError(TableError::DefinitionChanged{std::move(name), stored, alignment});
}

}  // namespace tolv
