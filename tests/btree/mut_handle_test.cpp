// The write handle: reserved values, in-place replacement, retain, the live-guard check, lookups on an
// empty tree; the commit's walks (finalizing checksums, visiting written leaves); and the extracting
// iteration with the settlement of the pages it replaced.
#include <gtest/gtest.h>

#include "tests/btree/mut_fixture.h"

namespace mut_test {
namespace {

using Db = TreeDb<std::string_view, ByteView>;
using tolv::PLACEHOLDER_CHECKSUM;
constexpr uint32_t P = 512;

std::string key_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%04d", i);
  return buf;
}

void fill(Db::Tree& tree, int n, size_t value_len = 40) {
  for (int i = 0; i < n; ++i) ASSERT_TRUE(tree.insert(view(key_of(i)), Bytes(value_len, 'v')).ok());
}

Bytes get(Db::Tree& tree, std::string_view key) {
  auto r = tree.get(view(key));
  EXPECT_TRUE(r.ok() && r->has_value()) << key;
  if (!r.ok() || !*r) return {};
  return Bytes((*r)->bytes().begin(), (*r)->bytes().end());
}

// A handle over `root` in the running transaction of `db`.
Db::Tree handle_over(Db& db, std::optional<TreeHeader> root) {
  return Db::Tree(root, std::make_shared<tolv::TransactionGuard>(tolv::TransactionId{1}, true), db.mem_ptr(),
                  std::make_shared<tolv::FreedPageList>(), db.tracker());
}

// Every entry of `node`'s subtree that lies on the path to `key` holds the placeholder, every other one
// does not.
void expect_placeholders_on_path(const Node& node, const std::string& key, bool on_path) {
  EXPECT_EQ(node.checksum == PLACEHOLDER_CHECKSUM, on_path) << node.page.to_string();
  if (node.leaf) return;
  size_t c = 0;
  while (c < node.keys.size() && node.keys[c] < key) ++c;
  for (size_t i = 0; i < node.children.size(); ++i) expect_placeholders_on_path(node.child(i), key, on_path && i == c);
}

TEST(MutHandleTest, EmptyTreeLengthAndLookups) {
  Db db(P);
  auto& tree = db.begin();
  EXPECT_EQ(*tree.len(), 0u);
  EXPECT_TRUE(*tree.is_empty());
  EXPECT_FALSE(tree.get(view("a"))->has_value());
  EXPECT_FALSE(tree.remove(view("a"))->has_value());
  EXPECT_FALSE(tree.get_root().has_value());
  EXPECT_TRUE(tree.retain().ok());
  EXPECT_TRUE(db.tracker()->tracker.is_empty());
  // Both locks are free again.
  { auto lock = tree.freed_pages()->mutex.lock(); }
  { auto lock = tree.allocated_pages()->mutex.lock(); }
}

TEST(MutHandleTest, ReserveGivesZeroBytesToFill) {
  Db db(P);
  auto& tree = db.begin();
  fill(tree, 30);
  {
    auto guard = tree.insert_reserve(view("k0007"), 8);
    ASSERT_TRUE(guard.ok());
    EXPECT_EQ(Bytes(guard->value().begin(), guard->value().end()), Bytes(8, 0));
    const Bytes filled = {1, 2, 3, 4, 5, 6, 7, 8};
    std::copy(filled.begin(), filled.end(), guard->value_mut().begin());
  }
  EXPECT_EQ(get(tree, "k0007"), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(*tree.len(), 30u);
  ASSERT_TRUE(db.commit().ok());
  db.verify_committed();
}

TEST(MutHandleDeathTest, PageListReservedShorterThanItsInitialForm) {
  using PageTables = TreeDb<tolv::TransactionIdWithPagination, tolv::PageList>;
  PageTables db(P);
  auto& tree = db.begin();
  const auto key = tolv::TransactionIdWithPagination{7, 0}.to_bytes();
  EXPECT_DEATH((void)tree.insert_reserve(key, 7), "assertion failed: data.len\\(\\) >= 8");
  auto guard = tree.insert_reserve(key, 8);
  ASSERT_TRUE(guard.ok());
  EXPECT_EQ(Bytes(guard->value().begin(), guard->value().end()), Bytes(8, 0));
}

// In place, in a tree of three levels written by this transaction: no page is allocated or freed, the
// path keeps its pages and takes the placeholder, every other entry keeps its checksum.
TEST(MutHandleTest, InPlaceReplacementMovesNoPage) {
  Db db(P);
  db.begin();
  fill(db.tree(), 400);
  ASSERT_EQ(db.check_structure(db.tree().get_root(), false).height, 3u);
  // Settle the checksums, so that the placeholders of the replacement stand out.
  tolv::UntypedBtreeMut untyped(db.tree().get_root(), std::nullopt, std::nullopt, db.mem_ptr(), nullptr);
  auto settled = untyped.finalize_dirty_checksums();
  ASSERT_TRUE(settled.ok());
  Db::Tree tree = handle_over(db, *settled);
  const std::set<PageNumber> pages = db.reachable(tree.get_root());
  const std::string key = key_of(277);
  ASSERT_TRUE(tree.insert_inplace(view(key), Bytes(40, 'w')).ok());  // same length
  ASSERT_TRUE(tree.insert_inplace(view(key), Bytes(12, 's')).ok());  // shorter
  EXPECT_EQ(get(tree, key), Bytes(12, 's'));
  EXPECT_EQ(get(tree, key_of(278)), Bytes(40, 'v'));
  EXPECT_EQ(tree.get_root()->root, (*settled)->root);
  EXPECT_EQ(tree.get_root()->length, 400u);
  EXPECT_EQ(db.reachable(tree.get_root()), pages);
  EXPECT_TRUE(tree.freed_pages()->pages.empty());
  expect_placeholders_on_path(inspect(db.mem(), db.types(), tree.get_root()), key, true);
}

TEST(MutHandleDeathTest, InPlaceReplacementPreconditions) {
  Db db(P);
  auto& tree = db.begin();
  EXPECT_DEATH((void)tree.insert_inplace(view("a"), {}), "Key not found \\(tree is empty\\)");
  fill(tree, 5);
  EXPECT_DEATH((void)tree.insert_inplace(view("zz"), {}), "assertion failed: found");
  EXPECT_DEATH((void)tree.insert_inplace(view(key_of(1)), Bytes(41, 'x')),
               "assertion failed: value.len\\(\\) <= old_len");
  ASSERT_TRUE(db.commit().ok());
  auto& next = db.begin();
  EXPECT_DEATH((void)next.insert_inplace(view(key_of(1)), {}),
               "assertion failed: self.mem.uncommitted\\(page.get_page_number\\(\\)\\)");
}

// Guards that hold the tree's pages or root keep every other operation away, with a clear stop.
TEST(MutHandleDeathTest, LiveGuardsStopTheNextOperation) {
  const char* message = "B-tree used while a value guard of it is live";
  Db db(P);
  auto& tree = db.begin();
  fill(tree, 12, 20);  // one root leaf of this transaction, well over half full
  {
    auto reserved = tree.insert_reserve(view("x"), 10);
    ASSERT_TRUE(reserved.ok());
    EXPECT_DEATH((void)tree.insert(view("y"), {}), message);
    EXPECT_DEATH((void)tree.get(view("y")), message);
  }
  {
    auto removed = tree.remove(view(key_of(3)));
    ASSERT_TRUE(removed.ok() && removed->has_value());
    ASSERT_TRUE((*removed)->guard().page().index() == 1) << "expected a removal on release";
    EXPECT_DEATH((void)tree.remove(view(key_of(4))), message);
    EXPECT_DEATH((void)tree.len(), message);
  }
  {
    auto extraction = tree.extract_range(view(key_of(10)));
    ASSERT_TRUE(extraction.ok());
    EXPECT_DEATH((void)tree.retain(), message);
  }
  EXPECT_TRUE(tree.insert(view("y"), {}).ok());  // all released
  EXPECT_FALSE(tree.get(view(key_of(3)))->has_value());
}

TEST(MutHandleTest, RetainOfACommittedTreeListsEveryOldPage) {
  Db db(P);
  db.begin();
  fill(db.tree(), 300);
  ASSERT_TRUE(db.commit().ok());
  const std::set<PageNumber> old_pages = db.reachable(db.committed_root());
  auto& tree = db.begin();
  ASSERT_TRUE(tree.retain().ok());
  EXPECT_FALSE(tree.get_root().has_value());
  const std::set<PageNumber> listed(tree.freed_pages()->pages.begin(), tree.freed_pages()->pages.end());
  EXPECT_EQ(listed, old_pages);
  // The pages the deletions wrote and replaced again were freed in the settlement.
  EXPECT_TRUE(db.tracker()->tracker.is_empty());
  ASSERT_TRUE(db.commit().ok());
}

TEST(MutHandleTest, RetainAfterChangesInTheSameTransaction) {
  Db db(P);
  db.begin();
  fill(db.tree(), 100);
  ASSERT_TRUE(db.commit().ok());
  auto& tree = db.begin();
  for (int i = 100; i < 200; ++i) ASSERT_TRUE(tree.insert(view(key_of(i)), Bytes(20, 'n')).ok());
  ASSERT_TRUE(tree.retain().ok());
  EXPECT_EQ(*tree.len(), 0u);
  fill(tree, 10);
  ASSERT_TRUE(db.commit().ok());
  db.verify_committed();
}

// --- the commit's walks --------------------------------------------------------------------------------

TEST(MutHandleTest, FinalizingACleanOrEmptyTreeReadsNothing) {
  Db db(P);
  tolv::UntypedBtreeMut empty(std::nullopt, std::nullopt, std::nullopt, db.mem_ptr(), nullptr);
  EXPECT_FALSE(empty.finalize_dirty_checksums()->has_value());
  size_t visits = 0;
  EXPECT_TRUE(empty
                  .visit_dirty_leaves([&](tolv::WritablePage) -> tolv::Result<void, tolv::StorageError> {
                    ++visits;
                    return {};
                  })
                  .ok());
  db.begin();
  fill(db.tree(), 200);
  ASSERT_TRUE(db.commit().ok());
  db.reopen(true);
  const uint64_t reads = db.disk().reads.load();
  tolv::UntypedBtreeMut clean(db.committed_root(), std::nullopt, std::nullopt, db.mem_ptr(), nullptr);
  EXPECT_EQ(*clean.finalize_dirty_checksums(), db.committed_root());
  EXPECT_TRUE(clean
                  .visit_dirty_leaves([&](tolv::WritablePage) -> tolv::Result<void, tolv::StorageError> {
                    ++visits;
                    return {};
                  })
                  .ok());
  EXPECT_EQ(visits, 0u);
  EXPECT_EQ(db.disk().reads.load(), reads);
}

// One change in a committed tree: the written path gets real checksums again, the other entries keep
// theirs, and the written leaves are exactly the visited ones.
TEST(MutHandleTest, FinalizingHashesTheWrittenPathOnly) {
  Db db(P);
  db.begin();
  fill(db.tree(), 400);
  ASSERT_TRUE(db.commit().ok());
  const Node before = inspect(db.mem(), db.types(), db.committed_root());
  auto& tree = db.begin();
  ASSERT_TRUE(tree.insert(view(key_of(150)), Bytes(30, 'c')).ok());
  const Node written = inspect(db.mem(), db.types(), tree.get_root());
  EXPECT_TRUE(placeholders_mark_written_pages(db.mem(), written));
  std::vector<PageNumber> visited;
  tolv::UntypedBtreeMut untyped(tree.get_root(), std::nullopt, std::nullopt, db.mem_ptr(), nullptr);
  ASSERT_TRUE(untyped
                  .visit_dirty_leaves([&](tolv::WritablePage page) -> tolv::Result<void, tolv::StorageError> {
                    visited.push_back(page.get_page_number());
                    return {};
                  })
                  .ok());
  ASSERT_EQ(visited.size(), 1u);
  auto final_root = untyped.finalize_dirty_checksums();
  ASSERT_TRUE(final_root.ok());
  TreeChecker checker(db.mem(), db.types());
  const TreeReport report = checker.check(*final_root, true);  // every recorded checksum is the page's own
  EXPECT_TRUE(report.ok()) << report.describe();
  const Node after = inspect(db.mem(), db.types(), *final_root);
  EXPECT_NE(after.checksum, PLACEHOLDER_CHECKSUM);
  // Untouched subtrees keep their pages and checksums.
  size_t kept = 0;
  for (size_t i = 0; i < after.children.size(); ++i) {
    if (after.child(i).page == before.child(i).page) {
      EXPECT_EQ(after.child(i).checksum, before.child(i).checksum);
      ++kept;
    }
  }
  EXPECT_EQ(kept + 1, after.children.size());
}

TEST(MutHandleTest, VisitingAWrittenRootLeafAndAMixedBranch) {
  Db db(P);
  db.begin();
  fill(db.tree(), 3);
  size_t visits = 0;
  tolv::UntypedBtreeMut leaf_root(db.tree().get_root(), std::nullopt, std::nullopt, db.mem_ptr(), nullptr);
  ASSERT_TRUE(leaf_root
                  .visit_dirty_leaves([&](tolv::WritablePage page) -> tolv::Result<void, tolv::StorageError> {
                    EXPECT_EQ(page.get_page_number(), db.tree().get_root()->root);
                    ++visits;
                    return {};
                  })
                  .ok());
  EXPECT_EQ(visits, 1u);
  db.abort();

  db.begin();
  fill(db.tree(), 30);
  ASSERT_TRUE(db.commit().ok());
  auto& tree = db.begin();
  ASSERT_TRUE(tree.insert(view(key_of(0)), Bytes(2, 'z')).ok());  // the first leaf only
  const Node root = inspect(db.mem(), db.types(), tree.get_root());
  ASSERT_GE(root.children.size(), 2u);
  std::vector<PageNumber> visited;
  tolv::UntypedBtreeMut mixed(tree.get_root(), std::nullopt, std::nullopt, db.mem_ptr(), nullptr);
  ASSERT_TRUE(mixed
                  .visit_dirty_leaves([&](tolv::WritablePage page) -> tolv::Result<void, tolv::StorageError> {
                    visited.push_back(page.get_page_number());
                    return {};
                  })
                  .ok());
  EXPECT_EQ(visited, std::vector<PageNumber>{root.child(0).page});
}

// --- extraction --------------------------------------------------------------------------------------

TEST(MutExtractTest, EmptyRangeYieldsNothing) {
  Db db(P);
  auto& tree = db.begin();
  {
    auto it = tree.extract_range(view("m"));
    ASSERT_TRUE(it.ok());
    EXPECT_FALSE(it->next()->has_value());
  }
  fill(tree, 50);
  {
    auto it = tree.extract_range(view(key_of(0)));  // nothing below the first key
    ASSERT_TRUE(it.ok());
    EXPECT_FALSE(it->next()->has_value());
    EXPECT_TRUE(it->pages_to_free().empty());
  }
  EXPECT_EQ(*tree.len(), 50u);
  EXPECT_TRUE(tree.freed_pages()->pages.empty());
}

TEST(MutExtractTest, ExtractingEverythingEmptiesTheTree) {
  Db db(P);
  db.begin();
  fill(db.tree(), 120);
  ASSERT_TRUE(db.commit().ok());
  auto& tree = db.begin();
  std::vector<std::pair<tolv::AccessGuard<std::string_view>, tolv::AccessGuard<ByteView>>> taken;
  {
    auto it = tree.extract_range(view("zzz"));
    ASSERT_TRUE(it.ok());
    for (;;) {
      auto entry = it->next();
      ASSERT_TRUE(entry.ok());
      if (!*entry) break;
      taken.push_back(std::move(**entry));
    }
  }
  EXPECT_FALSE(tree.get_root().has_value());
  ASSERT_EQ(taken.size(), 120u);
  for (int i = 0; i < 120; ++i) {
    EXPECT_EQ(taken[i].first.value(), key_of(i));
    EXPECT_EQ(Bytes(taken[i].second.bytes().begin(), taken[i].second.bytes().end()), Bytes(40, 'v'));
  }
  taken.clear();
  ASSERT_TRUE(db.commit().ok());
}

// Stopping after the first entry: only it is gone, and the release settles what its deletion replaced:
// pages of this transaction are freed, pages of the earlier commit go onto the freed-page list.
TEST(MutExtractTest, StoppingEarlySettlesTheReplacedPages) {
  Db db(P);
  db.begin();
  fill(db.tree(), 120);
  ASSERT_TRUE(db.commit().ok());
  auto& tree = db.begin();
  ASSERT_TRUE(tree.insert(view(key_of(1)), Bytes(41, 'w')).ok());  // the first leaf is now this transaction's
  const std::set<PageNumber> committed = db.reachable(db.committed_root());
  std::vector<PageNumber> replaced;
  const size_t listed_before = tree.freed_pages()->pages.size();  // the insert's replaced path
  {
    auto it = tree.extract_range(view("zzz"));
    ASSERT_TRUE(it.ok());
    auto entry = it->next();
    ASSERT_TRUE(entry.ok() && entry->has_value());
    EXPECT_EQ((*entry)->first.value(), key_of(0));
    replaced = it->pages_to_free();
    EXPECT_EQ(tree.freed_pages()->pages.size(), listed_before);  // nothing settled before the release
  }
  ASSERT_FALSE(replaced.empty());
  size_t own = 0;
  for (const PageNumber page : replaced) {
    const bool listed = std::find(tree.freed_pages()->pages.begin(), tree.freed_pages()->pages.end(), page) !=
                        tree.freed_pages()->pages.end();
    EXPECT_EQ(listed, committed.count(page) == 1) << page.to_string();
    if (!listed) {
      EXPECT_FALSE(db.mem().uncommitted(page));
      ++own;
    }
  }
  EXPECT_GT(own, 0u);
  EXPECT_EQ(*tree.len(), 119u);
  EXPECT_FALSE(tree.get(view(key_of(0)))->has_value());
  EXPECT_EQ(get(tree, key_of(1)), Bytes(41, 'w'));
  ASSERT_TRUE(db.commit().ok());
}

}  // namespace
}  // namespace mut_test
