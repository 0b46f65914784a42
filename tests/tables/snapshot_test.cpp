// Snapshot isolation: readers begun around durable and non-durable commits that update, delete and create
// tables see exactly their snapshot, also after their transaction object is gone and hundreds of later
// commits rewrote the same keys; and one writer with several reader threads checking an invariant over
// every snapshot they meet.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "tests/tables/tables_fixture.h"

namespace tables_test {
namespace {

using tolv::Durability;
using tolv::ReadOnlyTable;
using tolv::ReadTransaction;
using tolv::testing::MemDisk;

const TableDefinition<Key32, ByteView> TABLES[] = {TableDefinition<Key32, ByteView>("headers"),
                                                   TableDefinition<Key32, ByteView>("blocks"),
                                                   TableDefinition<Key32, ByteView>("undo")};

using State = std::map<std::string, Model>;  // table -> content; absent tables are missing

// A reader kept in one of three forms.
struct Kept {
  State want;
  std::optional<ReadTransaction> txn;                      // the whole transaction
  std::optional<ReadOnlyTable<Key32, ByteView>> table;     // only a table, the transaction released
  std::optional<tolv::TableRange<Key32, ByteView>> range;  // a range begun before the later commits
  std::string table_name;
  Model range_seen;  // what the range yielded before the later commits
};

Model drain(tolv::TableRange<Key32, ByteView>& range, size_t limit = SIZE_MAX) {
  Model out;
  while (out.size() < limit) {
    auto entry = range.next();
    EXPECT_TRUE(entry.ok());
    if (!entry.ok() || !*entry) break;
    out[number_of((*entry)->first.value())] = bytes_of((*entry)->second.bytes());
  }
  return out;
}

Model content(const ReadOnlyTable<Key32, ByteView>& table) {
  auto range = table.iter();
  EXPECT_TRUE(range.ok());
  return drain(*range);
}

TEST(Snapshots, ReadersSeeExactlyTheirSnapshot) {
  const uint64_t seed = 20240601;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto disk = std::make_shared<MemDisk>();
  auto db = open_mem(
      disk, [](tolv::RepairControl&) {}, 1 << 20, 64 * PAGE);
  State state;
  std::vector<Kept> kept;

  for (int commit = 0; commit < 400; ++commit) {
    // Open readers before this commit, in each of the three forms.
    if (commit % 23 == 0 && commit < 300) {
      Kept k;
      k.want = state;
      auto txn = db->begin_read();
      ASSERT_TRUE(txn.ok());
      const int form = static_cast<int>(kept.size() % 3);
      k.table_name = TABLES[kept.size() % 2].name();
      if (form == 0) {
        k.txn.emplace(std::move(*txn));
      } else if (state.count(k.table_name)) {
        auto table = txn->open_table(TableDefinition<Key32, ByteView>(k.table_name));
        ASSERT_TRUE(table.ok());
        if (form == 1) {
          k.table.emplace(std::move(*table));
        } else {
          auto range = table->iter();
          k.range.emplace(std::move(*range));
          k.range_seen = drain(*k.range, 3);
        }
      }
      kept.push_back(std::move(k));
    }
    // One write transaction: updates, deletes, and a third table that appears later.
    const size_t tables = commit < 150 ? 2 : 3;
    const auto& def = TABLES[rng() % tables];
    std::map<uint64_t, std::optional<Bytes>> writes;
    Model& model = state[std::string(def.name())];
    for (int i = 0; i < 20; ++i) {
      const uint64_t k = rng() % 150;
      if (rng() % 4 == 0) {
        writes[k] = std::nullopt;
      } else {
        writes[k] = value_of(rng(), 1 + rng() % 900);
      }
    }
    for (const auto& [k, v] : writes) {
      if (v) {
        model[k] = *v;
      } else {
        model.erase(k);
      }
    }
    write_and_commit(*db, def, writes, rng() % 3 == 0 ? Durability::Immediate : Durability::None);
  }

  for (size_t i = 0; i < kept.size(); ++i) {
    Kept& k = kept[i];
    SCOPED_TRACE("reader " + std::to_string(i));
    if (k.txn) {
      for (const auto& def : TABLES) {
        const auto want = k.want.count(std::string(def.name()))
                              ? std::optional<Model>(k.want.at(std::string(def.name())))
                              : std::nullopt;
        EXPECT_EQ(read_model(*k.txn, def), want) << def.name();
      }
    } else if (k.table) {
      EXPECT_EQ(content(*k.table), k.want.at(k.table_name));
    } else if (k.range) {
      Model seen = k.range_seen;
      const Model rest = drain(*k.range);
      seen.insert(rest.begin(), rest.end());
      EXPECT_EQ(seen, k.want.at(k.table_name));
    }
  }
  kept.clear();
  // The latest state, before and after a reopen.
  for (const auto& [name, model] : state) {
    EXPECT_EQ(read_model(*db, TableDefinition<Key32, ByteView>(name)), model) << name;
  }
  db.reset();
  EXPECT_TRUE(check_integrity(disk->current).empty());
  db = open_mem(disk);
  for (const auto& [name, model] : state) {
    EXPECT_EQ(read_model(*db, TableDefinition<Key32, ByteView>(name)), model) << name;
  }
}

// The writer keeps an invariant in every commit: "meta" holds the generation g, the key count n and the
// committing transaction's id, and "headers" holds exactly n keys, each value starting with g. Readers
// check it on every snapshot, and that the id they are registered under is the id of the commit they read.
TEST(Snapshots, OneWriterSeveralReaders) {
  const uint64_t seed = 77;
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto disk = std::make_shared<MemDisk>();
  auto db = open_mem(
      disk, [](tolv::RepairControl&) {}, 1 << 20, 32 * PAGE);
  constexpr int COMMITS = 300;
  std::atomic<bool> done{false};
  std::atomic<int> checked{0};
  std::atomic<int> failures{0};

  auto reader = [&](int id) {
    std::mt19937_64 rng(seed + id);
    while (!done.load()) {
      auto txn = db->begin_read();
      if (!txn.ok()) {
        ++failures;
        return;
      }
      auto meta = txn->open_table(META);
      if (!meta.ok()) continue;  // before the first commit
      auto gen = meta->get("gen");
      auto count = meta->get("count");
      auto writer_id = meta->get("id");
      if (!gen.ok() || !count.ok() || !writer_id.ok() || !*gen || !*count || !*writer_id) {
        ++failures;
        continue;
      }
      if (tolv::read_u64_le((**writer_id).bytes(), 0) != txn->transaction_id()) ++failures;
      const Bytes g = bytes_of((**gen).bytes());
      const uint64_t n = tolv::read_u64_le((**count).bytes(), 0);
      auto headers = txn->open_table(HEADERS);
      if (!headers.ok()) {
        ++failures;
        continue;
      }
      // Some readers drop the transaction and finish through the table alone.
      if (rng() % 2 == 0) txn = db->begin_read();
      auto range = headers->iter();
      uint64_t seen = 0;
      for (;;) {
        auto entry = range->next();
        if (!entry.ok()) {
          ++failures;
          break;
        }
        if (!*entry) break;
        const ByteView v = (*entry)->second.bytes();
        if (v.size() < g.size() || !std::equal(g.begin(), g.end(), v.begin())) ++failures;
        ++seen;
      }
      if (seen != n) ++failures;
      ++checked;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back(reader, i);

  std::mt19937_64 rng(seed);
  std::set<uint64_t> keys;
  for (int commit = 0; commit < COMMITS; ++commit) {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn.ok());
    ASSERT_TRUE(txn->set_durability(commit % 5 == 0 ? Durability::Immediate : Durability::None).ok());
    Bytes g(8);
    tolv::write_u64_le(g, 0, static_cast<uint64_t>(commit));
    {
      auto headers = txn->open_table(HEADERS);
      for (int i = 0; i < 10; ++i) {
        const uint64_t k = rng() % 400;
        if (keys.count(k) && rng() % 3 == 0) {
          ASSERT_TRUE(headers->remove(key32(k)).ok());
          keys.erase(k);
        } else {
          keys.insert(k);
        }
      }
      // Every kept key gets this generation.
      for (const uint64_t k : keys) {
        Bytes v = g;
        const Bytes tail = value_of(k + commit, rng() % 200);
        v.insert(v.end(), tail.begin(), tail.end());
        ASSERT_TRUE(headers->insert(key32(k), v).ok());
      }
    }
    {
      auto meta = txn->open_table(META);
      ASSERT_TRUE(meta->insert("gen", g).ok());
      Bytes n(8);
      tolv::write_u64_le(n, 0, keys.size());
      ASSERT_TRUE(meta->insert("count", n).ok());
      Bytes id(8);
      tolv::write_u64_le(id, 0, txn->transaction_id());
      ASSERT_TRUE(meta->insert("id", id).ok());
    }
    ASSERT_TRUE(std::move(*txn).commit().ok());
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(checked.load(), 0);
  db.reset();
  EXPECT_TRUE(check_integrity(disk->current).empty());
}

}  // namespace
}  // namespace tables_test
