// Table names are UTF-8 text: a name that is not is refused before anything is written, so the
// directory never holds a name that its own walks (the repair after a crash among them) refuse.
#include <gtest/gtest.h>

#include <string>

#include "tests/tables/tables_fixture.h"

namespace tables_test {
namespace {

struct NameCase {
  const char* what;
  std::string name;
  bool accepted;
};

TEST(TableNames, OnlyUtf8NamesAreAccepted) {
  const NameCase cases[] = {
      {"empty", "", true},
      {"ASCII", "coins", true},
      {"multi-byte letters", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 \xf0\x9f\x98\x80", true},
      {"lone continuation byte", "a\x80z", false},
      {"over-long encoding of '/'", "\xc0\xaf", false},
      {"surrogate half", "x\xed\xa0\x80", false},
      {"ff fe", "\xff\xfe", false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto disk = std::make_shared<tolv::testing::MemDisk>();
    auto db = open_mem(disk);
    ASSERT_TRUE(db);
    write_and_commit(*db, HEADERS, {{1, value_of(1, 40)}});
    const std::optional<Model> headers_before = read_model(*db, HEADERS);
    const TableDefinition<Key32, ByteView> def(c.name);
    {
      auto read = db->begin_read();
      auto opened = read->open_table(def);
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().to_string(),
                c.accepted ? "Table '" + c.name + "' does not exist" : "Table name is not UTF-8");
    }
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.ok());
    {
      auto table = txn->open_table(def);
      EXPECT_EQ(table.ok(), c.accepted);
      if (!table.ok()) {
        EXPECT_EQ(table.error().to_string(), "Table name is not UTF-8");
        EXPECT_TRUE(table.error().is<tolv::TableError::NameNotUtf8>());
      } else {
        ASSERT_TRUE(table->insert(key32(7), value_of(7, 10)).ok());
      }
    }
    ASSERT_TRUE(std::move(*txn).commit().ok());
    // A crash right after: the repair walks the directory and its names.
    const Bytes crashed = disk->durable;
    db.reset();
    auto reopened = open_mem(std::make_shared<tolv::testing::MemDisk>(crashed));
    ASSERT_TRUE(reopened) << "the file no longer opens";
    EXPECT_EQ(read_model(*reopened, HEADERS), headers_before);
    auto read = reopened->begin_read();
    auto created = read->open_table(def);
    EXPECT_EQ(created.ok(), c.accepted);
    if (created.ok()) {
      EXPECT_EQ(bytes_of(created->get(key32(7))->value().bytes()), value_of(7, 10));
    } else {
      EXPECT_EQ(created.error().to_string(), "Table name is not UTF-8");
    }
  }
}

}  // namespace
}  // namespace tables_test
