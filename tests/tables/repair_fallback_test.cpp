// The repair of a table wide enough for its checks to be shared out over threads: a damaged page that
// only the latest commit reaches makes the repair fall back to the other commit slot; one that both
// commits reach fails the open.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/tables/tables_fixture.h"

namespace tables_test {
namespace {

constexpr uint64_t ENTRIES = 3000;  // about seventy leaves under one root
constexpr uint64_t NEW_KEY = 1'000'000;

Bytes coin_value(uint64_t n) {
  return value_of(n + 17, 50);
}

void put_coins(Database& db, const std::vector<uint64_t>& keys) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn.ok());
  {
    auto table = txn->open_table(COINS);
    ASSERT_TRUE(table.ok());
    for (const uint64_t k : keys) ASSERT_TRUE(table->insert(key36(k), coin_value(k)).ok());
  }
  ASSERT_TRUE(std::move(*txn).commit().ok());
}

// The durable bytes after two durable commits: all ENTRIES coins, then NEW_KEY alone; then a stop
// without closing.
Bytes crashed_image() {
  auto disk = std::make_shared<tolv::testing::MemDisk>();
  Bytes image;
  {
    auto db = open_mem(disk);
    std::vector<uint64_t> keys(ENTRIES);
    for (uint64_t i = 0; i < ENTRIES; ++i) keys[i] = i;
    put_coins(*db, keys);
    put_coins(*db, {NEW_KEY});
    image = disk->durable;
  }
  return image;
}

// Flips a byte of the one stored copy of coin `n`'s value.
void damage_value_of(Bytes& image, uint64_t n) {
  const Bytes value = coin_value(n);
  const auto first = std::search(image.begin(), image.end(), value.begin(), value.end());
  ASSERT_NE(first, image.end());
  ASSERT_EQ(std::search(first + 1, image.end(), value.begin(), value.end()), image.end());
  *(first + 10) ^= 0x01;
}

struct Case {
  const char* name;
  std::optional<uint64_t> damaged;  // the coin whose stored value is damaged
  std::vector<double> progress;
  std::string error;  // empty: the open succeeds
  bool has_new_key = false;
};

TEST(RepairFallback, DamageDecidesTheCommitSlot) {
  const Bytes image = crashed_image();
  const Case cases[] = {
      {"intact", std::nullopt, {0.0, 0.6, 0.9}, "", true},
      {"leaf of the latest commit only", NEW_KEY, {0.0, 0.3, 0.6, 0.9}, "", false},
      {"leaf both commits share", 5, {0.0, 0.3}, "DB corrupted: Failed to repair database. All roots are corrupted"},
      {"middle leaf both commits share",
       ENTRIES / 2,
       {0.0, 0.3},
       "DB corrupted: Failed to repair database. All roots are corrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes copy = image;
    if (c.damaged) damage_value_of(copy, *c.damaged);
    auto disk = std::make_shared<tolv::testing::MemDisk>(copy);
    RepairLog log;
    auto db = Database::open(std::make_unique<tolv::testing::MemBackend>(disk), true, PAGE, std::nullopt, CACHE, CACHE,
                             log.callback());
    EXPECT_EQ(log.progress, c.progress);
    if (!c.error.empty()) {
      ASSERT_FALSE(db.ok());
      EXPECT_EQ(db.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    auto read = db->begin_read();
    ASSERT_TRUE(read.ok());
    auto table = read->open_table(COINS);
    ASSERT_TRUE(table.ok());
    auto range = table->iter();
    ASSERT_TRUE(range.ok());
    uint64_t count = 0;
    while (range->next().value()) ++count;
    EXPECT_EQ(count, ENTRIES + (c.has_new_key ? 1 : 0));
    EXPECT_EQ(table->get(key36(NEW_KEY)).value().has_value(), c.has_new_key);
    const auto last = table->get(key36(ENTRIES - 1)).value();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(bytes_of(last->bytes()), coin_value(ENTRIES - 1));
  }
}

}  // namespace
}  // namespace tables_test
