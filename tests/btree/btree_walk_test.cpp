// Page walks, checksum verification, multimap subtrees and damaged trees.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "tests/btree/tree_fixture.h"
#include "tolv/src/multimap_table.h"
#include "tolv/src/tree_store/btree.h"
#include "tolv/src/tree_store/btree_iters.h"

namespace {

using btree_test::b;
using btree_test::BuiltTree;
using btree_test::Bytes;
using btree_test::key4;
using btree_test::Pair;
using tolv::ByteView;
using tolv::Checksum;
using tolv::FixedWidth;
using tolv::PageHint;
using tolv::PageNumber;
using tolv::PagePath;
using tolv::Result;
using tolv::StorageError;
using tolv::TreeHeader;
using tolv::UntypedBtree;

// An empty width means that entries vary in length; a number, such as the 4 passed for keys, fixes
// it for the whole tree.
constexpr FixedWidth VAR = std::nullopt;
using Tree4 = tolv::Btree<std::array<uint8_t, 4>, ByteView>;

std::string text(const StorageError& e) {
  return e.to_string();
}

class BtreeWalkTest : public ::testing::Test {
 protected:
  // Keys are 4 bytes wide and values vary in length, so a reader of the resulting tree must be
  // given the widths 4 and VAR, as the helpers below do. The pages stay uncommitted until
  // commit_and_forget is called.
  BuiltTree build(size_t pairs, btree_test::TreeShape shape = {}) {
    return btree_test::build_tree(*mem_, tracker_, btree_test::numbered_pairs(pairs), 4, VAR, shape);
  }
  // Copies every visited path in visiting order. The default widths match build(); a tree with
  // other widths has to pass its own.
  std::vector<PagePath> paths_of(const std::optional<TreeHeader>& root, FixedWidth k = 4, FixedWidth v = VAR) {
    std::vector<PagePath> paths;
    const auto walked =
        UntypedBtree(root, k, v, mem_).visit_pages([&](const PagePath& p) -> Result<void, StorageError> {
          paths.push_back(p);
          return {};
        });
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(walked.ok()) << walked.error().to_string();
    return paths;
  }
  // Drains the page iterator until it yields an empty optional, which marks the end. Its order can
  // be compared with paths_of(), which reaches the same pages through the visitor interface.
  std::vector<PageNumber> all_pages(const TreeHeader& root) {
    auto it = tolv::AllPagesIter::create(root, 4, VAR, mem_).value();
    std::vector<PageNumber> pages;
    while (auto page = it.next().value()) pages.push_back(*page);
    return pages;
  }
  // Commits the tree and empties the caches, so that every later read reaches the file.
  void commit_and_forget(const TreeHeader& root) {
    // The pre-increment gives the first commit id 1 and each later one a higher id. A failed
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(mem_->commit(root, std::nullopt, ++transaction_, false, tolv::TrimPolicy::Never).ok());
    mem_->clear_read_cache();
    // Zeroed last, so that a test's count holds only the reads made after this call.
    file_->reads = 0;
  }
  // A branch over the given children, keys 100, 200, ... between them.
  TreeHeader branch_over(const std::vector<std::pair<PageNumber, Checksum>>& children) {
    std::vector<Bytes> keys;
    // One key fewer than children: three children get the keys 100 and 200, and a lookup of 150
    // goes to the second child.
    for (size_t i = 0; i + 1 < children.size(); ++i) keys.push_back(key4(100 * static_cast<uint32_t>(i + 1)));
    tolv::BranchBuilder builder(*mem_, tracker_, children.size(), 4);
    for (size_t i = 0; i < children.size(); ++i) {
      builder.push_child(children[i].first, children[i].second);
      // Children and keys alternate, and the last child has no key after it.
      if (i < keys.size()) builder.push_key(keys[i]);
    }
    tolv::WritablePage page = builder.build().value();
    return TreeHeader(page.get_page_number(), tolv::btree_base::branch_checksum(page, 4).value(), 0);
  }

  // Must stay declared before mem_, whose initializer uses it. The test also keeps this pointer to
  // read the file's read counter.
  std::shared_ptr<btree_test::MemoryFile> file_ = std::make_shared<btree_test::MemoryFile>();
  std::shared_ptr<tolv::PageManager> mem_ = btree_test::open_memory(file_);
  tolv::GuardedPageTracker tracker_;
  tolv::TransactionId transaction_ = 0;
};

TEST_F(BtreeWalkTest, AllPagesInPreOrder) {
  const BuiltTree one = build(3);
  EXPECT_EQ(all_pages(one.header), std::vector<PageNumber>{one.header.root});

  // The shape {4, 3} means four pairs to a leaf and three children to a branch: 12 pairs make 3
  // leaves, which fit under a single root.
  const BuiltTree three = build(12, {4, 3});  // a root over three leaves
  ASSERT_EQ(three.height, 2u);
  const std::vector<PageNumber> pages = all_pages(three.header);
  const std::vector<PageNumber> expected = {three.header.root, three.pages[0], three.pages[1], three.pages[2]};
  EXPECT_EQ(pages, expected);

  // Two pairs to a leaf give 50 leaves and several branch levels, too many to list by hand, so the
  // iterator and the visitor walk are checked against each other.
  const BuiltTree tall = build(100, {2, 3});
  std::vector<PageNumber> walked;
  for (const PagePath& p : paths_of(tall.header)) walked.push_back(p.page_number());
  EXPECT_EQ(all_pages(tall.header), walked);
  // Comparing with the builder's own page list catches a page that both walks would miss or repeat
  // in the same way.
  EXPECT_EQ(walked.size(), tall.pages.size());
}

TEST_F(BtreeWalkTest, VisitPagesWithPaths) {
  const BuiltTree tree = build(36, {4, 3});  // 9 leaves, 3 branches, a root: height 3
  ASSERT_EQ(tree.height, 3u);
  const std::vector<PagePath> paths = paths_of(tree.header);
  // 9 leaves + 3 branches + 1 root = 13 paths, one for each page.
  ASSERT_EQ(paths.size(), 13u);
  EXPECT_EQ(paths[0].pages(), std::vector<PageNumber>{tree.header.root});
  // A path runs from the root down to the visited page, so its length is that page's depth: the
  // first branch has 2 entries, and the first leaf below it has 3, with that branch in the middle.
  EXPECT_EQ(paths[1].pages().size(), 2u);
  EXPECT_EQ(paths[2].pages().size(), 3u);
  EXPECT_EQ(paths[2].pages()[1], paths[1].page_number());
  EXPECT_EQ(paths.back().pages().size(), 3u);
  // The builder lists leaves before branches, so index 8 is the ninth leaf. Pre-order ends there,
  // since the branches above it have already been visited.
  EXPECT_EQ(paths.back().page_number(), tree.pages[8]);  // the last leaf
}

TEST_F(BtreeWalkTest, VisitorErrorEndsTheWalkBeforeAnyRead) {
  // The root lies far beyond the file: reading it would fail, but the visitor refuses first.
  const TreeHeader unreadable(PageNumber(7, 3, 0), Checksum(), 1);
  // The visitor gets the path before the page is loaded. If the read came first, the error would
  // be a different one and the text below would not match.
  const auto walked =
      UntypedBtree(unreadable, 4, VAR, mem_).visit_pages([](const PagePath&) -> Result<void, StorageError> {
        return tolv::err(StorageError::corrupted("visitor refused"));
      });
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(text(walked.error()), "DB corrupted: visitor refused");
}

TEST_F(BtreeWalkTest, VerifyChecksum) {
  const BuiltTree built = build(30);
  EXPECT_TRUE(UntypedBtree(built.header, 4, VAR, mem_).verify_checksum().value());

  // A root whose recorded checksum is wrong fails after reading the root alone.
  commit_and_forget(built.header);
  TreeHeader wrong_root = built.header;
  // Flips one bit in the recorded checksum only. The page on file stays intact, so the mismatch
  // comes from the header.
  wrong_root.checksum.high ^= 1;
  EXPECT_FALSE(UntypedBtree(wrong_root, 4, VAR, mem_).verify_checksum().value());
  EXPECT_EQ(file_->reads.load(), 1u);

  // A branch recording a wrong checksum for its second leaf reads nothing after that leaf.
  const BuiltTree a = build(4), c = build(4), d = build(4);
  // The root's checksum is computed over the wrong value stored for the second leaf, so the root
  // passes and the mismatch first shows at that leaf. The third leaf has a correct record but is
  // not reached.
  TreeHeader root = branch_over({{a.header.root, a.header.checksum},
                                 {c.header.root, Checksum(c.header.checksum.low + 1, c.header.checksum.high)},
                                 {d.header.root, d.header.checksum}});
  commit_and_forget(root);
  EXPECT_FALSE(UntypedBtree(root, 4, VAR, mem_).verify_checksum().value());
  EXPECT_EQ(file_->reads.load(), 3u);  // root, first leaf, second leaf
}

TEST_F(BtreeWalkTest, ChecksumsSurviveCloseAndReopenAndFindAFlippedByte) {
  btree_test::TempDir dir;
  const std::filesystem::path path = dir.file("tree.db");
  BuiltTree built;
  {
    // The inner scope closes and destroys this manager before the file is opened again. Only the
    // header and page numbers in `built` outlive it.
    auto mem = btree_test::open_file(path);
    tolv::GuardedPageTracker tracker;
    built = btree_test::build_tree(*mem, tracker, btree_test::numbered_pairs(60), 4, VAR, {5, 3});
    ASSERT_TRUE(mem->commit(built.header, std::nullopt, 1, true, tolv::TrimPolicy::Never).ok());
    ASSERT_TRUE(mem->close().ok());
  }
  // Opens the file anew on each call, so verification sees the bytes on disk rather than pages
  // cached before the damage. It uses EXPECT throughout because ASSERT cannot be used in a lambda
  // that returns a value.
  const auto reopen_and_verify = [&](std::optional<PageNumber> damaged) {
    auto mem = btree_test::open_file(path);
    EXPECT_EQ(mem->get_data_root(), built.header);
    const bool ok = UntypedBtree(built.header, 4, VAR, mem).verify_checksum().value();
    if (damaged) {
      // The damaged page's own checksum either differs or names the page in its corruption text.
      const tolv::PageHandle page = mem->get_page(*damaged, PageHint::None).value();
      const bool leaf = tolv::page_type(page.memory()) == tolv::LEAF;
      const auto sum =
          leaf ? tolv::btree_base::leaf_checksum(page, 4, VAR) : tolv::btree_base::branch_checksum(page, 4);
      // A flipped byte can make the page's layout unreadable, in which case no checksum can be
      // computed and the error must name this page. When one is computed, the caller's check that
      // verification failed is what counts.
      if (!sum.ok()) {
        EXPECT_NE(text(sum.error()).find("page " + damaged->to_string() + " corrupted"), std::string::npos);
      }
    }
    EXPECT_TRUE(mem->close().ok());
    return ok;
  };
  EXPECT_TRUE(reopen_and_verify(std::nullopt));

  // The fixed seed makes the random offsets the same on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  for (const PageNumber page : built.pages) {
    // File offset of the page's first byte, to which the offsets below are added. The uint64_t
    // matters: 4096 << 20 is 2^32, which does not fit in a 32-bit int.
    const uint64_t start = page.address_range(4096, uint64_t{4096} << 20, 0, 4096).start;
    // Length of the page's content as its accessor measures it. Taking the random offset modulo
    // this length keeps the damage out of the unused tail of the page.
    const uint64_t used = [&] {
      auto mem = btree_test::open_file(path);
      const tolv::PageHandle h = mem->get_page(page, PageHint::None).value();
      // Read while the page is still intact, since both the type byte and the lengths may be
      // damaged later.
      const uint64_t len = tolv::page_type(h.memory()) == tolv::LEAF
                               ? tolv::LeafAccessor(h.memory(), 4, VAR).total_length().value()
                               : tolv::BranchAccessor(h.memory(), 4).total_length().value();
      EXPECT_TRUE(mem->close().ok());
      return len;
    }();
    // Byte 0 holds the page type and byte 2 lies in the header ahead of the offset table; the
    // third offset can fall anywhere in the content.
    for (uint64_t at : {uint64_t{0}, uint64_t{2}, uint64_t{rng() % used}}) {
      SCOPED_TRACE(page.to_string() + " byte " + std::to_string(at));
      // Opening for both input and output without truncation keeps the rest of the file.
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(start + at));
      const char original = static_cast<char>(f.get());
      // get() moved the position one byte on, and a file stream needs a seek between reading and
      // writing, so this seek serves both needs.
      f.seekp(static_cast<std::streamoff>(start + at));
      // XOR with a nonzero mask changes the byte whatever its value was.
      f.put(static_cast<char>(original ^ 0x10));
      // Flushes the change, so that the manager opened on the next line sees it.
      f.close();
      EXPECT_FALSE(reopen_and_verify(page));
      std::fstream g(path, std::ios::in | std::ios::out | std::ios::binary);
      g.seekp(static_cast<std::streamoff>(start + at));
      // Puts the old byte back, so each trial has exactly one damaged byte. The stream flushes
      // when it goes out of scope at the end of the iteration.
      g.put(original);
    }
  }
  // Confirms that every flip was undone, so the failures above came from the flipped bytes and not
  // from leftovers.
  EXPECT_TRUE(reopen_and_verify(std::nullopt));
}

// --- damaged trees -----------------------------------------------------------------------------------------

TEST_F(BtreeWalkTest, PagesPointingInACycleAreCorruption) {
  tolv::WritablePage page = [&] {
    // The lock guards the tracker during the allocation and is released when the lambda returns.
    auto lock = tracker_.mutex.lock();
    return mem_->allocate(4096, tracker_.tracker).value();
  }();
  const PageNumber self = page.get_page_number();
  {
    // One key and two children, both of them this same page, so a descent to either side comes
    // back to where it started. The scope ends the builder before the checksum is taken.
    tolv::RawBranchBuilder builder(page.memory_mut(), 4, 1);
    builder.write_first_page(self, Checksum());
    builder.write_nth_key(key4(100), self, Checksum(), 0);
  }
  // The header's checksum matches the page, while the child entries inside hold a default
  // Checksum. That is why verify_checksum() at the end returns false at the first child instead of
  // descending to the depth limit.
  const TreeHeader root(self, tolv::btree_base::branch_checksum(page, 4).value(), 1);
  { tolv::WritablePage released = std::move(page); }

  const std::string deep = "DB corrupted: Page " + self.to_string() + " corrupted. Tree deeper than 64 levels";
  const Tree4 tree = Tree4::create(root, PageHint::None, nullptr, mem_).value();
  // Key 5 sorts before 100 and goes down the first child, while last() follows the other one; both
  // must hit the depth limit.
  EXPECT_EQ(text(tree.get(key4(5)).error()), deep);
  EXPECT_EQ(text(tree.last().error()), deep);
  EXPECT_EQ(text(tree.range().error()), deep);
  auto pages = tolv::AllPagesIter::create(root, 4, VAR, mem_).value();
  Result<std::optional<PageNumber>, StorageError> step = pages.next();
  // Pre-order goes one level deeper with each step, so the 64-level limit is reached well within
  // 200 steps. The bound makes an iterator without a limit fail the test rather than hang it.
  for (int i = 0; i < 200 && step.ok(); ++i) step = pages.next();
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(text(step.error()), deep);
  const auto walked =
      UntypedBtree(root, 4, VAR, mem_).visit_pages([](const PagePath&) -> Result<void, StorageError> { return {}; });
  EXPECT_EQ(text(walked.error()), deep);
  EXPECT_FALSE(UntypedBtree(root, 4, VAR, mem_).verify_checksum().value());
}

TEST_F(BtreeWalkTest, EntryOutsideItsPageIsReportedNotSkipped) {
  const BuiltTree built = build(3);
  {
    tolv::WritablePage page = mem_->get_page_mut(built.header.root).value();
    // With fixed-width keys the table of value ends starts at byte 4, with 4 bytes for each pair,
    // so pair 1's entry is at byte 8. Pair 0's entry at byte 4 is untouched.
    tolv::write_u32_le(page.memory_mut(), 4 + 4 * 1, 60000);  // value 1 ends far beyond the page
  }
  const Tree4 tree = Tree4::create(built.header, PageHint::None, nullptr, mem_).value();
  auto it = tree.range().value();
  // Creating the range succeeds and pair 0 is still returned; the error appears only when the
  // iterator reaches pair 1.
  ASSERT_TRUE(it.next().value());
  auto bad = it.next();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(text(bad.error()), "DB corrupted: Leaf page " + built.header.root.to_string() +
                                   " corrupted. Offsets of pair 1 lie outside the page");
  // After an error the iterator is finished: it returns an empty result, not pair 2 and not the
  // same error again.
  EXPECT_FALSE(it.next().value());
  // A point lookup of pair 1's key reports the same text as the scan, while key 10, whose value is
  // pair 0, is still found.
  EXPECT_EQ(text(tree.get(key4(20)).error()), text(bad.error()));
  EXPECT_TRUE(tree.get(key4(10)).value());
  EXPECT_FALSE(UntypedBtree(built.header, 4, VAR, mem_).verify_checksum().value());
}

TEST_F(BtreeWalkTest, ChildOfAnotherTypeIsCorruption) {
  const BuiltTree a = build(4), c = build(4);
  const TreeHeader root = branch_over({{a.header.root, a.header.checksum}, {c.header.root, c.header.checksum}});
  {
    tolv::WritablePage page = mem_->get_page_mut(c.header.root).value();
    // Byte 0 is the page type, and 7 is neither a leaf nor a branch.
    page.memory_mut()[0] = 7;
  }
  const Tree4 tree = Tree4::create(root, PageHint::None, nullptr, mem_).value();
  const std::string bad = "DB corrupted: Page " + c.header.root.to_string() + " corrupted. Unknown page type 7";
  // With the single key 100 in the root, 150 is sent to the second child and 10 to the first. The
  // error comes from opening the child, before any search for the key in it.
  EXPECT_EQ(text(tree.get(key4(150)).error()), bad);
  EXPECT_TRUE(tree.get(key4(10)).value());
  EXPECT_EQ(text(tree.last().error()), bad);
  // The range fails at creation, although its first leaf is readable, because the last leaf is
  // opened too.
  auto it = tree.range().error();
  EXPECT_EQ(text(it), bad);
  EXPECT_FALSE(UntypedBtree(root, 4, VAR, mem_).verify_checksum().value());
}

// --- multimap tables ---------------------------------------------------------------------------------------

Bytes subtree_value(const TreeHeader& header, size_t extra = 0) {
  Bytes value{tolv::multimap_table::SUBTREE};
  const auto h = header.to_bytes();
  value.insert(value.end(), h.begin(), h.end());
  value.resize(value.size() + extra, 0xEE);
  return value;
}

TEST_F(BtreeWalkTest, CollectSubtreeHeaders) {
  const TreeHeader first(PageNumber(0, 5, 0), Checksum(1, 2), 2);
  const TreeHeader second(PageNumber(1, 6, 1), Checksum(3, 4), 9);
  // The {100, 3} shape keeps these few values in one leaf, so the root is the leaf itself. Keys
  // are the indexes, so values[i] becomes pair i.
  const auto leaf_with = [&](std::vector<Bytes> values) {
    std::vector<Pair> pairs;
    for (size_t i = 0; i < values.size(); ++i) pairs.push_back({key4(static_cast<uint32_t>(i)), values[i]});
    return btree_test::build_tree(*mem_, tracker_, pairs, 4, VAR, {100, 3}).header.root;
  };
  const auto collect = [&](PageNumber page) {
    return tolv::multimap_table::collect_subtree_headers(mem_->get_page(page, PageHint::None).value(), 4, 4);
  };
  // Inline values are skipped, headers come back in pair order, and the 7 filler bytes after the
  // second header do not change the result.
  EXPECT_EQ(collect(leaf_with({subtree_value(first), b("\x01xyz"), subtree_value(second, 7)})).value(),
            (std::vector<TreeHeader>{first, second}));
  // The second literal is split because a, b and c are hex digits and would otherwise be read as
  // part of the \x escape.
  EXPECT_TRUE(collect(leaf_with({b("\x01"), b("\x01"
                                              "abc")}))
                  .value()
                  .empty());
  // A branch holds no values, so the result is empty rather than an error. The child pages need
  // not exist, since neither the builder nor the collector opens them.
  const TreeHeader branch = branch_over({{first.root, first.checksum}, {second.root, second.checksum}});
  EXPECT_TRUE(collect(branch.root).value().empty());

  struct Bad {
    Bytes value;
  };
  Bytes short_subtree = subtree_value(first);
  // Leaves the tag and only 19 bytes of the header, too few to decode.
  short_subtree.resize(20);
  for (const Bad& bad : {Bad{b("\x02zz")}, Bad{Bytes{}}, Bad{short_subtree}}) {
    // The valid inline value takes index 0, so the error has to name pair 1 and not merely the
    // first pair.
    const PageNumber page = leaf_with({b("\x01"), bad.value});
    auto r = collect(page);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(text(r.error()),
              "DB corrupted: Leaf page " + page.to_string() + " corrupted. Malformed multimap value in pair 1");
  }
}

TEST_F(BtreeWalkTest, MultimapWalkVisitsSubtreesRightAfterTheirLeaf) {
  // Nested trees: keys of width 4 (the table's value width), no values.
  std::vector<Pair> nested_a = {{key4(1), {}}, {key4(2), {}}};
  std::vector<Pair> nested_b;
  for (uint32_t i = 0; i < 9; ++i) nested_b.push_back({key4(i), {}});
  // A value width of 0 makes the tree a set of keys. Two keys fit in one leaf, so this tree is one
  // page; the nine keys below need three leaves and a root.
  const BuiltTree a = btree_test::build_tree(*mem_, tracker_, nested_a, 4, 0, {4, 3});
  const BuiltTree bt = btree_test::build_tree(*mem_, tracker_, nested_b, 4, 0, {3, 3});
  ASSERT_EQ(bt.height, 2u);
  // The table's own tree: two leaves under a root; the first leaf holds both nested trees.
  const std::vector<Pair> table = {{b("k1"), subtree_value(a.header)},
                                   {b("k2"), b("\x01inline")},
                                   {b("k3"), subtree_value(bt.header)},
                                   {b("k4"), b("\x01")}};
  // Three pairs to a leaf puts k1 to k3 in the first leaf and k4 alone in the second.
  const BuiltTree outer = btree_test::build_tree(*mem_, tracker_, table, VAR, VAR, {3, 3});
  ASSERT_EQ(outer.height, 2u);

  // The walk of a multimap table as the tables layer composes it.
  std::vector<PagePath> paths;
  // Records the outer path first and then walks the nested trees of that leaf before returning,
  // which is what places their pages ahead of the next outer leaf. An error from any step is
  // returned and ends the outer walk.
  const auto visitor = [&](const PagePath& path) -> Result<void, StorageError> {
    paths.push_back(path);
    TOLV_TRY_ASSIGN(const tolv::PageHandle page, mem_->get_page(path.page_number(), PageHint::None));
    // Only leaves carry values, so a branch has no nested trees to follow.
    if (tolv::page_type(page.memory()) != tolv::LEAF) return {};
    TOLV_TRY_ASSIGN(const std::vector<TreeHeader> nested, tolv::multimap_table::collect_subtree_headers(page, VAR, 4));
    for (const TreeHeader& header : nested) {
      TOLV_TRY(UntypedBtree(header, 4, 0, mem_).visit_pages([&](const PagePath& sub) -> Result<void, StorageError> {
        // The nested walk's paths start at the nested root; prefixing the outer path makes them
        // run from the table's root.
        paths.push_back(path.with_subpath(sub));
        return {};
      }));
    }
    return {};
  };
  ASSERT_TRUE(UntypedBtree(outer.header, VAR, VAR, mem_).visit_pages(visitor).ok());

  const PageNumber root = outer.header.root, leaf0 = outer.pages[0], leaf1 = outer.pages[1];
  // Three outer pages, one page for the first nested tree and four for the second make 8 paths.
  // The inline values under k2 and k4 add none.
  const std::vector<std::vector<PageNumber>> expected = {
      {root},
      {root, leaf0},
      {root, leaf0, a.header.root},
      {root, leaf0, bt.header.root},
      {root, leaf0, bt.header.root, bt.pages[0]},
      {root, leaf0, bt.header.root, bt.pages[1]},
      {root, leaf0, bt.header.root, bt.pages[2]},
      {root, leaf1},
  };
  ASSERT_EQ(paths.size(), expected.size());
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(paths[i].pages(), expected[i]) << i;
}

}  // namespace
