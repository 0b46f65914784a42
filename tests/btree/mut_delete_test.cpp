// Deletion: the leaf outcomes and their thresholds (P / 2 in place, P / 3 underfull), the removed value's
// three forms, and the repair of a branch from its child's outcome (rewrite, emptied child, merges with
// and without a split, the huge neighbour, underfull and dissolved branches, collapse of the root), on
// trees of 512-byte pages built page by page.
#include <gtest/gtest.h>

#include "tests/btree/mut_fixture.h"

namespace mut_test {
namespace {

using Db = TreeDb<std::string_view, ByteView>;
using tolv::PLACEHOLDER_CHECKSUM;
constexpr uint32_t P = 512;  // P / 2 = 256, P / 3 = 170

struct Removed {
  std::optional<tolv::UntypedValueGuard> value;
};

Removed remove(Db& db, std::optional<TreeHeader>& root, const std::string& key, bool flag = true) {
  auto m = db.mutator(root, flag);
  auto r = m.delete_key(view(key));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  if (!r.ok()) return {};
  return Removed{std::move(*r)};
}

enum class Form { Shared = 0, Writable = 1, Owned = 2, Detached = 3 };
Form form_of(const tolv::UntypedValueGuard& g) {
  return static_cast<Form>(g.page.index());
}

bool on_list(const std::vector<PageNumber>& list, PageNumber p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

using Keys = std::vector<std::string>;

TEST(MutDeleteTest, EmptyTreeAndAbsentKeyChangeNothing) {
  Db db(P);
  db.begin_raw();
  std::optional<TreeHeader> none;
  EXPECT_FALSE(remove(db, none, "a").value);
  EXPECT_FALSE(none);
  db.abort();

  for (const bool committed : {true, false}) {
    std::optional<TreeHeader> root =
        make_tree(db, branch({leaf({{"a", 100}, {"b", 100}}), leaf({{"c", 100}, {"d", 100}})}), committed);
    const TreeHeader before = *root;
    const Node shape = inspect(db.mem(), db.types(), root);
    EXPECT_FALSE(remove(db, root, "bb").value);
    EXPECT_EQ(*root, before);
    const Node after = inspect(db.mem(), db.types(), root);
    EXPECT_EQ(after.child(0).page, shape.child(0).page);
    EXPECT_EQ(after.child(0).checksum, shape.child(0).checksum);
    EXPECT_TRUE(db.freed().pages.empty());
    db.abort();
  }
}

TEST(MutDeleteTest, OnlyEntryEmptiesTheTree) {
  for (const bool committed : {true, false}) {
    Db db(P);
    std::optional<TreeHeader> root = make_tree(db, leaf({{"a", 30}}), committed);
    const PageNumber page = root->root;
    Removed r = remove(db, root, "a");
    ASSERT_TRUE(r.value);
    EXPECT_EQ(Bytes(r.value->bytes().begin(), r.value->bytes().end()), value_for("a", 30));
    EXPECT_FALSE(root);
    EXPECT_EQ(on_list(db.freed().pages, page), committed);
    EXPECT_EQ(form_of(*r.value), committed ? Form::Shared : Form::Detached);
  }
}

// Removal from a root leaf, by who wrote the leaf, the flag, and what remains.
TEST(MutDeleteTest, RootLeafOutcomes) {
  struct Case {
    const char* name;
    bool committed;
    bool flag;
    size_t other;                   // value length of the pair that stays with "a"
    std::optional<bool> same_page;  // none: the freed page may be taken again at once
    Form form;
  };
  const Case cases[] = {
      // Remaining 4 + 8 + 1 + 300 >= 256: edited in place, the pair leaves with the guard.
      {"own leaf, half full", false, true, 300, true, Form::Writable},
      {"own leaf, flag clear", false, false, 300, false, Form::Shared},
      {"committed leaf", true, true, 300, false, Form::Shared},
      // Remaining 4 + 8 + 1 + 200 in [170, 256): rebuilt, the own old leaf freed at once.
      {"own leaf, a third full", false, true, 200, false, Form::Detached},
      // Remaining below 170: underfull, rebuilt alone at the root.
      {"own leaf, underfull", false, true, 50, std::nullopt, Form::Detached},
      {"committed leaf, underfull", true, true, 50, false, Form::Shared},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db db(P);
    std::optional<TreeHeader> root = make_tree(db, leaf({{"a", 100}, {"b", c.other}}), c.committed);
    const PageNumber page = root->root;
    Removed r = remove(db, root, "a", c.flag);
    ASSERT_TRUE(r.value);
    EXPECT_EQ(form_of(*r.value), c.form);
    EXPECT_EQ(root->length, 1u);
    EXPECT_EQ(root->checksum, PLACEHOLDER_CHECKSUM);
    if (c.same_page == true) {
      EXPECT_EQ(root->root, page);
      // The pair is still on the page the guard holds; its release removes it.
      const auto& page = std::get<tolv::WritablePage>(r.value->page);
      EXPECT_EQ(page.get_page_number(), root->root);
      EXPECT_EQ(tolv::LeafAccessor(page.memory(), std::nullopt, std::nullopt).num_pairs(), 2u);
      EXPECT_EQ(Bytes(r.value->bytes().begin(), r.value->bytes().end()), value_for("a", 100));
      { tolv::AccessGuard<ByteView> released = std::move(*r.value).into_guard<ByteView>(); }
    } else {
      if (c.same_page) {
        EXPECT_NE(root->root, page);
      }
      EXPECT_EQ(on_list(db.freed().pages, page), c.form == Form::Shared);
      EXPECT_EQ(Bytes(r.value->bytes().begin(), r.value->bytes().end()), value_for("a", 100));
      r.value.reset();
    }
    EXPECT_EQ(inspect(db.mem(), db.types(), root).keys, Keys{"b"});
    db.settle_freed();
    EXPECT_TRUE(db.commit_root(root).ok());
  }
}

// A removed value whose leaf was freed at once keeps its bytes, also after the page is taken again.
TEST(MutDeleteTest, ValueOfAFreedLeafStaysReadable) {
  Db db(P);
  std::optional<TreeHeader> root = make_tree(db, leaf({{"a", 100}, {"b", 200}}), false);
  const PageNumber page = root->root;
  Removed r = remove(db, root, "a");
  ASSERT_TRUE(r.value);
  ASSERT_EQ(form_of(*r.value), Form::Detached);
  EXPECT_FALSE(db.mem().uncommitted(page));
  {
    auto m = db.mutator(root, true);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(m.insert(view("k" + std::to_string(i)), Bytes(100, 0xEE)).ok());
  }
  EXPECT_EQ(Bytes(r.value->bytes().begin(), r.value->bytes().end()), value_for("a", 100));
}

// At a branch: a leaf of two pairs whose remaining pair is under a third of a page is merged with its
// neighbour (child 1 for child 0, else the child before it); a leaf of one pair is dropped with one
// separator (the one after it, or for the last child the one before it).
TEST(MutDeleteTest, UnderfullAndEmptiedLeavesAtABranch) {
  const Spec shape =
      branch({leaf({{"a", 40}, {"b", 40}}), leaf({{"c", 40}}), leaf({{"d", 40}, {"e", 40}}), leaf({{"f", 40}})});
  struct Case {
    const char* key;
    Keys separators;
    std::vector<Keys> leaves;
  };
  const Case cases[] = {
      {"a", {"c", "e"}, {{"b", "c"}, {"d", "e"}, {"f"}}},  // child 0 merges with child 1
      {"d", {"b", "e"}, {{"a", "b"}, {"c", "e"}, {"f"}}},  // child 2 merges with child 1
      {"c", {"b", "e"}, {{"a", "b"}, {"d", "e"}, {"f"}}},  // child 1 emptied: separator 1 goes
      {"f", {"b", "c"}, {{"a", "b"}, {"c"}, {"d", "e"}}},  // the last child emptied: separator 2 goes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Db db(P);
    std::optional<TreeHeader> root = make_tree(db, shape, true);
    ASSERT_TRUE(remove(db, root, c.key).value);
    const Node after = inspect(db.mem(), db.types(), root);
    EXPECT_EQ(after.keys, c.separators);
    ASSERT_EQ(after.children.size(), c.leaves.size());
    for (size_t i = 0; i < c.leaves.size(); ++i) EXPECT_EQ(after.child(i).keys, c.leaves[i]);
    EXPECT_TRUE(placeholders_mark_written_pages(db.mem(), after));
    EXPECT_TRUE(db.commit_root(root).ok());
  }
}

// A branch of two children that keeps one collapses at the root: the remaining child becomes the root,
// with its recorded checksum when it was untouched, or with the placeholder when it is a merged leaf.
TEST(MutDeleteTest, RootBranchCollapses) {
  Db db(P);
  std::optional<TreeHeader> root = make_tree(db, branch({leaf({{"a", 40}}), leaf({{"b", 300}, {"c", 100}})}), true);
  const Node before = inspect(db.mem(), db.types(), root);
  ASSERT_TRUE(remove(db, root, "a").value);
  EXPECT_EQ(root->root, before.child(1).page);
  EXPECT_EQ(root->checksum, before.child(1).checksum);
  EXPECT_EQ(root->length, 2u);
  EXPECT_TRUE(db.commit_root(root).ok());

  Db db2(P);
  root = make_tree(db2, branch({leaf({{"a", 40}, {"b", 40}}), leaf({{"c", 40}, {"d", 40}})}), true);
  ASSERT_TRUE(remove(db2, root, "a").value);
  const Node merged = inspect(db2.mem(), db2.types(), root);
  EXPECT_TRUE(merged.leaf);
  EXPECT_EQ(merged.keys, (Keys{"b", "c", "d"}));
  EXPECT_EQ(root->checksum, PLACEHOLDER_CHECKSUM);
  EXPECT_TRUE(db2.commit_root(root).ok());
}

// Two leaves whose merge needs more than a page are rebuilt as two, divided at half of their pair bytes;
// the branch keeps its children and the new separator is the first leaf's last key.
TEST(MutDeleteTest, MergedLeavesOverAPageSplitAgain) {
  Db db(P);
  std::optional<TreeHeader> root = make_tree(
      db, branch({leaf({{"a", 40}, {"b", 40}}), leaf({{"c", 150}, {"d", 150}, {"e", 150}}), leaf({{"f", 10}})}), true);
  const Node before = inspect(db.mem(), db.types(), root);
  ASSERT_TRUE(remove(db, root, "a").value);  // b (41) + c, d, e (453) + 4 + 8 * 4 > 512
  const Node after = inspect(db.mem(), db.types(), root);
  ASSERT_EQ(after.children.size(), 3u);
  EXPECT_EQ(after.child(0).keys, (Keys{"b", "c", "d"}));
  EXPECT_EQ(after.child(1).keys, Keys{"e"});
  EXPECT_EQ(after.keys, (Keys{"d", "e"}));
  EXPECT_EQ(after.child(2).page, before.child(2).page);
  EXPECT_TRUE(on_list(db.freed().pages, before.child(1).page));
  EXPECT_TRUE(db.commit_root(root).ok());
}

// A neighbour that is one pair of at least a page is never merged with: the underfull leaf is rebuilt
// alone and may stay under a third of a page.
TEST(MutDeleteTest, HugeNeighbourIsNotMerged) {
  for (const char* key : {"a", "z"}) {
    SCOPED_TRACE(key);
    Db db(P);
    const Spec shape = key[0] == 'a' ? branch({leaf({{"a", 40}, {"b", 40}}), leaf({{"m", P}})})
                                     : branch({leaf({{"m", P}}), leaf({{"y", 40}, {"z", 40}})});
    std::optional<TreeHeader> root = make_tree(db, shape, true);
    const Node before = inspect(db.mem(), db.types(), root);
    ASSERT_TRUE(remove(db, root, key).value);
    const Node after = inspect(db.mem(), db.types(), root);
    ASSERT_EQ(after.children.size(), 2u);
    const size_t huge = key[0] == 'a' ? 1 : 0;
    EXPECT_EQ(after.child(huge).page, before.child(huge).page);
    EXPECT_EQ(after.child(huge).checksum, before.child(huge).checksum);
    EXPECT_EQ(after.child(1 - huge).keys, Keys{key[0] == 'a' ? "b" : "y"});
    EXPECT_LT(after.child(1 - huge).used, P / 3);
    EXPECT_TRUE(db.commit_root(root).ok());
  }
}

// Branch repairs one level above the leaves, under a root of three branches; keys of 61 bytes make
// branches big enough to be neither underfull nor small. A dissolved child is grafted into its
// neighbour; an underfull one is merged with it, taking the separator between them as a key; a merge
// of more than a page with at least three keys splits again, its middle key moving up.
TEST(MutDeleteTest, BranchesMergeWithTheirNeighbour) {
  auto k = [](char c, int i) { return std::string(60, c) + std::to_string(i); };
  auto leaves = [&](char c, int n) {
    std::vector<Spec> out;
    for (int i = 0; i < n; ++i) out.push_back(leaf({{k(c, i), 10}}));
    return branch(out);
  };
  {
    SCOPED_TRACE("a dissolved first child grafts into child 1");
    Db db(P);
    std::optional<TreeHeader> root = make_tree(db, branch({leaves('a', 2), leaves('b', 2), leaves('c', 2)}), true);
    const Node before = inspect(db.mem(), db.types(), root);
    ASSERT_TRUE(remove(db, root, k('a', 0)).value);
    const Node after = inspect(db.mem(), db.types(), root);
    ASSERT_EQ(after.children.size(), 2u);
    EXPECT_EQ(after.keys, Keys{before.keys[1]});
    EXPECT_EQ(after.child(0).keys, (Keys{before.keys[0], before.child(1).keys[0]}));
    EXPECT_EQ(after.child(0).child(0).page, before.child(0).child(1).page);
    EXPECT_EQ(after.child(0).child(0).checksum, before.child(0).child(1).checksum);
    EXPECT_TRUE(on_list(db.freed().pages, before.child(1).page));
    EXPECT_TRUE(db.commit_root(root).ok());
  }
  {
    SCOPED_TRACE("an underfull child merges into one page");
    Db db(P);
    std::optional<TreeHeader> root = make_tree(db, branch({leaves('a', 3), leaves('b', 2), leaves('c', 2)}), true);
    const Node before = inspect(db.mem(), db.types(), root);
    ASSERT_TRUE(remove(db, root, k('a', 0)).value);  // child 0 keeps two leaves: 32 + 28 + 61 < 170
    const Node after = inspect(db.mem(), db.types(), root);
    ASSERT_EQ(after.children.size(), 2u);
    EXPECT_EQ(after.keys, Keys{before.keys[1]});
    EXPECT_EQ(after.child(0).keys, (Keys{k('a', 1), before.keys[0], k('b', 0)}));
    EXPECT_TRUE(on_list(db.freed().pages, before.child(0).page));
    EXPECT_TRUE(on_list(db.freed().pages, before.child(1).page));
    EXPECT_TRUE(db.commit_root(root).ok());
  }
  {
    SCOPED_TRACE("an underfull child merges and splits again");
    Db db(P);
    std::optional<TreeHeader> root = make_tree(db, branch({leaves('a', 3), leaves('b', 5), leaves('c', 2)}), true);
    const Node before = inspect(db.mem(), db.types(), root);
    ASSERT_TRUE(remove(db, root, k('a', 0)).value);  // six keys: 32 + 6 * 89 > 512, split 3 / 2
    const Node after = inspect(db.mem(), db.types(), root);
    ASSERT_EQ(after.children.size(), 3u);
    EXPECT_EQ(after.child(0).keys, (Keys{k('a', 1), before.keys[0], k('b', 0)}));
    EXPECT_EQ(after.keys, (Keys{k('b', 1), before.keys[1]}));
    EXPECT_EQ(after.child(1).keys, (Keys{k('b', 2), k('b', 3)}));
    EXPECT_EQ(after.child(2).page, before.child(2).page);
    EXPECT_TRUE(db.commit_root(root).ok());
  }
}

// With the flag clear nothing is edited in place, and every replaced page, those of this transaction
// included, goes onto the freed-page list.
TEST(MutDeleteTest, FlagClearListsEveryReplacedPage) {
  Db db(P);
  std::optional<TreeHeader> root =
      make_tree(db, branch({leaf({{"a", 100}, {"b", 100}, {"c", 100}}), leaf({{"d", 100}, {"e", 100}})}), false);
  const Node before = inspect(db.mem(), db.types(), root);
  Removed r = remove(db, root, "a", false);
  ASSERT_TRUE(r.value);
  EXPECT_EQ(form_of(*r.value), Form::Shared);
  EXPECT_EQ(db.freed().pages, (std::vector<PageNumber>{before.child(0).page, before.page}));
  EXPECT_TRUE(db.mem().uncommitted(before.page));
  EXPECT_NE(root->root, before.page);
  r.value.reset();
  db.settle_freed();
  EXPECT_TRUE(db.commit_root(root).ok());
}

// A rewritten child is written into a branch of this transaction in place, and into a copy of a
// committed one; untouched children keep their recorded checksums.
TEST(MutDeleteTest, RewrittenChildEntry) {
  for (const bool committed : {true, false}) {
    SCOPED_TRACE(committed ? "committed branch" : "branch of this transaction");
    Db db(P);
    std::optional<TreeHeader> root =
        make_tree(db, branch({leaf({{"a", 100}, {"b", 100}, {"c", 100}}), leaf({{"d", 100}, {"e", 100}, {"f", 100}})}),
                  committed);
    const Node before = inspect(db.mem(), db.types(), root);
    ASSERT_TRUE(remove(db, root, "f").value);  // 4 + 16 + 202 stays a third full: rebuilt, not merged
    const Node after = inspect(db.mem(), db.types(), root);
    EXPECT_EQ(after.page == before.page, !committed);
    EXPECT_EQ(after.child(0).page, before.child(0).page);
    EXPECT_EQ(after.child(0).checksum, before.child(0).checksum);
    EXPECT_EQ(after.child(1).keys, (Keys{"d", "e"}));
    EXPECT_TRUE(placeholders_mark_written_pages(db.mem(), after));
    EXPECT_TRUE(db.commit_root(root).ok());
  }
}

}  // namespace
}  // namespace mut_test
