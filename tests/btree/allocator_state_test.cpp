// PageManager::is_valid_allocator_state and PageManager::load_allocator_state over an "allocator_state"
// table written with the builders, against the repair that rebuilds the same allocators from the trees.
#include <gtest/gtest.h>

#include "tests/btree/tree_fixture.h"
#include "tolv/src/tree_store/btree.h"
#include "tolv/src/tree_store/page_store/region.h"

namespace {

using btree_test::Bytes;
using btree_test::Pair;
using tolv::AllocatorStateKey;
using tolv::AllocatorStateTree;
using tolv::PageHint;
using tolv::PageNumber;
using tolv::TreeHeader;

constexpr tolv::FixedWidth VAR = std::nullopt;
// Small regions, so that a new file has several.
constexpr uint64_t REGION_BYTES = 64 * 4096;

std::shared_ptr<tolv::PageManager> open(std::shared_ptr<btree_test::MemoryFile> file) {
  return btree_test::open_memory(std::move(file), 4096, REGION_BYTES);
}

Bytes key_bytes(const AllocatorStateKey& key) {
  const auto k = key.to_bytes();
  return Bytes(k.begin(), k.end());
}

Bytes le64(uint64_t v) {
  Bytes out(8);
  tolv::write_u64_le(out, 0, v);
  return out;
}

struct StateFileOptions {
  // opener_loads asks for a two-phase primary as well as a matching id, so turning this off alone
  // forces the repair.
  bool two_phase = true;
  uint64_t saved_id = 1;      // the transaction id entry; the commit's id is 1
  size_t saved_id_bytes = 8;  // the entry's length; 0: no entry
  bool region_tracker = true;
  bool skip_region_1 = false;
  bool garble_region_0 = false;
};

// A file whose data root is a tree of 200 entries and whose system root is an "allocator_state" table
// describing exactly the file's allocated pages, committed by transaction 1. The page manager stops as in
// a crash: the file's recovery flag stays set.
struct StateFile {
  std::shared_ptr<btree_test::MemoryFile> file = std::make_shared<btree_test::MemoryFile>();
  std::vector<PageNumber> reachable;
  TreeHeader data;
  TreeHeader state;
};

// The table must describe its own page, yet its content is known only once that page has a number.
// So the steps run in a fixed order: build the data tree, allocate a page from an estimated size,
// record the reachable pages in new allocators, serialize those, fill the page, checksum it and
// commit.
StateFile make_state_file(const StateFileOptions& options) {
  StateFile out;
  auto mem = open(out.file);
  EXPECT_TRUE(mem->mark_recovery_required().ok());
  tolv::GuardedPageTracker tracker;
  const btree_test::BuiltTree data =
      btree_test::build_tree(*mem, tracker, btree_test::numbered_pairs(200), 4, VAR, {4, 3});
  out.reachable = data.pages;
  out.data = data.header;

  const auto entries_of = [&](const tolv::Allocators& state) {
    std::vector<Pair> entries;
    for (size_t r = 0; r < state.region_allocators.size(); ++r) {
      // Region 2 and later keep their entries, which makes a hole in the numbering and not a
      // shorter table.
      if (r == 1 && options.skip_region_1) continue;
      Bytes bytes = state.region_allocators[r].to_bytes();
      if (r == 0 && options.garble_region_0) bytes.resize(bytes.size() / 2);
      entries.push_back({key_bytes(AllocatorStateKey::region_key(static_cast<uint32_t>(r))), bytes});
    }
    if (options.region_tracker)
      entries.push_back({key_bytes(AllocatorStateKey::region_tracker()), state.region_tracker.to_bytes()});
    if (options.saved_id_bytes > 0) {
      Bytes id = le64(options.saved_id);
      // Little-endian order puts the zero bytes of a small id last, so cutting to 7 bytes keeps
      // the value 1 intact and leaves the length as the only defect.
      id.resize(options.saved_id_bytes);
      entries.push_back({key_bytes(AllocatorStateKey::transaction_id()), id});
    }
    return entries;
  };
  const auto size_of = [](const std::vector<Pair>& entries) {
    size_t bytes = 0;
    for (const Pair& p : entries) bytes += p.key.size() + p.value.size();
    return tolv::RawLeafBuilder::required_bytes(entries.size(), bytes, 5, VAR);
  };

  // The table's own page is allocated first, so that the state it holds counts it.
  const size_t estimate = size_of(entries_of(tolv::Allocators(mem->layout())));
  tolv::WritablePage page = [&] {
    auto lock = tracker.mutex.lock();
    return mem->allocate(estimate * 2, tracker.tracker).value();
  }();
  out.reachable.push_back(page.get_page_number());
  // Recording from the reachable list makes the saved state match what a walk of the two trees
  // would find.
  tolv::Allocators expected(mem->layout());
  for (const PageNumber p : out.reachable) EXPECT_TRUE(expected.record_alloc(p).ok());
  const std::vector<Pair> entries = entries_of(expected);
  EXPECT_LE(size_of(entries), page.memory().size());
  {
    size_t keys = 0;
    for (const Pair& p : entries) keys += p.key.size();
    tolv::RawLeafBuilder builder(page.memory_mut(), 5, VAR, entries.size(), keys);
    for (const Pair& p : entries) builder.append(p.key, p.value);
  }
  out.state = TreeHeader(page.get_page_number(), tolv::btree_base::leaf_checksum(page, 5, VAR).value(), entries.size());
  { tolv::WritablePage released = std::move(page); }
  EXPECT_TRUE(mem->commit(out.data, out.state, 1, options.two_phase, tolv::TrimPolicy::Never).ok());
  return out;
}

// Only the bytes are copied; other settings of the copy, such as its read limit, start at their
// defaults.
std::shared_ptr<btree_test::MemoryFile> copy_of(const btree_test::MemoryFile& file) {
  auto copy = std::make_shared<btree_test::MemoryFile>();
  copy->bytes = file.bytes;
  return copy;
}

AllocatorStateTree state_table(const std::shared_ptr<tolv::PageManager>& mem) {
  return AllocatorStateTree::create(mem->get_system_root(), PageHint::None, nullptr, mem).value();
}

// What the database opener decides: load the saved state, or repair.
bool opener_loads(tolv::PageManager& mem, const AllocatorStateTree& table) {
  // The phase test comes first and short-circuits, so a one-phase primary never has its table
  // examined.
  return mem.primary_is_two_phase() && mem.is_valid_allocator_state(table).value();
}

// The repair: every page reachable from the committed trees marked allocated again.
void repair(const std::shared_ptr<tolv::PageManager>& mem) {
  ASSERT_TRUE(mem->reset_allocators().ok());
  const auto mark = [&](const tolv::PagePath& path) { return mem->mark_page_allocated(path.page_number()); };
  ASSERT_TRUE(tolv::UntypedBtree(mem->get_data_root(), 4, VAR, mem).visit_pages(mark).ok());
  ASSERT_TRUE(tolv::UntypedBtree(mem->get_system_root(), 5, VAR, mem).visit_pages(mark).ok());
  ASSERT_TRUE(mem->end_repair().ok());
  mem->clear_read_cache();
}

// Pages handed out by a run of allocations of mixed orders.
std::vector<PageNumber> allocations(tolv::PageManager& mem) {
  tolv::PageTracker tracker;
  std::vector<PageNumber> pages;
  for (int i = 0; i < 60; ++i) {
    tolv::WritablePage page = mem.allocate(uint64_t{4096} << (i % 4), tracker).value();
    pages.push_back(page.get_page_number());
  }
  return pages;
}

TEST(AllocatorState, LoadGivesTheAllocatorsTheRepairWould) {
  const StateFile saved = make_state_file({});
  // Copied before either manager opens its file, so that the load cannot affect the input of the
  // repair.
  const auto repaired_file = copy_of(*saved.file);

  auto loaded = open(saved.file);
  ASSERT_GE(loaded->layout().num_regions(), 3u);
  EXPECT_TRUE(loaded->needs_recovery());
  {
    const AllocatorStateTree table = state_table(loaded);
    ASSERT_TRUE(opener_loads(*loaded, table));
    ASSERT_TRUE(loaded->load_allocator_state(table).ok());
  }
  EXPECT_FALSE(loaded->needs_recovery());

  auto repaired = open(repaired_file);
  repair(repaired);
  EXPECT_FALSE(repaired->needs_recovery());

  const std::vector<PageNumber> after_load = allocations(*loaded);
  EXPECT_EQ(after_load, allocations(*repaired));
  for (const PageNumber p : after_load) {
    for (const PageNumber r : saved.reachable) {
      // Page numbers of different orders are compared as half-open spans of base pages. Index 1 at
      // order 2 covers 4 to 8 and index 3 at order 1 covers 6 to 8; 4 < 8 and 6 < 8, so they
      // overlap.
      ASSERT_FALSE(p.region == r.region && (p.page_index << p.page_order) < ((r.page_index + 1) << r.page_order) &&
                   (r.page_index << r.page_order) < ((p.page_index + 1) << p.page_order))
          << p.to_string() << " overlaps reachable " << r.to_string();
    }
  }
}

TEST(AllocatorState, StaleOrMissingStateMeansRepair) {
  struct Row {
    const char* name;
    StateFileOptions options;
  };
  // The commit's id is 1, so 5 and 0 probe both sides: a larger id is refused just like a smaller
  // one.
  const Row rows[] = {
      {"an id other than the last committed one", {.saved_id = 5}},
      {"an earlier id", {.saved_id = 0}},
      {"no transaction id entry", {.saved_id_bytes = 0}},
      {"a transaction id that is not 8 bytes", {.saved_id_bytes = 7}},
      {"a one-phase primary", {.two_phase = false}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const StateFile saved = make_state_file(r.options);
    auto mem = open(saved.file);
    EXPECT_FALSE(opener_loads(*mem, state_table(mem)));
  }
  // A file without the table.
  auto fresh = open(std::make_shared<btree_test::MemoryFile>());
  const AllocatorStateTree none = AllocatorStateTree::create(std::nullopt, PageHint::None, nullptr, fresh).value();
  // A missing table is an answer of false and not an error, or value() would fail here.
  EXPECT_FALSE(fresh->is_valid_allocator_state(none).value());
}

TEST(AllocatorState, DamagedStateIsCorruptionAndChangesNothing) {
  struct Row {
    const char* name;
    StateFileOptions options;
    // Empty means that the text is not compared and only the Corrupted kind is required.
    std::string expected;
  };
  const Row rows[] = {
      {"no region tracker entry",
       {.region_tracker = false},
       "DB corrupted: Allocator state table has no region tracker entry"},
      {"a gap between regions",
       {.skip_region_1 = true},
       "DB corrupted: Allocator state table has no entry for region 1"},
      {"a garbled region allocator", {.garble_region_0 = true}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const StateFile saved = make_state_file(r.options);
    auto mem = open(saved.file);
    const AllocatorStateTree table = state_table(mem);
    // The id entry and the commit are in order in these rows, so the validity check passes and the
    // damage shows up only in the load.
    ASSERT_TRUE(opener_loads(*mem, table));
    const auto loaded = mem->load_allocator_state(table);
    ASSERT_FALSE(loaded.ok());
    EXPECT_TRUE(loaded.error().is<tolv::StorageError::Corrupted>());
    if (!r.expected.empty()) {
      EXPECT_EQ(loaded.error().to_string(), r.expected);
    }
    // A failed load must leave the recovery mark set, so that the repair is still due.
    EXPECT_TRUE(mem->needs_recovery());
  }
}

}  // namespace
