/*
 * Runs the basic life of a database on an in-memory disk: a thousand records are written in one
 * commit, counted through a reader and looked up again after a reopen. The inner block closes the
 * first database before the second one opens the same disk. The second open must find the data
 * without calling the repair callback.
 */
#include <gtest/gtest.h>

#include "tests/pagestore/pagestore_mem_backend.h"
#include "tolv/src/db.h"

using namespace tolv;
TEST(Smoke, Basic) {
  auto disk = std::make_shared<tolv::testing::MemDisk>();
  const TableDefinition<std::array<uint8_t, 32>, ByteView> headers("headers");
  {
    auto db = Database::open(std::make_unique<tolv::testing::MemBackend>(disk), true, 4096, std::nullopt, 1 << 20,
                             1 << 20, [](RepairControl&) {});
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.ok());
      // The first write transaction of a new database already has id 4.
      EXPECT_EQ(txn->transaction_id(), 4u);
      {
        auto t = txn->open_table(headers);
        ASSERT_TRUE(t.ok()) << t.error().to_string();
        for (int i = 0; i < 1000; ++i) {
          std::array<uint8_t, 32> k{};
          // The index is spread over two bytes, low byte first, which keeps all thousand keys
          // distinct: 999 becomes 231 and 3.
          k[0] = i & 0xff;
          k[1] = i >> 8;
          std::vector<uint8_t> v(100, static_cast<uint8_t>(i));
          auto r = t->insert(k, v);
          ASSERT_TRUE(r.ok()) << r.error().to_string();
        }
      }
      auto c = std::move(*txn).commit();
      ASSERT_TRUE(c.ok()) << c.error().to_string();
    }
    auto r = db->begin_read();
    ASSERT_TRUE(r.ok());
    auto t = r->open_table(headers);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    auto it = t->iter();
    ASSERT_TRUE(it.ok());
    int n = 0;
    for (;;) {
      auto e = it->next();
      ASSERT_TRUE(e.ok());
      // The end of the range is a successful result with nothing in it, so errors are checked
      // first.
      if (!*e) break;
      ++n;
    }
    EXPECT_EQ(n, 1000);
  }
  bool repaired = false;
  auto db = Database::open(std::make_unique<tolv::testing::MemBackend>(disk), true, 4096, std::nullopt, 1 << 20,
                           1 << 20, [&](RepairControl&) { repaired = true; });
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  EXPECT_FALSE(repaired);
  auto r = db->begin_read();
  auto t = r->open_table(headers);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  std::array<uint8_t, 32> k{};
  // The key written for index 5, whose second byte is zero.
  k[0] = 5;
  auto g = t->get(k);
  ASSERT_TRUE(g.ok());
  ASSERT_TRUE(g->has_value());
  EXPECT_EQ((*g)->bytes().size(), 100u);
}
