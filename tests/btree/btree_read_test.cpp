// Trees built with the builders through the page manager, read back by lookup, last entry and range.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>
#include <variant>

#include "tests/btree/tree_fixture.h"
#include "tolv/src/tree_store/btree.h"
#include "tolv/src/tree_store/btree_iters.h"

namespace {

using btree_test::b;
using btree_test::BuiltTree;
using btree_test::Bytes;
using btree_test::key4;
using btree_test::Pair;
using tolv::Btree;
using tolv::BtreeRangeIter;
using tolv::ByteView;
using tolv::FixedWidth;
using tolv::KeyRange;
using tolv::PageHint;
using tolv::PageNumber;
using tolv::UpperBound;

constexpr FixedWidth VAR = std::nullopt;
using Key4 = std::array<uint8_t, 4>;
using Tree4 = Btree<Key4, ByteView>;

Bytes bytes_of(ByteView v) {
  return Bytes(v.begin(), v.end());
}

// Each test gets a new in-memory file, page manager and tracker from gtest, so page numbers and
// caches do not carry over between tests. A test builds a tree with build, opens it with open and
// reads ranges through range_of or drain.
class BtreeReadTest : public ::testing::Test {
 protected:
  BuiltTree build(const std::vector<Pair>& pairs, FixedWidth k = 4, FixedWidth v = VAR,
                  btree_test::TreeShape shape = {}) {
    return btree_test::build_tree(*mem_, tracker_, pairs, k, v, shape);
  }
  template <class K = Key4, class V = ByteView>
  Btree<K, V> open(std::optional<tolv::TreeHeader> root) {
    return Btree<K, V>::create(root, PageHint::None, guard_, mem_).value();
  }
  // Every entry the iterator yields, as (key, value).
  static std::vector<Pair> drain(BtreeRangeIter it) {
    std::vector<Pair> out;
    for (;;) {
      auto next = it.next();
      EXPECT_TRUE(next.ok()) << next.error().to_string();
      if (!next.ok() || !*next) return out;
      out.push_back({bytes_of((*next)->key()), bytes_of((*next)->value())});
    }
  }
  // A missing bound leaves that side open; the lower bound is inclusive and only the upper one can
  // be switched.
  std::vector<Pair> range_of(const Tree4& tree, std::optional<uint32_t> lower, std::optional<uint32_t> upper,
                             bool upper_included) {
    // KeyRange holds views, so these copies own the bytes and outlive both the range and the
    // drain.
    const Bytes lo = lower ? key4(*lower) : Bytes();
    const Bytes hi = upper ? key4(*upper) : Bytes();
    KeyRange range;
    if (lower) range.lower = ByteView(lo);
    if (upper) range.upper = UpperBound{ByteView(hi), upper_included};
    auto it = tree.range(range);
    EXPECT_TRUE(it.ok());
    return it.ok() ? drain(std::move(it).value()) : std::vector<Pair>{};
  }

  std::shared_ptr<btree_test::MemoryFile> file_ = std::make_shared<btree_test::MemoryFile>();
  // Declared after file_, because members are initialised in declaration order and the manager is
  // opened on that file.
  std::shared_ptr<tolv::PageManager> mem_ = btree_test::open_memory(file_);
  tolv::GuardedPageTracker tracker_;
  std::shared_ptr<tolv::TransactionGuard> guard_ =
      std::make_shared<tolv::TransactionGuard>(tolv::TransactionGuard::unregistered());
};

// Reads the keys as big-endian, so that byte order and number order agree: 00 00 01 2c is 300.
// Needs keys of at least four bytes.
std::vector<uint32_t> keys_of(const std::vector<Pair>& pairs) {
  std::vector<uint32_t> out;
  for (const Pair& p : pairs) {
    out.push_back(uint32_t{p.key[0]} << 24 | uint32_t{p.key[1]} << 16 | uint32_t{p.key[2]} << 8 | p.key[3]);
  }
  return out;
}

// No root is a valid empty tree: reads answer none and not an error, the visitor is never called,
// and the checksum check holds because there is no page to fail.
TEST_F(BtreeReadTest, EmptyTree) {
  const Tree4 tree = open(std::nullopt);
  EXPECT_FALSE(tree.get(key4(1)).value());
  EXPECT_FALSE(tree.last().value());
  EXPECT_TRUE(drain(tree.range().value()).empty());
  EXPECT_EQ(tree.len(), 0u);
  const tolv::UntypedBtree untyped(std::nullopt, 4, VAR, mem_);
  int visits = 0;
  EXPECT_TRUE(untyped
                  .visit_pages([&](const tolv::PagePath&) -> tolv::Result<void, tolv::StorageError> {
                    ++visits;
                    return {};
                  })
                  .ok());
  EXPECT_EQ(visits, 0);
  EXPECT_TRUE(untyped.verify_checksum().value());
}

TEST_F(BtreeReadTest, LookupsInTreesOfEveryHeight) {
  for (size_t n : {1u, 4u, 5u, 40u, 500u}) {
    SCOPED_TRACE("pairs " + std::to_string(n));
    const std::vector<Pair> pairs = btree_test::numbered_pairs(n);
    const BuiltTree built = build(pairs);
    const Tree4 tree = open(built.header);
    for (const Pair& p : pairs) {
      auto found = tree.get(p.key).value();
      ASSERT_TRUE(found);
      EXPECT_EQ(bytes_of(found->value()), p.value);
    }
    // Keys are multiples of 10 from 10 up. 0 and 5 lie below the first, 15 between two keys or
    // past the only one, and 10 * n + 15 beyond the last.
    for (uint32_t absent : {0u, 5u, 15u, 10u * static_cast<uint32_t>(n) + 15u})
      EXPECT_FALSE(tree.get(key4(absent)).value());
    auto last = tree.last().value();
    ASSERT_TRUE(last);
    EXPECT_EQ(bytes_of(last->first.bytes()), pairs.back().key);
    EXPECT_EQ(bytes_of(last->second.bytes()), pairs.back().value);
    EXPECT_EQ(drain(tree.range().value()).size(), n);
  }
}

TEST_F(BtreeReadTest, LastEntryGuardsShareTheLeaf) {
  const Tree4 tree = open(build(btree_test::numbered_pairs(3)).header);
  auto last = tree.last().value();
  ASSERT_TRUE(last);
  const auto* key_page = std::get_if<tolv::PageHandle>(&last->first.page());
  const auto* value_page = std::get_if<tolv::PageHandle>(&last->second.page());
  ASSERT_TRUE(key_page && value_page);
  // The same buffer pointer shows that the guards share one page and that neither holds a copy.
  // Dropping the key guard next must not release the page under the value.
  EXPECT_EQ(key_page->buffer(), value_page->buffer());
  { auto key = std::move(last->first); }
  EXPECT_EQ(bytes_of(last->second.bytes()), b("v30"));
}

TEST_F(BtreeReadTest, GuardsOutliveTheHandle) {
  std::optional<tolv::AccessGuard<ByteView>> value;
  {
    const Tree4 tree = open(build(btree_test::numbered_pairs(20)).header);
    // Moved out of the tree's scope: the guard itself has to keep the leaf, because the handle is
    // gone when the value is read.
    value = std::move(tree.get(key4(70)).value());
  }
  EXPECT_EQ(bytes_of(value->bytes()), b("v70"));
}

TEST_F(BtreeReadTest, RangeBoundsInOneLeaf) {
  // One leaf holding 10, 20, 30, 40.
  const Tree4 tree = open(build(btree_test::numbered_pairs(4)).header);
  struct Row {
    std::optional<uint32_t> lower, upper;
    bool upper_included;
    std::vector<uint32_t> expected;
  };
  // The rows with equal bounds show the two upper modes: 30 to 30 included gives one key, excluded
  // gives none. Bounds in the wrong order, 40 to 20, give an empty range and no error.
  const Row rows[] = {
      {std::nullopt, std::nullopt, true, {10, 20, 30, 40}},
      {20, 40, false, {20, 30}},
      {20, 40, true, {20, 30, 40}},
      {25, 35, false, {30}},
      {31, 39, true, {}},
      {50, std::nullopt, true, {}},
      {30, 30, true, {30}},
      {25, 25, true, {}},
      {30, 30, false, {}},
      {40, 20, true, {}},
      {std::nullopt, 5, true, {}},
      {std::nullopt, 10, false, {}},
      {std::nullopt, 10, true, {10}},
      {5, std::nullopt, true, {10, 20, 30, 40}},
      {40, std::nullopt, true, {40}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(keys_of(range_of(tree, r.lower, r.upper, r.upper_included)), r.expected)
        << (r.lower ? std::to_string(*r.lower) : "-") << ".." << (r.upper ? std::to_string(*r.upper) : "-")
        << (r.upper_included ? " included" : " excluded");
  }
}

TEST_F(BtreeReadTest, RangesAgreeWithAModel) {
  const std::vector<Pair> pairs = btree_test::numbered_pairs(300);
  std::map<uint32_t, Bytes> model;
  for (const Pair& p : pairs) model[keys_of({p})[0]] = p.value;
  for (btree_test::TreeShape shape :
       {btree_test::TreeShape{1, 3}, btree_test::TreeShape{4, 3}, btree_test::TreeShape{7, 5}}) {
    const Tree4 tree = open(build(pairs, 4, VAR, shape).header);
    constexpr uint32_t SEED = 42;
    // Restarted for each shape, so the same 300 ranges are tried on three different trees.
    std::mt19937 rng(SEED);
    for (int i = 0; i < 300; ++i) {
      const bool has_lower = rng() % 4 != 0;
      const bool has_upper = rng() % 4 != 0;
      // Bounds run to 3099 while the largest key is 3000, so ranges past the end and reversed ones
      // can turn up. Both are drawn even when unused, which keeps the sequence independent of the
      // two choices above.
      const uint32_t lower = rng() % 3100;
      const uint32_t upper = rng() % 3100;
      const bool included = rng() % 2 == 0;
      std::vector<uint32_t> expected;
      for (const auto& [k, v] : model) {
        if (has_lower && k < lower) continue;
        if (has_upper && (included ? k > upper : k >= upper)) continue;
        expected.push_back(k);
      }
      ASSERT_EQ(keys_of(range_of(tree, has_lower ? std::optional(lower) : std::nullopt,
                                 has_upper ? std::optional(upper) : std::nullopt, included)),
                expected)
          << "seed " << SEED << " step " << i;
    }
  }
}

// Separators are upper bounds only: after deletions a branch may keep a separator above its child's
// largest key.
TEST_F(BtreeReadTest, SeparatorsAreUpperBoundsOnly) {
  const std::vector<Pair> left = btree_test::numbered_pairs(2, 10, 10);   // 10, 20
  const std::vector<Pair> right = btree_test::numbered_pairs(2, 10, 30);  // 30, 40
  const BuiltTree l = build(left);
  const BuiltTree r = build(right);
  tolv::BranchBuilder builder(*mem_, tracker_, 2, 4);
  // 25 is above 20, the left leaf's largest key, as if a 25 had been deleted.
  const Bytes separator = key4(25);  // the builder borrows the key until it builds
  builder.push_child(l.header.root, l.header.checksum);
  builder.push_key(separator);
  builder.push_child(r.header.root, r.header.checksum);
  tolv::WritablePage root = builder.build().value();
  const tolv::TreeHeader header(root.get_page_number(), tolv::btree_base::branch_checksum(root, 4).value(), 4);
  { tolv::WritablePage released = std::move(root); }
  const Tree4 tree = open(header);
  // 22 is below the separator, so the search enters the left leaf, finds nothing from 22 on there
  // and has to move to the next leaf instead of ending the range.
  EXPECT_EQ(keys_of(range_of(tree, 22, std::nullopt, true)), (std::vector<uint32_t>{30, 40}));
  // The same step to the right leaf meets 30, which is above 25, so the range ends empty.
  EXPECT_EQ(keys_of(range_of(tree, 21, 25, true)), std::vector<uint32_t>{});
  EXPECT_EQ(keys_of(range_of(tree, 15, 25, true)), std::vector<uint32_t>{20});
  EXPECT_EQ(keys_of(range_of(tree, 15, 35, false)), (std::vector<uint32_t>{20, 30}));
  // 25 equals the separator and leads to the left leaf, where no such key exists: a separator is
  // not an entry.
  EXPECT_FALSE(tree.get(key4(25)).value());
  EXPECT_TRUE(tree.get(key4(30)).value());
  EXPECT_TRUE(tolv::UntypedBtree(header, 4, VAR, mem_).verify_checksum().value());
}

TEST_F(BtreeReadTest, ReadErrorWhileStepping) {
  const BuiltTree built = build(btree_test::numbered_pairs(40), 4, VAR, {4, 3});
  // The commit puts the pages into the file and clearing the cache drops them from memory, so the
  // next leaf needs a real file read, which reads_left = 0 then refuses.
  ASSERT_TRUE(mem_->commit(built.header, std::nullopt, 1, false, tolv::TrimPolicy::Never).ok());
  mem_->clear_read_cache();
  const Tree4 tree = open(built.header);
  BtreeRangeIter it = tree.range().value();
  ASSERT_TRUE(it.next().value());  // the first leaf is held by the front position
  file_->reads_left = 0;
  size_t entries = 1;
  for (;;) {
    auto next = it.next();
    if (!next.ok()) {
      EXPECT_TRUE(next.error().is<tolv::StorageError::Io>()) << next.error().to_string();
      break;
    }
    ASSERT_TRUE(*next) << "ended without the error";
    ++entries;
  }
  // Leaves hold 4 pairs, so three more entries come from the leaf in hand before the failing read.
  EXPECT_EQ(entries, 4u);  // the rest of the first leaf
  // The error is reported once; after it the iterator answers with the end. A caller must stop at
  // the error, since a later end does not mean that the range was complete.
  for (int i = 0; i < 3; ++i) {
    auto later = it.next();
    ASSERT_TRUE(later.ok());
    EXPECT_FALSE(*later);
  }
}

TEST_F(BtreeReadTest, UnreadableRootFailsTheHandle) {
  const BuiltTree built = build(btree_test::numbered_pairs(10));
  ASSERT_TRUE(mem_->commit(built.header, std::nullopt, 1, false, tolv::TrimPolicy::Never).ok());
  mem_->clear_read_cache();
  file_->reads_left = 0;
  // create reads the root, so the failure shows here and not at the first lookup. The fixture's
  // open is avoided because it would call value() on the error.
  auto tree = Tree4::create(built.header, PageHint::None, guard_, mem_);
  ASSERT_FALSE(tree.ok());
  EXPECT_TRUE(tree.error().is<tolv::StorageError::Io>());
}

// Every (key type, value type) instance the engine stores reads its own tree.
template <class K, class V>
void check_instance(tolv::PageManager& mem, tolv::GuardedPageTracker& tracker,
                    std::shared_ptr<tolv::PageManager> shared, std::vector<Pair> pairs) {
  SCOPED_TRACE(tolv::TypeDescription<K>::type_name());
  const auto k = tolv::TypeDescription<K>::fixed_width;
  const auto v = tolv::TypeDescription<V>::fixed_width;
  const BuiltTree built = btree_test::build_tree(mem, tracker, pairs, k, v);
  const auto tree = Btree<K, V>::create(built.header, PageHint::None, nullptr, shared).value();
  for (const Pair& p : pairs) {
    auto found = tree.get(p.key).value();
    ASSERT_TRUE(found);
    EXPECT_EQ(bytes_of(found->bytes()), p.value);
  }
  auto last = tree.last().value();
  ASSERT_TRUE(last);
  EXPECT_EQ(bytes_of(last->first.bytes()), pairs.back().key);
  auto it = tree.range().value();
  size_t n = 0;
  while (auto e = it.next().value()) {
    EXPECT_EQ(bytes_of(e->key()), pairs[n].key);
    ++n;
  }
  EXPECT_EQ(n, pairs.size());
}

TEST_F(BtreeReadTest, EveryInstance) {
  std::vector<Pair> text, arrays32, arrays36, savepoints, pages, allocator;
  for (uint32_t i = 0; i < 30; ++i) {
    // The letter wraps after 26, so entry 26 is "tablea26" and is added after "tablez25"; the sort
    // below restores key order.
    text.push_back({b("table" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i)), b("def")});
    arrays32.push_back({Bytes(32, static_cast<uint8_t>(i)), b("block")});
    arrays36.push_back({Bytes(36, static_cast<uint8_t>(i)), b("coin")});
    const auto sp = tolv::SavepointId{uint64_t{i} * 100}.to_bytes();
    savepoints.push_back({Bytes(sp.begin(), sp.end()), b("savepoint")});
    const auto tp = tolv::TransactionIdWithPagination{i / 3, i % 3}.to_bytes();
    pages.push_back({Bytes(tp.begin(), tp.end()), b("pages")});
    const auto ak = tolv::AllocatorStateKey::region_key(i * 300).to_bytes();
    allocator.push_back({Bytes(ak.begin(), ak.end()), b("alloc")});
  }
  std::sort(text.begin(), text.end(), [](const Pair& x, const Pair& y) { return x.key < y.key; });
  const auto tk = tolv::AllocatorStateKey::region_tracker().to_bytes();
  // These two keys sort after the region keys, the tracker before the transaction id, so appending
  // keeps the order.
  allocator.push_back({Bytes(tk.begin(), tk.end()), b("tracker")});
  const auto tx = tolv::AllocatorStateKey::transaction_id().to_bytes();
  allocator.push_back({Bytes(tx.begin(), tx.end()), Bytes(8, 7)});

  check_instance<std::string_view, tolv::StoredTableDefinition>(*mem_, tracker_, mem_, text);
  check_instance<std::string_view, ByteView>(*mem_, tracker_, mem_, text);
  // Unit keys are equal to one another, so one entry is the most such a tree can hold.
  check_instance<tolv::Unit, tolv::SavepointId>(*mem_, tracker_, mem_, {{Bytes{}, Bytes(8, 3)}});
  check_instance<tolv::SavepointId, tolv::SerializedSavepoint>(*mem_, tracker_, mem_, savepoints);
  check_instance<tolv::TransactionIdWithPagination, tolv::PageList>(*mem_, tracker_, mem_, pages);
  check_instance<tolv::AllocatorStateKey, ByteView>(*mem_, tracker_, mem_, allocator);
  check_instance<std::array<uint8_t, 32>, ByteView>(*mem_, tracker_, mem_, arrays32);
  check_instance<std::array<uint8_t, 36>, ByteView>(*mem_, tracker_, mem_, arrays36);
}

// The unit key compares Equal to everything, so the one-entry tree always yields its entry.
TEST_F(BtreeReadTest, UnitKeyFindsTheSingleEntry) {
  const BuiltTree built = build({{Bytes{}, Bytes(8, 9)}}, 0, 8);
  const auto tree = open<tolv::Unit, tolv::SavepointId>(built.header);
  auto found = tree.get(Bytes{}).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->value().value, 0x0909090909090909u);
}

TEST_F(BtreeReadTest, TableRangeStepsShareThePage) {
  const BuiltTree built = build(btree_test::numbered_pairs(6));
  const Tree4 tree = open(built.header);
  tolv::TableRange<Key4, ByteView> range(tree.range().value(), guard_);
  std::vector<uint32_t> keys;
  while (auto entry = range.next().value()) {
    auto [key, value] = std::move(*entry);
    keys.push_back(keys_of({{bytes_of(key.bytes()), {}}})[0]);
    { auto released = std::move(key); }
    // The value stays readable after its key was released: each guard holds the page on its own.
    EXPECT_EQ(bytes_of(value.bytes()), b("v" + std::to_string(keys.back())));
  }
  EXPECT_EQ(keys, (std::vector<uint32_t>{10, 20, 30, 40, 50, 60}));
}

// A table's range steps along a leaf on its own; it must yield exactly the entries, bytes and pages of
// the iterator's general step, whatever the bounds and wherever they fall among the leaves.
TEST_F(BtreeReadTest, TableRangeYieldsWhatTheIteratorYields) {
  struct Row {
    size_t pairs;
    btree_test::TreeShape shape;
  };
  const Row rows[] = {{1, {4, 3}}, {5, {1, 3}}, {40, {4, 3}}, {300, {7, 5}}, {300, {13, 3}}};
  constexpr uint32_t SEED = 7;
  // One generator runs through the rows, so a failing step can be repeated only by running the
  // steps before it.
  std::mt19937 rng(SEED);
  for (const Row& row : rows) {
    const std::vector<Pair> pairs = btree_test::numbered_pairs(row.pairs);
    const Tree4 tree = open(build(pairs, 4, VAR, row.shape).header);
    const uint32_t span = static_cast<uint32_t>(10 * row.pairs + 20);
    for (int i = 0; i < 100; ++i) {
      SCOPED_TRACE("seed " + std::to_string(SEED) + " pairs " + std::to_string(row.pairs) + " step " +
                   std::to_string(i));
      const Bytes lo = key4(rng() % span);
      const Bytes hi = key4(rng() % span);
      KeyRange range;
      // Every fourth range has no lower bound and every third no upper one; steps 0, 12, 24 and so
      // on have neither. The two keys are drawn independently, so some ranges may be reversed.
      if (i % 4 != 0) range.lower = ByteView(lo);
      if (i % 3 != 0) range.upper = UpperBound{ByteView(hi), rng() % 2 == 0};
      using Seen = std::tuple<Bytes, Bytes, uint64_t>;
      std::vector<Seen> plain;
      BtreeRangeIter it = tree.range(range).value();
      while (auto entry = it.next().value()) {
        plain.emplace_back(bytes_of(entry->key()), bytes_of(entry->value()),
                           entry->page().get_page_number().to_packed());
      }
      std::vector<Seen> table;
      tolv::TableRange<Key4, ByteView> steps(tree.range(range).value(), guard_);
      while (auto entry = steps.next().value()) {
        const auto& page = std::get<tolv::PageHandle>(entry->first.page());
        // Key and value of a step come from one leaf. The page number goes into the comparison as
        // well, so equal bytes read from a different page would count as a difference.
        EXPECT_EQ(page.get_page_number(), std::get<tolv::PageHandle>(entry->second.page()).get_page_number());
        table.emplace_back(bytes_of(entry->first.bytes()), bytes_of(entry->second.bytes()),
                           page.get_page_number().to_packed());
      }
      ASSERT_EQ(table, plain);
      // Asking again after the end must answer the end again.
      EXPECT_FALSE(steps.next().value());
    }
  }
}

}  // namespace
