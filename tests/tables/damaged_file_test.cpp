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

// A table's content as far as it reads: every key of `model` looked up in `def` (key numbers made keys by
// `key`) and a full scan. Each answer must be an error or the value `model` holds; returns whether any
// answer was an error.
template <class K>
bool reads_are_right_or_fail(Database& db, const TableDefinition<K, ByteView>& def, K (*key)(uint64_t),
                             const std::map<uint64_t, Bytes>& model, const std::string& what) {
  auto txn = db.begin_read();
  if (!txn.ok()) return true;
  auto table = txn->open_table(def);
  if (!table.ok()) return true;
  bool failed = false;
  for (const auto& [k, v] : model) {
    auto got = table->get(key(k));
    if (!got.ok()) {
      EXPECT_TRUE(got.error().template is<StorageError::Corrupted>()) << what << ": " << got.error().to_string();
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
    EXPECT_EQ(bytes_of((*entry)->first.bytes()), bytes_of(key(expected->first))) << what;
    EXPECT_EQ(bytes_of((*entry)->second.bytes()), expected->second) << what;
    ++expected;
  }
  return failed;
}

bool reads_are_right_or_fail(Database& db, const std::map<uint64_t, Bytes>& model, const std::string& what) {
  return reads_are_right_or_fail(db, COINS, key36, model, what);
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

// A page store over `image`, opened read-only.
std::shared_ptr<PageManager> read_only_store(const Bytes& image) {
  auto disk = std::make_shared<tolv::testing::MemDisk>(image);
  return std::shared_ptr<PageManager>(PageManager::create(std::make_unique<tolv::testing::MemBackend>(disk), false,
                                                          PAGE, std::nullopt, CACHE, CACHE, true)
                                          .value());
}

// The pages of the data table `name` (keys of type K), in pre-order.
template <class K>
std::vector<PageNumber> table_pages(const std::shared_ptr<PageManager>& mem, const char* name) {
  using namespace tolv;
  std::vector<PageNumber> pages;
  auto guard = std::make_shared<TransactionGuard>(TransactionGuard::unregistered());
  auto data = TableTree::create(mem->get_data_root(), PageHint::None, guard, mem).value();
  auto table = data.get_table<K, ByteView>(name).value().value();
  EXPECT_TRUE(UntypedBtree(table.table_root, K{}.size(), std::nullopt, mem)
                  .visit_pages([&](const PagePath& p) -> Result<void, StorageError> {
                    pages.push_back(p.page_number());
                    return {};
                  })
                  .ok());
  return pages;
}

Layout layout_of(const Bytes& image) {
  using namespace tolv;
  Layout out{};
  auto mem = read_only_store(image);
  auto guard = std::make_shared<TransactionGuard>(TransactionGuard::unregistered());
  out.coin_pages = table_pages<Key36>(mem, "coins");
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

// A leaf of one large value, as every stored block is, with a flipped bit in its header, its key or the
// start of its value; then a write before any read, an insert that lands beside it (each side, and past
// the last key); then reads by key. The key decides the insert's side and may become a separator, so the
// insert must be refused with the damage or commit a tree that reads right: every lookup afterwards gives
// the stored value or an error, never "absent" or other data.
TEST(DamagedFile, AWriteBesideADamagedLargeLeafBeforeAnyRead) {
  constexpr uint64_t LEAVES = 12;
  constexpr size_t LARGE = 100'000;
  constexpr uint64_t SEED = 20261224;
  std::mt19937_64 rng(SEED);
  // Keys whose first eight bytes are spread and random, as block hashes are: a flipped bit there moves the
  // key up or down.
  std::vector<uint64_t> numbers;
  std::map<uint64_t, Bytes> stored;
  for (uint64_t i = 1; i <= LEAVES; ++i) {
    numbers.push_back((i << 59) | (rng() >> 8));
    stored[numbers.back()] = value_of(i, LARGE);
  }
  auto disk = std::make_shared<tolv::testing::MemDisk>();
  std::vector<PageNumber> leaves;
  {
    auto db = open_mem(disk);
    ASSERT_TRUE(db);
    for (const auto& [n, value] : stored) write_and_commit(*db, BLOCKS, {{n, value}});
  }
  const Bytes image = disk->current;
  for (const PageNumber p : table_pages<Key32>(read_only_store(image), "blocks")) {
    if (p.page_order >= 4) leaves.push_back(p);  // the root branch is a small page
  }
  ASSERT_EQ(leaves.size(), LEAVES);

  for (int round = 0; round < 400; ++round) {
    const size_t victim = rng() % LEAVES;
    // Mostly the header (4 bytes), the two end offsets (8) and the key's first eight bytes; now and then
    // anywhere up to the value's first bytes.
    const size_t byte = page_bytes(leaves[victim]).first + (rng() % 4 == 0 ? rng() % 64 : rng() % 20);
    const uint8_t bit = static_cast<uint8_t>(1u << (rng() % 8));
    const uint64_t delta = 1 + rng() % 1000;
    const uint64_t inserted = rng() % 2 == 0 ? numbers[victim] - delta : numbers[victim] + delta;
    const std::string what = "seed " + std::to_string(SEED) + " round " + std::to_string(round) + ": byte " +
                             std::to_string(byte) + " bit " + std::to_string(bit) + ", insert " +
                             std::to_string(inserted);
    Bytes copy = image;
    copy[byte] ^= bit;
    auto db = open_mem(std::make_shared<tolv::testing::MemDisk>(copy), [](tolv::RepairControl&) {}, 4 * PAGE,
                       4 * PAGE);
    ASSERT_TRUE(db) << what;
    std::map<uint64_t, Bytes> model = stored;
    {
      auto txn = db->begin_write();
      ASSERT_TRUE(txn.ok()) << what;
      bool ok = false;
      {
        auto table = txn->open_table(BLOCKS);
        ok = table.ok() && table->insert(key32(inserted), value_of(inserted, 40)).ok();
      }
      if (ok && std::move(*txn).commit().ok()) model[inserted] = value_of(inserted, 40);
    }
    reads_are_right_or_fail(*db, BLOCKS, key32, model, what);
    if (::testing::Test::HasFailure()) return;
  }
}

ByteView page_view(const Bytes& image, PageNumber page) {
  const auto [from, to] = page_bytes(page);
  return ByteView(image.data() + from, to - from);
}

// The bytes of a page that its checksum covers; the rest of the page is never read.
size_t used_bytes(const Bytes& image, PageNumber page, tolv::FixedWidth key_width) {
  const ByteView bytes = page_view(image, page);
  if (bytes[0] == tolv::BRANCH) return *tolv::BranchAccessor(bytes, key_width).total_length();
  const tolv::LeafAccessor leaf(bytes, key_width, std::nullopt);
  return *leaf.value_end(leaf.num_pairs() - 1);
}

// Each byte of the saved state's pages (its table's one leaf and the system directory above it) flipped
// in turn: the open repairs or refuses, and nothing written is lost afterwards.
TEST(DamagedFile, EveryByteOfTheSavedStateFlipped) {
  const Bytes image = closed_image();
  const Layout layout = layout_of(image);
  std::vector<std::pair<PageNumber, tolv::FixedWidth>> pages{{layout.system_root, std::nullopt}};
  for (const PageNumber p : layout.state_pages) pages.emplace_back(p, 5);
  for (const auto& [page, key_width] : pages) {
    const size_t from = page_bytes(page).first;
    const size_t to = from + used_bytes(image, page, key_width);
    for (size_t byte = from; byte < to; ++byte) {
      Bytes copy = image;
      copy[byte] ^= static_cast<uint8_t>(1u << (byte % 8));
      const std::string what = "page " + page.to_string() + " byte " + std::to_string(byte - from);
      const std::string error = open_and_use(copy, byte, what);
      EXPECT_TRUE(error.empty() || error.starts_with("DB corrupted: ")) << what << ": " << error;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Replaces the 16 bytes `old_sum` inside `page` by `new_sum`.
void replace_checksum(Bytes& image, PageNumber page, const tolv::Checksum& old_sum, const tolv::Checksum& new_sum) {
  const auto [from, to] = page_bytes(page);
  const auto old_bytes = old_sum.to_bytes();
  const auto end = image.begin() + static_cast<std::ptrdiff_t>(to);
  const auto at = std::search(image.begin() + static_cast<std::ptrdiff_t>(from), end, old_bytes.begin(), old_bytes.end());
  ASSERT_NE(at, end) << "no recorded checksum in page " << page.to_string();
  const auto new_bytes = new_sum.to_bytes();
  std::copy(new_bytes.begin(), new_bytes.end(), at);
}

// Rewrites one byte of the saved state's first leaf and every checksum above it, up to the commit slot,
// so that the state passes its checksums but no longer fits the file.
Bytes with_consistent_checksums(Bytes image, const Layout& layout, size_t offset_in_leaf, uint8_t value) {
  using namespace tolv;
  const std::vector<PageNumber>& path = layout.first_state_leaf;
  auto sum_of = [&](PageNumber p, FixedWidth key_width) {
    return btree_base::page_checksum(page_view(image, p), p, key_width, std::nullopt).value();
  };
  std::vector<Checksum> old_sums;
  for (const PageNumber p : path) old_sums.push_back(sum_of(p, 5));
  const Checksum old_directory_sum = sum_of(layout.system_root, std::nullopt);
  image[page_bytes(path.back()).first + offset_in_leaf] = value;
  for (size_t i = path.size() - 1; i > 0; --i) replace_checksum(image, path[i - 1], old_sums[i], sum_of(path[i], 5));
  replace_checksum(image, layout.system_root, old_sums[0], sum_of(path[0], 5));
  // The system root's checksum sits in the primary commit slot, whose own checksum covers it.
  const size_t slot = 64 + 128 * (image[9] & 1u);
  const auto slot_view = ByteView(image.data() + slot, 128);
  EXPECT_EQ(Checksum::from_bytes(slot_view.subspan(48, 16)), old_directory_sum);
  const auto directory_sum = sum_of(layout.system_root, std::nullopt).to_bytes();
  std::copy(directory_sum.begin(), directory_sum.end(), image.begin() + static_cast<std::ptrdiff_t>(slot + 48));
  const auto slot_sum = xxh3::hash128_with_seed(ByteView(image.data() + slot, 112), 0).to_bytes();
  std::copy(slot_sum.begin(), slot_sum.end(), image.begin() + static_cast<std::ptrdiff_t>(slot + 112));
  return image;
}

TEST(DamagedFile, ASavedStateThatDoesNotFitTheFileIsRepairedInstead) {
  const Bytes image = closed_image();
  const Layout layout = layout_of(image);
  // The region 0 allocator's page count (bytes 4 to 8 of its encoding, the first value of the leaf).
  const tolv::LeafAccessor accessor(page_view(image, layout.first_state_leaf.back()), 5, std::nullopt);
  const size_t value_start = *accessor.value_start(0);
  for (const uint8_t count_byte : {uint8_t{0x00}, uint8_t{0xff}}) {
    SCOPED_TRACE("page count byte " + std::to_string(count_byte));
    const Bytes tampered = with_consistent_checksums(image, layout, value_start + 5, count_byte);
    RepairLog log;
    const std::string error = open_and_use(tampered, 7, "tampered state", &log);
    EXPECT_EQ(error, "");
    EXPECT_EQ(log.progress, (std::vector<double>{0.0, 0.6, 0.9})) << "the saved state was trusted";
  }
}

}  // namespace
}  // namespace tables_test
