// Damage in a cleanly closed file: a page read from the file is checked against the checksum its parent
// records, so a flipped bit gives an error or the right data, never other data; and a saved allocator state
// that is damaged, or that does not fit the file, is never trusted.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/tables/tables_fixture.h"
#include "tolv/src/tree_store/btree_base.h"
#include "tolv/src/tree_store/page_store/xxh3.h"

namespace tables_test {
namespace {

using tolv::PageManager;
using tolv::StorageError;

constexpr uint64_t ENTRIES = 600;

Bytes coin_value(uint64_t n, uint64_t generation = 0) {
  return value_of(n * 7 + generation * 1'000'003 + 3, 50);
}

// A cleanly closed file holding COINS 0 .. ENTRIES - 1.
Bytes closed_image() {
  auto disk = std::make_shared<tolv::testing::MemDisk>();
  {
    auto db = open_mem(disk);
    auto txn = db->begin_write();
    {
      auto table = txn->open_table(COINS);
      for (uint64_t k = 0; k < ENTRIES; ++k) EXPECT_TRUE(table->insert(key36(k), coin_value(k)).ok());
    }
    EXPECT_TRUE(std::move(*txn).commit().ok());
  }
  return disk->current;
}

// The byte range of a page in a file of one region (as the tests' files are).
std::pair<size_t, size_t> page_bytes(PageNumber p) {
  const uint64_t len = PAGE << p.page_order;
  const uint64_t start = PAGE + (uint64_t{p.page_index} << p.page_order) * PAGE;
  return {static_cast<size_t>(start), static_cast<size_t>(start + len)};
}

// The coins table's content as far as it reads: every key looked up and a full scan. Each answer must be
// an error or the value `model` holds; returns whether any answer was an error.
bool reads_are_right_or_fail(Database& db, const std::map<uint64_t, Bytes>& model, const std::string& what) {
  auto txn = db.begin_read();
  if (!txn.ok()) return true;
  auto table = txn->open_table(COINS);
  if (!table.ok()) return true;
  bool failed = false;
  for (const auto& [k, v] : model) {
    auto got = table->get(key36(k));
    if (!got.ok()) {
      EXPECT_TRUE(got.error().is<StorageError::Corrupted>()) << what << ": " << got.error().to_string();
      failed = true;
      continue;
    }
    EXPECT_TRUE(*got) << what << ": key " << k << " is missing";
    if (*got) {
      EXPECT_EQ(bytes_of((*got)->bytes()), v) << what << ": key " << k << " read other data";
    }
  }
  auto range = table->iter();
  if (!range.ok()) return true;
  auto expected = model.begin();
  for (size_t steps = 0; steps <= model.size(); ++steps) {
    auto entry = range->next();
    if (!entry.ok()) return true;
    if (!*entry) break;
    EXPECT_NE(expected, model.end()) << what << ": the scan yields more entries than stored";
    if (expected == model.end()) break;
    EXPECT_EQ(bytes_of((*entry)->first.bytes()), bytes_of(key36(expected->first))) << what;
    EXPECT_EQ(bytes_of((*entry)->second.bytes()), expected->second) << what;
    ++expected;
  }
  return failed;
}

std::map<uint64_t, Bytes> initial_model() {
  std::map<uint64_t, Bytes> model;
  for (uint64_t k = 0; k < ENTRIES; ++k) model[k] = coin_value(k);
  return model;
}

// Commits that rewrite and remove some coins; a failed step ends the workload. Returns whether all ran.
bool workload(Database& db, std::map<uint64_t, Bytes>& model, uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 4; ++round) {
    auto txn = db.begin_write();
    if (!txn.ok()) return false;
    std::map<uint64_t, std::optional<Bytes>> writes;
    for (int i = 0; i < 40; ++i) {
      const uint64_t k = rng() % (ENTRIES + 100);
      if (rng() % 4 == 0) {
        writes[k] = std::nullopt;
      } else {
        writes[k] = coin_value(k, seed * 10 + static_cast<uint64_t>(round) + 1);
      }
    }
    bool ok = true;
    {
      auto table = txn->open_table(COINS);
      if (!table.ok()) return false;
      for (const auto& [k, v] : writes) {
        ok = v ? table->insert(key36(k), *v).ok() : table->remove(key36(k)).ok();
        if (!ok) break;
      }
    }
    if (!ok) return false;
    if (!std::move(*txn).commit().ok()) return false;
    for (const auto& [k, v] : writes) {
      if (v) {
        model[k] = *v;
      } else {
        model.erase(k);
      }
    }
  }
  return true;
}

// Opens `image` and, when it opens, reads, runs the workload and reads again, reopening after a clean
// close: every read gives an error or the data written, whatever the damage was. Returns the open's error
// text, empty when it opened.
std::string open_and_use(const Bytes& image, uint64_t seed, const std::string& what, RepairLog* log = nullptr) {
  auto disk = std::make_shared<tolv::testing::MemDisk>(image);
  RepairLog ignored;
  auto opened = Database::open(std::make_unique<tolv::testing::MemBackend>(disk), true, PAGE, std::nullopt, CACHE,
                               CACHE, (log ? log : &ignored)->callback());
  if (!opened.ok()) return opened.error().to_string();
  std::map<uint64_t, Bytes> model = initial_model();
  {
    Database db = std::move(opened).value();
    if (reads_are_right_or_fail(db, model, what + ", opened")) return "";
    if (!workload(db, model, seed)) return "";
    reads_are_right_or_fail(db, model, what + ", after the workload");
  }
  auto again = Database::open(std::make_unique<tolv::testing::MemBackend>(disk), true, PAGE, std::nullopt, CACHE,
                              CACHE, [](tolv::RepairControl&) {});
  EXPECT_TRUE(again.ok()) << what << ": reopen after the workload: " << again.error().to_string();
  if (again.ok()) reads_are_right_or_fail(*again, model, what + ", reopened");
  return "";
}

// The pages of the coins table's tree, through a page store opened read-only.
struct Layout {
  std::vector<PageNumber> coin_pages;
  std::vector<PageNumber> state_pages;  // the "allocator_state" table's pages, its root first
  std::vector<PageNumber> first_state_leaf;  // the path to its first leaf, the root first
  PageNumber system_root;               // the system directory's root (one leaf)
};

Layout layout_of(const Bytes& image) {
  using namespace tolv;
  Layout out{};
  auto disk = std::make_shared<tolv::testing::MemDisk>(image);
  auto mem = std::shared_ptr<PageManager>(
      PageManager::create(std::make_unique<tolv::testing::MemBackend>(disk), false, PAGE, std::nullopt, CACHE, CACHE,
                          true)
          .value());
  auto guard = std::make_shared<TransactionGuard>(TransactionGuard::unregistered());
  auto data = TableTree::create(mem->get_data_root(), PageHint::None, guard, mem).value();
  auto coins = data.get_table<Key36, ByteView>("coins").value().value();
  EXPECT_TRUE(UntypedBtree(coins.table_root, 36, std::nullopt, mem)
                  .visit_pages([&](const PagePath& p) -> Result<void, StorageError> {
                    out.coin_pages.push_back(p.page_number());
                    return {};
                  })
                  .ok());
  out.system_root = mem->get_system_root()->root;
  auto system = TableTree::create(mem->get_system_root(), PageHint::None, guard, mem).value();
  auto state = system.get_table<AllocatorStateKey, ByteView>(ALLOCATOR_STATE).value().value();
  EXPECT_TRUE(UntypedBtree(state.table_root, 5, std::nullopt, mem)
                  .visit_pages([&](const PagePath& p) -> Result<void, StorageError> {
                    out.state_pages.push_back(p.page_number());
                    const ByteView bytes = mem->get_page(p.page_number(), PageHint::None).value().memory();
                    if (bytes[0] == LEAF && out.first_state_leaf.empty()) out.first_state_leaf = p.pages();
                    return {};
                  })
                  .ok());
  return out;
}

TEST(DamagedFile, ADamagedLeafIsAnErrorAndStaysOutOfTheCache) {
  Bytes image = closed_image();
  const Bytes value = coin_value(ENTRIES / 2);
  const auto at = std::search(image.begin(), image.end(), value.begin(), value.end());
  ASSERT_NE(at, image.end());
  *(at + 20) ^= 0x10;
  auto db = open_mem(std::make_shared<tolv::testing::MemDisk>(image));
  ASSERT_TRUE(db);
  auto txn = db->begin_read();
  auto table = txn->open_table(COINS);
  ASSERT_TRUE(table.ok());
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt == 0 ? "read from the file" : "read again: the damaged page was not cached");
    auto got = table->get(key36(ENTRIES / 2));
    ASSERT_FALSE(got.ok()) << "the damaged value was returned";
    const std::string text = got.error().to_string();
    EXPECT_TRUE(text.starts_with("DB corrupted: Page r0.") && text.ends_with(" corrupted. Checksum mismatch")) << text;
  }
  // Keys in the other leaves still read.
  auto first = table->get(key36(0));
  ASSERT_TRUE(first.ok() && *first);
  EXPECT_EQ(bytes_of((*first)->bytes()), coin_value(0));
}

TEST(DamagedFile, RandomBitFlipsGiveAnErrorOrTheRightData) {
  const Bytes image = closed_image();
  const Layout layout = layout_of(image);
  // Flips land in the pages that hold data (the coins table, both directories, the saved state) or in the
  // header; free pages are never read.
  std::vector<std::pair<size_t, size_t>> targets{{0, 320}};
  for (const PageNumber p : layout.coin_pages) targets.push_back(page_bytes(p));
  targets.push_back(page_bytes(layout.system_root));
  for (const PageNumber p : layout.state_pages) targets.push_back(page_bytes(p));
  constexpr uint64_t SEED = 20261219;
  std::mt19937_64 rng(SEED);
  int refused = 0;
  for (int round = 0; round < 250; ++round) {
    const auto [from, to] = targets[rng() % targets.size()];
    const size_t byte = from + rng() % (to - from);
    const uint8_t bit = static_cast<uint8_t>(1u << (rng() % 8));
    Bytes copy = image;
    copy[byte] ^= bit;
    const std::string what =
        "seed " + std::to_string(SEED) + " round " + std::to_string(round) + ": byte " + std::to_string(byte);
    const std::string error = open_and_use(copy, static_cast<uint64_t>(round), what);
    if (!error.empty()) ++refused;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace tables_test
