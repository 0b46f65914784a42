// Stored table definitions and type names: the record byte for byte, its sizes, damaged records, the
// order in which the checks refuse a mismatching open, and the listing of table names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tables/tables_fixture.h"
#include "tolv/src/tree_store/table_tree_base.h"

namespace tolv {
namespace {

using tables_test::Bytes;

// Pins the byte layout of a stored table definition and the rules for decoding and matching it.
// The small builders below assemble expected bytes by hand, so encoder and expectation share no
// code. Definitions are made from C++ key and value types, encoded, altered at fixed offsets and
// decoded again, or matched against other types to see which mismatch is reported. The last test
// leaves isolated records behind and goes through a database: tables are created, a multimap
// record is inserted directly into the directory, and after the commit both are listed and opened.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes zeros(size_t n) {
  return Bytes(n, 0);
}
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A stored type name is one class byte followed by the name in UTF-8. The stored byte is not the
// number held in memory: stored 3 decodes to class 2, and internal names are stored as 1 yet
// differ from TypeName{1, ...}.
TEST(TypeNames, StoredForm) {
  EXPECT_EQ(TypeName::fixed_bytes(32).name, "[u8;32]");
  EXPECT_EQ(TypeName::fixed_bytes(0).name, "[u8;0]");
  EXPECT_EQ(TypeName::internal("&str").to_bytes(), concat({{1}, text("&str")}));
  EXPECT_EQ(TypeName::from_bytes(concat({{3}, text("x")})), (TypeName{2, "x"}));
  EXPECT_NE(TypeName::internal("x"), (TypeName{1, "x"}));
  // The refused inputs are an empty one, class bytes just outside the accepted range (0 and 4),
  // and names that are not strict UTF-8: a lone lead byte, an encoded surrogate (ED A0 80) and an
  // overlong two-byte zero (C0 80).
  for (const Bytes& bad : {Bytes{}, concat({{0}, text("x")}), concat({{4}, text("x")}), Bytes{1, 0xC3},
                           Bytes{1, 0xED, 0xA0, 0x80}, Bytes{1, 0xC0, 0x80}}) {
    EXPECT_FALSE(TypeName::from_bytes(bad).has_value());
  }
  // Sequences of two, three and four bytes must all pass, so the strictness above does not narrow
  // names to ASCII.
  EXPECT_TRUE(TypeName::from_bytes(concat({{1}, text("r\xC3\xA9sum\xE2\x82\xAC \xF0\x9F\x98\x80")})).has_value());
}

// Offsets in the record, used as bare numbers by the tests below: kind at 0, length at 1, root
// presence at 9 with 32 root bytes from 10, key width presence at 42 and its value at 43, value
// width presence at 47 and its value at 48, key alignment at 52, value alignment at 56, length of
// the key type at 60, type names from 64.
TEST(StoredDefinitions, NewHeadersTableByteForByte) {
  const auto def = StoredTableDefinition::create<std::array<uint8_t, 32>, ByteView>(TableKind::Normal, std::nullopt, 0);
  const Bytes want = concat({{3},
                             zeros(8),
                             {0},
                             zeros(32),
                             {1, 0x20, 0, 0, 0},
                             {0, 0, 0, 0, 0},
                             {1, 0, 0, 0},
                             {1, 0, 0, 0},
                             {8, 0, 0, 0},
                             {1},
                             text("[u8;32]"),
                             {1},
                             text("&[u8]")});
  EXPECT_EQ(def.to_bytes(), want);
  // The fixed part is 64 bytes, the key type 1 + 7 and the value type 1 + 5, which gives 78. The
  // value type has no length field of its own; it takes whatever follows the key type.
  EXPECT_EQ(want.size(), 78u);
}

// Only the two type names make the size vary. With &str as key the sum is 64 + 5 + 6 = 75, against
// 78 for a seven-character array name, so changing the stored name of a type shows up here as a
// changed size.
TEST(StoredDefinitions, RecordSizes) {
  const std::vector<std::pair<size_t, size_t>> sizes = {
      {StoredTableDefinition::create<std::array<uint8_t, 36>, ByteView>(TableKind::Normal, {}, 0).to_bytes().size(),
       78},
      {StoredTableDefinition::create<std::string_view, ByteView>(TableKind::Normal, {}, 0).to_bytes().size(), 75},
      {StoredTableDefinition::create<AllocatorStateKey, ByteView>(TableKind::Normal, {}, 0).to_bytes().size(), 94},
      {StoredTableDefinition::create<Unit, SavepointId>(TableKind::Normal, {}, 0).to_bytes().size(), 85},
      {StoredTableDefinition::create<SavepointId, SerializedSavepoint>(TableKind::Normal, {}, 0).to_bytes().size(),
       108},
      {StoredTableDefinition::create<TransactionIdWithPagination, PageList>(TableKind::Normal, {}, 0).to_bytes().size(),
       113},
  };
  for (const auto& [got, want] : sizes) EXPECT_EQ(got, want);
}

TEST(StoredDefinitions, RoundTripAndPresenceBytes) {
  StoredTableDefinition def =
      StoredTableDefinition::create<TransactionIdWithPagination, PageList>(TableKind::Multimap, std::nullopt, 0);
  // Page number, checksum and length are all non-zero and distinct, so swapped or dropped fields
  // cannot survive the comparison after decoding.
  def.table_root = TreeHeader(PageNumber(3, 17, 2), Checksum(0x1122334455667788ULL, 0x99AABBCCDDEEFF00ULL), 42);
  def.table_length = 42;
  Bytes bytes = def.to_bytes();
  auto back = StoredTableDefinition::from_bytes(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, def);

  // Absent root: the 32 bytes after the presence byte are not read.
  Bytes absent = bytes;
  // Offset 9 is the root's presence byte. The old root bytes stay behind it, which shows that
  // presence alone decides.
  absent[9] = 0;
  auto no_root = StoredTableDefinition::from_bytes(absent);
  ASSERT_TRUE(no_root.ok());
  EXPECT_FALSE(no_root->table_root.has_value());

  // Any non-zero presence byte is present.
  Bytes two = bytes;
  two[9] = 2;
  // Offset 47 is the value width's presence byte. The four bytes after it are zero in this record,
  // so marking the width present yields a width of 0, which is different from having no width.
  two[47] = 2;
  auto present = StoredTableDefinition::from_bytes(two);
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(present->table_root, def.table_root);
  EXPECT_EQ(present->fixed_value_size, FixedWidth(0));
}

// The base record is 75 bytes long: the key type occupies offsets 64 to 68 and the value type 69
// to 74. Each entry breaks one thing in it, and decoding must return a Corrupted error for it
// instead of reading out of range.
TEST(StoredDefinitions, DamagedRecordsAreCorruption) {
  const Bytes good =
      StoredTableDefinition::create<std::string_view, ByteView>(TableKind::Normal, std::nullopt, 0).to_bytes();
  auto with = [&](size_t at, uint8_t b) {
    Bytes v = good;
    v[at] = b;
    return v;
  };
  Bytes huge_l = good;
  // Added to the 64 fixed bytes, this length points far past the end of the record, so the bound
  // check must also hold for the largest 32-bit value.
  write_u32_le(huge_l, 60, 0xFFFFFFFF);
  Bytes whole_l = good;
  // 75 - 64 = 11, so the key type claims every remaining byte and the value type is left empty,
  // which is refused just like an empty type name.
  write_u32_le(whole_l, 60, static_cast<uint32_t>(good.size() - 64));  // leaves no byte for the value type
  // In order: a record one byte short of the fixed part, four refused kind bytes, three wrong key
  // type lengths, bad class bytes for the key (64) and the value (69), and a byte inside the key's
  // name that is not valid UTF-8.
  const std::vector<Bytes> damaged = {
      Bytes(good.begin(), good.begin() + 63),
      with(0, 1),
      with(0, 2),
      with(0, 0),
      with(0, 5),
      with(60, 0),
      huge_l,
      whole_l,
      with(64, 0),
      with(64, 4),
      with(69, 9),
      with(66, 0xFF),
  };
  for (const Bytes& bytes : damaged) {
    auto decoded = StoredTableDefinition::from_bytes(bytes);
    ASSERT_FALSE(decoded.ok());
    EXPECT_TRUE(decoded.error().is<StorageError::Corrupted>()) << decoded.error().to_string();
  }
  EXPECT_NE(StoredTableDefinition::from_bytes(with(0, 1)).error().to_string().find("assertion failed: !legacy"),
            std::string::npos);
}

using Arr32 = std::array<uint8_t, 32>;
using Arr36 = std::array<uint8_t, 36>;

// The cases fix the order of the checks: table kind first, then alignments, then type names, then
// widths. Most records are wrong in a chosen way so that the reported error tells which check ran
// first. Errors carry the stored definition's types, widths and alignments, not those the caller
// asked for.
TEST(StoredDefinitions, CheckPrecedence) {
  const auto headers = StoredTableDefinition::create<Arr32, ByteView>(TableKind::Normal, std::nullopt, 0);
  const TypeName arr32 = TypeName::fixed_bytes(32);
  const TypeName bytes = TypeName::internal("&[u8]");
  struct Case {
    const char* what;
    StoredTableDefinition stored;
    Result<void, TableError> got;
    TableError want;
  };
  StoredTableDefinition no_width = headers;
  no_width.fixed_key_size.reset();
  StoredTableDefinition value_aligned =
      StoredTableDefinition::create<std::string_view, std::string_view>(TableKind::Normal, std::nullopt, 0);
  value_aligned.value_alignment = 2;
  StoredTableDefinition key_aligned = headers;
  key_aligned.key_alignment = 3;
  // Width and alignment are both wrong here. The error reports the stored pair, 31 and 3,
  // together.
  key_aligned.fixed_key_size = 31;
  StoredTableDefinition multimap = StoredTableDefinition::create<Unit, Unit>(TableKind::Multimap, std::nullopt, 0);
  StoredTableDefinition value_width = headers;
  value_width.fixed_value_size = 4;
  std::vector<Case> cases;
  // Arr36 differs from the stored key in name and in width; the result is TypeMismatch, so names
  // are compared before widths.
  cases.push_back({"other key type", headers, headers.check_match<Arr36, ByteView>(TableKind::Normal, "headers"),
                   TableError::TypeMismatch{"headers", arr32, bytes}});
  cases.push_back({"stored key width absent", no_width, no_width.check_match<Arr32, ByteView>(TableKind::Normal, "h"),
                   TableError::DefinitionChanged{arr32, std::nullopt, 1}});
  // Both type names differ as well, yet the altered value alignment is what gets reported, along
  // with the stored value type.
  cases.push_back({"value alignment outranks names", value_aligned,
                   value_aligned.check_match<Arr32, ByteView>(TableKind::Normal, "h"),
                   TableError::DefinitionChanged{TypeName::internal("&str"), std::nullopt, 2}});
  cases.push_back({"key alignment with stored width", key_aligned,
                   key_aligned.check_match<Arr32, ByteView>(TableKind::Normal, "h"),
                   TableError::DefinitionChanged{arr32, 31, 3}});
  cases.push_back({"multimap outranks names", multimap, multimap.check_match<Arr32, ByteView>(TableKind::Normal, "m"),
                   TableError::IsMultimap{"m"}});
  cases.push_back({"normal opened as multimap", headers, headers.check_match<Arr32, ByteView>(TableKind::Multimap, "h"),
                   TableError::IsNotMultimap{"h"}});
  cases.push_back({"value width", value_width, value_width.check_match<Arr32, ByteView>(TableKind::Normal, "h"),
                   TableError::DefinitionChanged{bytes, 4, 1}});
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.what;
    EXPECT_EQ(c.got.error(), c.want) << c.what << ": " << c.got.error().to_string();
  }
  // The extra parentheses are needed: the preprocessor would otherwise split the macro argument at
  // the comma between the template arguments.
  EXPECT_TRUE((headers.check_match<Arr32, ByteView>(TableKind::Normal, "h").ok()));
}

TEST(StoredDefinitions, NamesListedInDirectoryOrder) {
  using namespace tables_test;
  auto disk = std::make_shared<tolv::testing::MemDisk>();
  auto db = open_mem(disk);
  {
    auto txn = db->begin_write();
    // Created in reverse of the expected listing, so creation order cannot pass for key order. "a"
    // sorts before "ab" because a prefix comes first.
    for (const char* name : {"b", "ab", "a"}) {
      auto table = txn->open_table(TableDefinition<Key32, ByteView>(name));
      ASSERT_TRUE(table.ok());
    }
    // A multimap definition beside them, written as another engine would.
    auto& directory = txn->state().tables.directory;
    {
      auto inserted = directory.tree().insert(
          types::as_bytes("mm"),
          StoredTableDefinition::create<Arr32, ByteView>(TableKind::Multimap, std::nullopt, 0).to_bytes());
      ASSERT_TRUE(inserted.ok());
    }
    ASSERT_TRUE(std::move(*txn).commit().ok());
  }
  auto guard = std::make_shared<TransactionGuard>(TransactionGuard::unregistered());
  // Opened from the committed data root, so this must come after the commit above; the listing
  // then reflects stored records and not the transaction's state.
  auto tree = TableTree::create(db->page_manager()->get_data_root(), PageHint::None, guard, db->page_manager());
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(*tree->table_names(TableKind::Normal), (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(*tree->table_names(TableKind::Multimap), (std::vector<std::string>{"mm"}));
  auto system = TableTree::create(db->page_manager()->get_system_root(), PageHint::None, guard, db->page_manager());
  EXPECT_TRUE(system->table_names(TableKind::Multimap)->empty());

  // The multimap table is refused as a normal one, whatever its types.
  auto read = db->begin_read();
  // The key type asked for differs from the stored one too, so the message also confirms through
  // the public call that the kind is checked before the types.
  auto opened = read->open_table(TableDefinition<std::string_view, ByteView>("mm"));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().to_string(), "mm is a multimap table");
}

}  // namespace
}  // namespace tolv
