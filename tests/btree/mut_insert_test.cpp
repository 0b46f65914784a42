// Insertion: the leaf and branch cases, root growth, where the old and the inserted values live, and the
// page-release rules, on trees of 512-byte pages with text keys.
#include <gtest/gtest.h>

#include "tests/btree/mut_fixture.h"

namespace mut_test {
namespace {

using Db = TreeDb<std::string_view, ByteView>;
using tolv::PLACEHOLDER_CHECKSUM;
constexpr uint32_t P = 512;

Bytes value_of(size_t n, uint8_t fill = 'v') {
  return Bytes(n, fill);
}

std::string key_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%03d", i);
  return buf;
}

void put(Db::Tree& tree, std::string_view key, const Bytes& value) {
  auto r = tree.insert(view(key), value);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

Bytes get(Db::Tree& tree, std::string_view key) {
  auto r = tree.get(view(key));
  EXPECT_TRUE(r.ok() && r->has_value()) << key;
  if (!r.ok() || !*r) return {};
  return Bytes((*r)->bytes().begin(), (*r)->bytes().end());
}

// Which form a returned old value takes.
enum class Form { Shared = 0, Writable = 1, Owned = 2, Detached = 3 };
Form form_of(const tolv::AccessGuard<ByteView>& g) {
  return static_cast<Form>(g.page().index());
}

TEST(MutInsertTest, IntoEmptyTreeMakesOneLeafRoot) {
  Db db(P);
  auto& tree = db.begin();
  auto r = tree.insert(view("a"), value_of(3));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  const TreeHeader root = *tree.get_root();
  EXPECT_EQ(root.checksum, PLACEHOLDER_CHECKSUM);
  EXPECT_EQ(root.length, 1u);
  const Node node = inspect(db.mem(), db.types(), root.root, root.checksum);
  EXPECT_TRUE(node.leaf);
  EXPECT_EQ(node.keys, std::vector<std::string>{"a"});
}

// Replacing the value of a present key, by where its leaf comes from: the old value comes back in the
// form the page-release rule gives it and stays readable after later changes; the length stays.
TEST(MutInsertTest, ReplacingReturnsTheOldValueInItsForm) {
  struct Case {
    const char* name;
    bool committed;  // the leaf comes from an earlier commit
    size_t new_len;  // 4: fits in place; 485: the leaf is rebuilt
    Form form;
    std::optional<bool> same_root;  // none: the freed page may be taken again at once
    bool old_on_freed_list;
  };
  const Case cases[] = {
      {"in place in a leaf of this transaction", false, 4, Form::Owned, true, false},
      {"rebuilt leaf of this transaction, freed at once", false, 485, Form::Detached, std::nullopt, false},
      {"rebuilt leaf of an earlier commit", true, 4, Form::Shared, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db db(P);
    db.begin();
    put(db.tree(), "a", value_of(10, 'a'));
    put(db.tree(), "b", value_of(10, 'b'));
    if (c.committed) {
      ASSERT_TRUE(db.commit().ok());
      db.begin();
    }
    auto& tree = db.tree();
    const TreeHeader before = *tree.get_root();
    auto r = tree.insert(view("a"), value_of(c.new_len, 'n'));
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->has_value());
    tolv::AccessGuard<ByteView> old = std::move(**r);
    EXPECT_EQ(form_of(old), c.form);
    EXPECT_EQ(tree.get_root()->length, 2u);
    if (c.same_root) {
      EXPECT_EQ(tree.get_root()->root == before.root, *c.same_root);
    }
    EXPECT_EQ(tree.get_root()->checksum, PLACEHOLDER_CHECKSUM);
    const std::vector<PageNumber>& freed = db.freed().pages;
    EXPECT_EQ(std::find(freed.begin(), freed.end(), before.root) != freed.end(), c.old_on_freed_list);
    for (int i = 0; i < 30; ++i) put(tree, key_of(i), value_of(40, 'x'));
    EXPECT_EQ(Bytes(old.bytes().begin(), old.bytes().end()), value_of(10, 'a'));
    EXPECT_EQ(get(tree, "a"), value_of(c.new_len, 'n'));
    ASSERT_TRUE(db.commit().ok());  // the page accounting holds: the old leaf was freed or listed once
  }
}

// A leaf whose one pair fills at least a page is left as it is: the new pair gets a leaf beside it, and
// the root grows a branch whose separator is the smaller key.
TEST(MutInsertTest, BesideALeafOfOneLargePair) {
  struct Case {
    const char* key;
    bool new_leaf_first;
    const char* separator;
    bool committed;
  };
  for (const Case c : {Case{"a", true, "a", true}, Case{"z", false, "m", true}, Case{"a", true, "a", false},
                       Case{"z", false, "m", false}}) {
    SCOPED_TRACE(std::string(c.key) + (c.committed ? " committed" : " uncommitted"));
    Db db(P);
    db.begin();
    put(db.tree(), "m", value_of(P, 'L'));
    if (c.committed) {
      ASSERT_TRUE(db.commit().ok());
      db.begin();
    }
    auto& tree = db.tree();
    const TreeHeader large = *tree.get_root();
    auto r = tree.insert(view(c.key), value_of(5));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    const Node root = inspect(db.mem(), db.types(), tree.get_root());
    ASSERT_FALSE(root.leaf);
    EXPECT_EQ(root.checksum, PLACEHOLDER_CHECKSUM);
    EXPECT_EQ(root.keys, std::vector<std::string>{c.separator});
    const Node& old_leaf = root.child(c.new_leaf_first ? 1 : 0);
    const Node& new_leaf = root.child(c.new_leaf_first ? 0 : 1);
    EXPECT_EQ(old_leaf.page, large.root);
    EXPECT_EQ(old_leaf.checksum, large.checksum);
    EXPECT_EQ(new_leaf.checksum, PLACEHOLDER_CHECKSUM);
    EXPECT_EQ(new_leaf.keys, std::vector<std::string>{c.key});
    EXPECT_TRUE(db.freed().pages.empty());
    EXPECT_EQ(tree.get_root()->length, 2u);
  }
}

// Below a branch, a committed leaf of a large order: a new key beside its one large pair leaves it as it
// is, reading from the file only the bytes its checksum covers, and nothing of it when the read cache
// holds it; a key that replaces that pair, or a leaf of two pairs, takes the leaf whole and replaces it.
TEST(MutInsertTest, BesideALargeLeafReadsOnlyItsCheckedPart) {
  enum class Leaf { OnePair, TwoPairs };
  struct Case {
    const char* name;
    Leaf leaf;
    const char* key;
    bool beside;
    bool cached = false;  // the read cache holds the leaf
  };
  const Case cases[] = {
      {"a new key after the large pair", Leaf::OnePair, "z", true},
      {"a new key between the branch's keys, before the large pair", Leaf::OnePair, "h", true},
      {"a new key after the large pair, the leaf cached", Leaf::OnePair, "z", true, true},
      {"the large pair's own key", Leaf::OnePair, "m", false},
      {"a new key in a large leaf of two pairs", Leaf::TwoPairs, "e", false},
  };
  const size_t large = 20 * P;  // a leaf of order 5 (32 base pages)
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db db(P);
    auto& first = db.begin();
    if (c.leaf == Leaf::OnePair) {
      put(first, "m", value_of(large, 'L'));
      put(first, "c", value_of(10, 'c'));  // a leaf beside it, under a root branch
    } else {
      put(first, "c", value_of(10, 'c'));
      put(first, "n", value_of(10, 'n'));
      put(first, "m", value_of(large, 'L'));  // the leaf splits: [c, m] and [n]
    }
    ASSERT_TRUE(db.commit().ok());
    const Node before = inspect(db.mem(), db.types(), db.committed_root());
    ASSERT_FALSE(before.leaf);
    const auto large_child = std::find_if(before.children.begin(), before.children.end(),
                                          [](const Node& n) { return n.page.page_order >= 4; });
    ASSERT_NE(large_child, before.children.end());
    const Node large_leaf = *large_child;
    EXPECT_EQ(large_leaf.keys.size(), c.leaf == Leaf::OnePair ? 1u : 2u);

    auto& tree = db.begin();
    if (c.cached) {
      ASSERT_TRUE(tree.get(view("m")).ok());
    } else {
      db.mem().clear_read_cache();
    }
    const uint64_t read_before = db.disk().bytes_read.load();
    auto r = tree.insert(view(c.key), value_of(7, 'k'));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const uint64_t read = db.disk().bytes_read.load() - read_before;
    EXPECT_EQ(r->has_value(), std::string_view(c.key) == "m");
    std::map<std::string, Bytes> want = {{"c", value_of(10, 'c')}, {"m", value_of(large, 'L')}};
    if (c.leaf == Leaf::TwoPairs) want["n"] = value_of(10, 'n');
    want[c.key] = value_of(7, 'k');
    EXPECT_EQ(tree.get_root()->length, want.size());
    for (const auto& [key, value] : want) EXPECT_EQ(get(tree, key), value) << key;
    const TreeReport report = db.check_structure(tree.get_root(), false);
    const bool kept = std::find(report.pages.begin(), report.pages.end(), large_leaf.page) != report.pages.end();
    EXPECT_EQ(kept, c.beside);
    const uint64_t large_len = uint64_t{P} << large_leaf.page.page_order;
    if (c.beside) {
      EXPECT_EQ(std::count(db.freed().pages.begin(), db.freed().pages.end(), large_leaf.page), 0);
    }
    if (c.cached) {
      EXPECT_LT(read, uint64_t{P});
    } else if (c.beside) {
      EXPECT_GE(read, large_leaf.used);
      EXPECT_LT(read, large_len);
    } else {
      EXPECT_GE(read, large_len);
    }
    ASSERT_TRUE(db.commit().ok());
    db.verify_committed();
  }
}

// A large one-pair leaf that this transaction wrote and that the write buffer has since evicted to the
// file: its parent records no checksum yet, so it is read whole instead of checked against one.
TEST(MutInsertTest, BesideALargeLeafOfThisTransactionThatLeftTheWriteBuffer) {
  Db db(P);
  auto& tree = db.begin();
  const size_t large = 20 * P;  // 100 leaves of 32 base pages: more than the 1 MiB write buffer holds
  for (int i = 0; i < 100; ++i) put(tree, key_of(i), value_of(large, static_cast<uint8_t>(i)));
  const uint64_t read_before = db.disk().bytes_read.load();
  put(tree, key_of(1) + "a", value_of(7, 'k'));  // beside the leaf of key_of(2), among the first written
  EXPECT_GE(db.disk().bytes_read.load() - read_before, uint64_t{32} * P) << "the evicted leaf was not read whole";
  EXPECT_EQ(get(tree, key_of(1) + "a"), value_of(7, 'k'));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(get(tree, key_of(i)), value_of(large, static_cast<uint8_t>(i))) << i;
  ASSERT_TRUE(db.commit().ok());
  db.verify_committed();
}

TEST(MutInsertTest, ReplacingTheLargeValueDoesNotGoBeside) {
  Db db(P);
  auto& tree = db.begin();
  put(tree, "m", value_of(P, 'L'));
  auto r = tree.insert(view("m"), value_of(P - 100, 'S'));  // shorter: in place
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(form_of(**r), Form::Owned);
  const Node root = inspect(db.mem(), db.types(), tree.get_root());
  EXPECT_TRUE(root.leaf);
  EXPECT_EQ(tree.get_root()->length, 1u);
}

TEST(MutInsertTest, RootLeafOfThisTransactionIsEditedInPlaceOnlyWithTheFlag) {
  for (const bool flag : {true, false}) {
    SCOPED_TRACE(flag ? "modify_uncommitted set" : "modify_uncommitted clear");
    Db db(P);
    db.begin_raw();
    std::optional<TreeHeader> root;
    {
      auto m = db.mutator(root, true);
      ASSERT_TRUE(m.insert(view("b"), value_of(5)).ok());
    }
    const PageNumber first = root->root;
    {
      auto m = db.mutator(root, flag);
      ASSERT_TRUE(m.insert(view("a"), value_of(5)).ok());
    }
    EXPECT_EQ(root->root == first, flag);
    EXPECT_EQ(root->checksum, PLACEHOLDER_CHECKSUM);
    EXPECT_EQ(root->length, 2u);
    if (!flag) {
      EXPECT_EQ(db.freed().pages, std::vector<PageNumber>{first});
      EXPECT_TRUE(db.mem().uncommitted(first));  // listed, not freed at once
    } else {
      EXPECT_TRUE(db.freed().pages.empty());
    }
  }
}

// A rebuilt leaf splits only when its pairs need more than a page and there are two of them; a single
// pair larger than a page takes a leaf of a higher order.
TEST(MutInsertTest, LeafSplitsOnlyWithTwoPairsOverAPage) {
  Db db(P);
  auto& tree = db.begin();
  put(tree, "a", value_of(2 * P));
  Node root = inspect(db.mem(), db.types(), tree.get_root());
  EXPECT_TRUE(root.leaf);
  EXPECT_GE(root.page.page_order, 2);

  Db db2(P);
  auto& t2 = db2.begin();
  for (const char* k : {"a", "b", "c"}) put(t2, k, value_of(150));
  EXPECT_TRUE(inspect(db2.mem(), db2.types(), t2.get_root()).leaf);
  put(t2, "d", value_of(150));  // 4 + 32 + 4 * 151 > 512: split at half of the pair bytes
  root = inspect(db2.mem(), db2.types(), t2.get_root());
  ASSERT_FALSE(root.leaf);
  EXPECT_EQ(root.keys, std::vector<std::string>{"b"});
  EXPECT_EQ(root.child(0).keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(root.child(1).keys, (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(root.child(0).checksum, PLACEHOLDER_CHECKSUM);
  EXPECT_EQ(root.child(1).checksum, PLACEHOLDER_CHECKSUM);
}

// A split never leaves the last pair in the first page, and always keeps one pair in it.
TEST(MutInsertTest, SplitKeepsAPairOnEachSide) {
  struct Case {
    std::vector<size_t> sizes;  // value lengths of keys a, b, c, ... (the last is inserted last)
    size_t first_pairs;
  };
  for (const Case& c : {Case{{10, 10, 500}, 2}, Case{{500, 10, 10}, 1}, Case{{300, 300}, 1}}) {
    Db db(P);
    auto& tree = db.begin();
    for (size_t i = 0; i < c.sizes.size(); ++i)
      put(tree, std::string(1, static_cast<char>('a' + i)), value_of(c.sizes[i]));
    const Node root = inspect(db.mem(), db.types(), tree.get_root());
    ASSERT_FALSE(root.leaf);
    EXPECT_EQ(root.child(0).keys.size(), c.first_pairs);
    EXPECT_EQ(root.keys.at(0), root.child(0).keys.back());
  }
}

// The reserved value's guard points into the leaf that received the pair, on either side of a split.
TEST(MutInsertTest, InsertedValueLiesInThePageThatHoldsIt) {
  for (const char* key : {"a0", "c0"}) {
    SCOPED_TRACE(key);
    Db db(P);
    auto& tree = db.begin();
    for (const char* k : {"a", "b", "c"}) put(tree, k, value_of(150));
    PageNumber holder;
    {
      auto guard = tree.insert_reserve(view(key), 150);
      ASSERT_TRUE(guard.ok());
      holder = guard->page_number();
      std::fill(guard->value_mut().begin(), guard->value_mut().end(), uint8_t{'R'});
    }
    const Node root = inspect(db.mem(), db.types(), tree.get_root());
    ASSERT_FALSE(root.leaf);
    const Node& with_key = key[0] == 'a' ? root.child(0) : root.child(1);
    EXPECT_EQ(holder, with_key.page);
    EXPECT_NE(std::find(with_key.keys.begin(), with_key.keys.end(), key), with_key.keys.end());
    EXPECT_EQ(get(tree, key), value_of(150, 'R'));
  }
}

// A leaf page of a higher order grows in place only by appending after its last pair.
TEST(MutInsertTest, HigherOrderLeafTakesOnlyAppendsInPlace) {
  Db db(P);
  auto& tree = db.begin();
  put(tree, "m", value_of(P + 100));  // an order-1 page
  put(tree, "m", value_of(100));      // shorter, in place: the page keeps its order and has room
  const PageNumber page = tree.get_root()->root;
  ASSERT_GT(page.page_order, 0);
  put(tree, "z", value_of(20));
  EXPECT_EQ(tree.get_root()->root, page);
  put(tree, "n", value_of(20));  // before the last pair: not in place
  EXPECT_NE(tree.get_root()->root, page);
  EXPECT_EQ(get(tree, "n"), value_of(20));
  EXPECT_EQ(get(tree, "z"), value_of(20));
}

// A branch that needs more than a page is split only from three keys on: with two it takes a page of a
// higher order; the third key splits it and the root grows by one level with one key and two children.
TEST(MutInsertTest, BranchSplitsFromThreeKeysAndTheRootGrowsOneLevel) {
  Db db(P);
  auto& tree = db.begin();
  auto long_key = [](char c) { return std::string(250, c); };
  put(tree, long_key('a'), {});
  put(tree, long_key('b'), {});  // two pairs of 254 bytes need more than a page: split
  put(tree, long_key('c'), {});
  Node root = inspect(db.mem(), db.types(), tree.get_root());
  ASSERT_FALSE(root.leaf);
  EXPECT_EQ(root.keys.size(), 2u);
  EXPECT_GT(root.used, P);
  EXPECT_GT(root.page.page_order, 0);
  const std::vector<PageNumber> leaves = {root.child(0).page, root.child(1).page, root.child(2).page};

  put(tree, long_key('d'), {});
  root = inspect(db.mem(), db.types(), tree.get_root());
  EXPECT_EQ(height(root), 3u);
  EXPECT_EQ(root.keys.size(), 1u);
  EXPECT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.checksum, PLACEHOLDER_CHECKSUM);
  // The leaves that did not split keep their pages.
  EXPECT_EQ(root.child(0).child(0).page, leaves[0]);
  EXPECT_EQ(root.child(0).child(1).page, leaves[1]);
  EXPECT_EQ(tree.get_root()->length, 4u);
}

// A key equal to a separator goes to the child on the separator's left; a key above every key goes
// down the last children. Separators never change on insertion.
TEST(MutInsertTest, SeparatorKeysGoLeftAndLargerKeysGoLast) {
  Db db(P);
  db.begin();
  for (int i = 0; i < 40; ++i) put(db.tree(), key_of(i), value_of(30));
  ASSERT_TRUE(db.commit().ok());
  auto& tree = db.begin();
  const Node before = inspect(db.mem(), db.types(), tree.get_root());
  ASSERT_FALSE(before.leaf);
  const std::string separator = before.keys.at(0);
  auto r = tree.insert(view(separator), value_of(3, 'S'));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  Node after = inspect(db.mem(), db.types(), tree.get_root());
  EXPECT_EQ(after.keys, before.keys);
  EXPECT_EQ(after.child(0).keys.back(), separator);
  EXPECT_NE(after.child(0).page, before.child(0).page);
  for (size_t i = 1; i < after.children.size(); ++i) EXPECT_EQ(after.child(i).page, before.child(i).page);

  put(tree, "zzz", value_of(3));
  after = inspect(db.mem(), db.types(), tree.get_root());
  EXPECT_EQ(after.children.back().keys.back(), "zzz");
  EXPECT_TRUE(placeholders_mark_written_pages(db.mem(), after));
}

// With the flag clear nothing is written in place, and every replaced page (also those of this
// transaction) goes onto the freed-page list.
TEST(MutInsertTest, FlagClearReplacesEveryPageItChanges) {
  Db db(P);
  db.begin_raw();
  std::optional<TreeHeader> root;
  {
    auto m = db.mutator(root, true);
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(m.insert(view(key_of(i)), value_of(30)).ok());
  }
  const Node before = inspect(db.mem(), db.types(), root);
  ASSERT_EQ(height(before), 2u);
  {
    auto m = db.mutator(root, false);
    ASSERT_TRUE(m.insert(view(key_of(100)), value_of(30)).ok());
  }
  const Node after = inspect(db.mem(), db.types(), root);
  EXPECT_NE(after.page, before.page);
  EXPECT_NE(after.children.back().page, before.children.back().page);
  EXPECT_EQ(db.freed().pages, (std::vector<PageNumber>{before.children.back().page, before.page}));
  EXPECT_TRUE(db.mem().uncommitted(before.page));
}

// The pair count is a u16: a leaf that holds 65535 pairs takes the next one by a rebuild, which splits,
// even though its page has room for it.
TEST(MutInsertTest, FullPairCountIsNeverExceededInPlace) {
  using Db16 = TreeDb<tolv::SavepointId, ByteView>;
  Db16 db(4096);
  db.begin_raw();
  std::optional<TreeHeader> root;
  {
    tolv::LeafBuilder builder(db.mem(), *db.tracker(), tolv::MAX_PAGE_ENTRIES, 8, std::nullopt);
    std::vector<std::array<uint8_t, 8>> keys(tolv::MAX_PAGE_ENTRIES);
    for (size_t i = 0; i < keys.size(); ++i) keys[i] = tolv::SavepointId{i}.to_bytes();
    for (const auto& k : keys) builder.push(k, {});
    auto leaf = builder.build();
    ASSERT_TRUE(leaf.ok());
    ASSERT_GT(leaf->memory().size() - *tolv::LeafAccessor(leaf->memory(), 8, std::nullopt).total_length(), 12u);
    root = TreeHeader(leaf->get_page_number(), PLACEHOLDER_CHECKSUM, tolv::MAX_PAGE_ENTRIES);
  }
  const auto last = tolv::SavepointId{tolv::MAX_PAGE_ENTRIES}.to_bytes();
  {
    auto m = db.mutator(root, true);
    auto r = m.insert(last, {});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
  EXPECT_EQ(root->length, tolv::MAX_PAGE_ENTRIES + 1);
  const TreeReport report = db.check_structure(root, false);
  EXPECT_EQ(report.height, 2u);
  EXPECT_EQ(report.entries.size(), tolv::MAX_PAGE_ENTRIES + 1);
}

}  // namespace
}  // namespace mut_test
