// Helpers for the tables tests: databases over the page store's in-memory backend, the tables the chain
// keeps, keys and values made from numbers, a model of a table's content, and an integrity check of a
// cleanly closed file.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/pagestore/pagestore_mem_backend.h"
#include "tolv/src/db.h"
#include "tolv/src/transactions.h"
#include "tolv/src/tree_store/page_store/buddy_allocator.h"
#include "tolv/src/tree_store/table_tree.h"

namespace tables_test {

using tolv::ByteView;
using tolv::Database;
using tolv::PageNumber;
using tolv::TableDefinition;
using tolv::TreeHeader;
using Bytes = std::vector<uint8_t>;
using Key32 = std::array<uint8_t, 32>;
using Key36 = std::array<uint8_t, 36>;

inline const TableDefinition<Key32, ByteView> HEADERS("headers");
inline const TableDefinition<Key32, ByteView> BLOCKS("blocks");
inline const TableDefinition<Key36, ByteView> COINS("coins");
inline const TableDefinition<std::string_view, ByteView> META("meta");

constexpr uint64_t PAGE = 4096;
constexpr uint64_t CACHE = 1 << 20;

inline Key32 key32(uint64_t n) {
  Key32 k{};
  for (int i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return k;
}

inline Key36 key36(uint64_t n) {
  Key36 k{};
  for (int i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return k;
}

// A value of `len` bytes derived from `seed`.
inline Bytes value_of(uint64_t seed, size_t len) {
  Bytes v(len);
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i < len; ++i) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ULL;
    v[i] = static_cast<uint8_t>(x >> 56);
  }
  return v;
}

inline Bytes bytes_of(ByteView b) {
  return Bytes(b.begin(), b.end());
}

// Opens (or creates) a database over `disk`; the test fails on an error.
inline std::optional<Database> open_mem(
    const std::shared_ptr<tolv::testing::MemDisk>& disk, tolv::RepairCallback callback = [](tolv::RepairControl&) {},
    uint64_t read_cache = CACHE, uint64_t write_cache = CACHE, std::optional<uint64_t> region_size = std::nullopt) {
  auto db = Database::open(std::make_unique<tolv::testing::MemBackend>(disk), true, PAGE, region_size, read_cache,
                           write_cache, callback);
  EXPECT_TRUE(db.ok()) << db.error().to_string();
  if (!db.ok()) return std::nullopt;
  return std::move(db).value();
}

// What a callback saw of a repair.
struct RepairLog {
  std::vector<double> progress;
  tolv::RepairCallback callback() {
    return [this](tolv::RepairControl& c) { progress.push_back(c.progress); };
  }
};

// The content of a table of 32-byte keys: key number -> value.
using Model = std::map<uint64_t, Bytes>;

inline uint64_t number_of(const Key32& k) {
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | k[i];
  return n;
}

// The content of `def` in `txn`'s snapshot; none when the table does not exist.
inline std::optional<Model> read_model(const tolv::ReadTransaction& txn, const TableDefinition<Key32, ByteView>& def) {
  auto table = txn.open_table(def);
  if (!table.ok()) {
    EXPECT_TRUE(table.error().is<tolv::TableError::DoesNotExist>()) << table.error().to_string();
    return std::nullopt;
  }
  Model out;
  auto range = table->iter();
  EXPECT_TRUE(range.ok());
  if (!range.ok()) return out;
  for (;;) {
    auto entry = range->next();
    EXPECT_TRUE(entry.ok()) << entry.error().to_string();
    if (!entry.ok() || !*entry) break;
    out[number_of((*entry)->first.value())] = bytes_of((*entry)->second.bytes());
  }
  return out;
}

inline std::optional<Model> read_model(Database& db, const TableDefinition<Key32, ByteView>& def) {
  auto txn = db.begin_read();
  EXPECT_TRUE(txn.ok());
  if (!txn.ok()) return std::nullopt;
  return read_model(*txn, def);
}

// Applies `writes` (key -> value, or none to remove) to `def` in one write transaction and commits it.
inline void write_and_commit(Database& db, const TableDefinition<Key32, ByteView>& def,
                             const std::map<uint64_t, std::optional<Bytes>>& writes,
                             tolv::Durability durability = tolv::Durability::Immediate) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn.ok()) << txn.error().to_string();
  ASSERT_TRUE(txn->set_durability(durability).ok());
  {
    auto table = txn->open_table(def);
    ASSERT_TRUE(table.ok()) << table.error().to_string();
    for (const auto& [k, v] : writes) {
      if (v) {
        auto r = table->insert(key32(k), *v);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
      } else {
        auto r = table->remove(key32(k));
        ASSERT_TRUE(r.ok()) << r.error().to_string();
      }
    }
  }
  auto committed = std::move(*txn).commit();
  ASSERT_TRUE(committed.ok()) << committed.error().to_string();
}

// --- integrity of a closed file --------------------------------------------------------------------------

// Checks a file left by a clean close: every stored checksum verifies, and the pages reachable from both
// directories plus the pages the unreachable-page tables list are exactly the pages the saved allocator
// state holds allocated, none of them twice. Returns the problems found.
inline std::vector<std::string> check_integrity(const Bytes& image) {
  using namespace tolv;
  std::vector<std::string> problems;
  auto disk = std::make_shared<tolv::testing::MemDisk>(image);
  auto opened = PageManager::create(std::make_unique<tolv::testing::MemBackend>(disk), false, PAGE, std::nullopt, CACHE,
                                    CACHE, true);
  if (!opened.ok()) return {"page store does not open cleanly: " + opened.error().to_string()};
  std::shared_ptr<PageManager> mem = std::move(opened).value();
  auto guard = std::make_shared<TransactionGuard>(TransactionGuard::unregistered());
  const DatabaseLayout layout = mem->layout();

  // Base pages in use: (region, page) -> times seen.
  std::map<std::pair<uint32_t, uint32_t>, int> seen;
  auto note = [&](PageNumber p) {
    for (uint32_t i = p.page_index << p.page_order; i < (p.page_index + 1) << p.page_order; ++i) {
      if (++seen[{p.region, i}] == 2) problems.push_back("page " + p.to_string() + " is used twice");
    }
  };
  for (const auto& root : {mem->get_data_root(), mem->get_system_root()}) {
    auto tree = TableTree::create(root, PageHint::None, guard, mem);
    if (!tree.ok()) return {"directory unreadable: " + tree.error().to_string()};
    auto sums = tree->check_all_checksums();
    if (!sums.ok() || !*sums) problems.push_back("a checksum does not verify");
    auto walked = tree->walk_all_pages([&](const PagePath& path) -> Result<void, StorageError> {
      note(path.page_number());
      return {};
    });
    if (!walked.ok()) problems.push_back("walk failed: " + walked.error().to_string());
  }
  auto system = TableTree::create(mem->get_system_root(), PageHint::None, guard, mem);
  for (const std::string_view name : {DATA_PAGES_UNREACHABLE, SYSTEM_PAGES_UNREACHABLE}) {
    auto def = system->get_table<TransactionIdWithPagination, PageList>(name);
    if (!def.ok()) {
      problems.push_back("page list table unreadable");
      continue;
    }
    if (!*def) continue;
    auto table =
        ReadOnlyTable<TransactionIdWithPagination, PageList>::create(std::string(name), (*def)->table_root, guard, mem);
    auto range = table->iter();
    for (;;) {
      auto entry = range->next();
      if (!entry.ok() || !*entry) break;
      auto pages = PageList::decode((*entry)->second.bytes());
      if (!pages.ok()) {
        problems.push_back("bad page list");
        continue;
      }
      for (const PageNumber p : *pages) note(p);
    }
  }
  auto state = system->get_table<AllocatorStateKey, ByteView>(ALLOCATOR_STATE);
  if (!state.ok() || !*state) return {"no allocator state after a clean close"};
  auto table = AllocatorStateTree::create((*state)->table_root, PageHint::None, guard, mem);
  std::set<std::pair<uint32_t, uint32_t>> allocated;
  for (uint32_t r = 0;; ++r) {
    auto value = table->get(AllocatorStateKey::region_key(r).to_bytes());
    if (!value.ok() || !*value) break;
    auto allocator = BuddyAllocator::from_bytes((*value)->bytes());
    if (!allocator.ok()) return {"allocator state of region " + std::to_string(r) + " does not decode"};
    const uint32_t len = r < layout.num_regions() ? layout.region_layout(r).num_pages : 0;
    for (uint32_t p = 0; p < allocator->len(); ++p) {
      if (!allocator->is_page_free(p)) {
        if (p >= len) problems.push_back("an allocated page lies beyond the file");
        allocated.insert({r, p});
      }
    }
  }
  std::set<std::pair<uint32_t, uint32_t>> used;
  for (const auto& [page, count] : seen) used.insert(page);
  for (const auto& p : allocated) {
    if (!used.count(p))
      problems.push_back("page r" + std::to_string(p.first) + "." + std::to_string(p.second) +
                         " is allocated but unused");
  }
  for (const auto& p : used) {
    if (!allocated.count(p))
      problems.push_back("page r" + std::to_string(p.first) + "." + std::to_string(p.second) + " is used but free");
  }
  if (problems.size() > 20) problems.resize(20);
  return problems;
}

}  // namespace tables_test
