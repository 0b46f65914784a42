// The checksum walk of a whole tree, which shares a wide tree's subtrees out over several threads: its
// answer must be the one-thread walk's (verify_checksum_helper from the root) for every placement of
// damage, and a failed read must be reported as the read's own error (not the PreviousIo that the other
// threads' reads meet after it), whichever thread met it first.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/btree/memory_backend.h"
#include "tests/common/io_errors.h"
#include "tests/btree/tree_fixture.h"
#include "tolv/src/tree_store/btree.h"

namespace {

using tolv::PageNumber;
using tolv::PagePath;
using tolv::Result;
using tolv::StorageError;
using tolv::TreeHeader;
using tolv::UntypedBtree;

constexpr tolv::FixedWidth VAR = std::nullopt;
constexpr uint64_t PAGE = 4096;

// A backend over a copy of a file image whose reads fail at the given offsets.
class FailingReads final : public tolv::StorageBackend {
 public:
  FailingReads(std::shared_ptr<btree_test::MemoryFile> file, std::set<uint64_t> failing)
      : inner_(file), failing_(std::move(failing)) {}
  std::string debug_text() const override { return "failing reads"; }
  Result<uint64_t, tolv::IoError> len() const override { return inner_.len(); }
  Result<void, tolv::IoError> read(uint64_t offset, std::span<uint8_t> out) const override {
    if (failing_.count(offset) != 0) return tolv::Err{test_io::device_error()};
    return inner_.read(offset, out);
  }
  Result<void, tolv::IoError> set_len(uint64_t len) override { return inner_.set_len(len); }
  Result<void, tolv::IoError> sync_data() override { return inner_.sync_data(); }
  Result<void, tolv::IoError> write(uint64_t offset, std::span<const uint8_t> data) override {
    return inner_.write(offset, data);
  }
  Result<void, tolv::IoError> close() override { return inner_.close(); }

 private:
  btree_test::MemoryBackend inner_;
  std::set<uint64_t> failing_;
};

struct Shape {
  const char* name;
  size_t pairs;
  btree_test::TreeShape shape;
};

// Wide enough to be shared out: at the leaves (height 2), a level above them, and a tall narrow tree.
const Shape SHAPES[] = {
    {"root over 40 leaves", 160, {4, 64}},
    {"height 4, 16 children a branch", 2400, {4, 16}},
    {"height 7, 3 children a branch", 1200, {4, 3}},
};

enum class Harm { Flip, FailRead };

// Where in the walk's pre-order a harm lands: the root, the first, a middle or the last leaf, or the
// second or last page one level below the root.
enum class Spot { Root, FirstLeaf, MiddleLeaf, LastLeaf, SecondBelowRoot, LastBelowRoot };

enum class Want { Match, Mismatch, ReadError };

struct Case {
  const char* name;
  std::vector<std::pair<Harm, Spot>> harms;
  Want want;
  // The one-thread walk stops at the first mismatch and never meets a failed read after it; the shared
  // walk reports a failed read it meets anywhere.
  bool one_thread_agrees = true;
};

const Case CASES[] = {
    {"intact", {}, Want::Match},
    {"flipped root", {{Harm::Flip, Spot::Root}}, Want::Mismatch},
    {"flipped first leaf", {{Harm::Flip, Spot::FirstLeaf}}, Want::Mismatch},
    {"flipped middle leaf", {{Harm::Flip, Spot::MiddleLeaf}}, Want::Mismatch},
    {"flipped last leaf", {{Harm::Flip, Spot::LastLeaf}}, Want::Mismatch},
    {"flipped second page below the root", {{Harm::Flip, Spot::SecondBelowRoot}}, Want::Mismatch},
    {"flipped last page below the root", {{Harm::Flip, Spot::LastBelowRoot}}, Want::Mismatch},
    {"two flips", {{Harm::Flip, Spot::MiddleLeaf}, {Harm::Flip, Spot::SecondBelowRoot}}, Want::Mismatch},
    {"failed read of the root", {{Harm::FailRead, Spot::Root}}, Want::ReadError},
    {"failed read of the first leaf", {{Harm::FailRead, Spot::FirstLeaf}}, Want::ReadError},
    {"failed read of the last leaf", {{Harm::FailRead, Spot::LastLeaf}}, Want::ReadError},
    {"failed read of the second page below the root", {{Harm::FailRead, Spot::SecondBelowRoot}}, Want::ReadError},
    {"failed reads of the first and the last leaf",
     {{Harm::FailRead, Spot::FirstLeaf}, {Harm::FailRead, Spot::LastLeaf}},
     Want::ReadError},
    {"failed read before a flip", {{Harm::FailRead, Spot::FirstLeaf}, {Harm::Flip, Spot::LastLeaf}}, Want::ReadError},
    {"flipped root hides a failed read", {{Harm::Flip, Spot::Root}, {Harm::FailRead, Spot::LastLeaf}}, Want::Mismatch},
    {"flip before a failed read",
     {{Harm::Flip, Spot::FirstLeaf}, {Harm::FailRead, Spot::LastLeaf}},
     Want::ReadError,
     false},
    {"flip in the middle, failed read at the end",
     {{Harm::Flip, Spot::MiddleLeaf}, {Harm::FailRead, Spot::LastBelowRoot}},
     Want::ReadError,
     false},
};

// The verdict as text, so that a value and an error compare in one assertion.
std::string describe(const Result<bool, StorageError>& r) {
  if (!r.ok()) return "error: " + r.error().to_string();
  return *r ? "true" : "false";
}

class ChecksumWalk : public ::testing::TestWithParam<Shape> {
 protected:
  void SetUp() override {
    auto mem = btree_test::open_memory(file_);
    tolv::GuardedPageTracker tracker;
    const Shape& s = GetParam();
    tree_ = btree_test::build_tree(*mem, tracker, btree_test::numbered_pairs(s.pairs), 4, VAR, s.shape);
    ASSERT_TRUE(mem->commit(tree_.header, std::nullopt, 1, true, tolv::TrimPolicy::Never).ok());
    // The pages in the walk's order, with their depth, and where each lies in the file image.
    ASSERT_TRUE(UntypedBtree(tree_.header, 4, VAR, mem)
                    .visit_pages([&](const PagePath& p) -> Result<void, StorageError> {
                      order_.push_back({p.page_number(), p.pages().size()});
                      return {};
                    })
                    .ok());
    for (const auto& [page, depth] : order_) {
      const tolv::PageHandle handle = mem->get_page(page, tolv::PageHint::None).value();
      const auto bytes = handle.memory();
      const auto found = std::search(file_->bytes.begin(), file_->bytes.end(), bytes.begin(), bytes.end());
      ASSERT_NE(found, file_->bytes.end());
      offsets_.push_back(static_cast<uint64_t>(found - file_->bytes.begin()));
      used_.push_back(tolv::page_type(bytes) == tolv::LEAF ? tolv::LeafAccessor(bytes, 4, VAR).total_length().value()
                                                           : tolv::BranchAccessor(bytes, 4).total_length().value());
    }
    ASSERT_TRUE(mem->close().ok());
  }

  size_t index_of(Spot spot) const {
    std::vector<size_t> leaves, below_root;
    for (size_t i = 0; i < order_.size(); ++i) {
      if (order_[i].second == tree_.height) leaves.push_back(i);
      if (order_[i].second == 2) below_root.push_back(i);
    }
    switch (spot) {
      case Spot::Root:
        return 0;
      case Spot::FirstLeaf:
        return leaves.front();
      case Spot::MiddleLeaf:
        return leaves[leaves.size() / 2];
      case Spot::LastLeaf:
        return leaves.back();
      case Spot::SecondBelowRoot:
        return below_root[1];
      case Spot::LastBelowRoot:
        return below_root.back();
    }
    return 0;
  }

  // Opens a fresh page store over a harmed copy of the file, so that a failed read latched by one walk
  // does not reach the other.
  std::shared_ptr<tolv::PageManager> open_harmed(const Case& c) const {
    auto copy = std::make_shared<btree_test::MemoryFile>();
    copy->bytes = file_->bytes;
    std::set<uint64_t> failing;
    for (const auto& [harm, spot] : c.harms) {
      const uint64_t offset = offsets_[index_of(spot)];
      if (harm == Harm::Flip) {
        copy->bytes[offset + used_[index_of(spot)] - 1] ^= 0x5A;  // the last byte of its last entry
      } else {
        failing.insert(offset);
      }
    }
    auto mem = tolv::PageManager::create(std::make_unique<FailingReads>(copy, failing), false, PAGE, std::nullopt,
                                         btree_test::CACHE_BYTES, btree_test::CACHE_BYTES);
    EXPECT_TRUE(mem.ok()) << mem.error().to_string();
    return std::shared_ptr<tolv::PageManager>(std::move(mem).value());
  }

  std::shared_ptr<btree_test::MemoryFile> file_ = std::make_shared<btree_test::MemoryFile>();
  btree_test::BuiltTree tree_;
  std::vector<std::pair<PageNumber, size_t>> order_;  // page, depth (root 1)
  std::vector<uint64_t> offsets_;
  std::vector<uint64_t> used_;  // bytes in use of each page
};

TEST_P(ChecksumWalk, SameAnswerAsTheOneThreadWalk) {
  ASSERT_GE(tree_.height, 2u);
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    const TreeHeader& root = tree_.header;
    const std::string shared = describe(UntypedBtree(root, 4, VAR, open_harmed(c)).verify_checksum());
    const std::string sequential =
        describe(UntypedBtree(root, 4, VAR, open_harmed(c)).verify_checksum_helper(root.root, root.checksum, 1));
    if (c.one_thread_agrees) {
      EXPECT_EQ(shared, sequential);
    }
    switch (c.want) {
      case Want::Match:
        EXPECT_EQ(shared, "true");
        break;
      case Want::Mismatch:
        EXPECT_EQ(shared, "false");
        break;
      case Want::ReadError:
        EXPECT_EQ(shared, "error: I/O error: " + test_io::device_error().text);
        break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ChecksumWalk, ::testing::ValuesIn(SHAPES),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           std::string name = info.param.name;
                           std::replace_if(
                               name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
                           return name;
                         });

// --- the page walk -----------------------------------------------------------------------------------------

enum class Trouble { BadHeader, FailRead, VisitorRefuses };

struct WalkCase {
  const char* name;
  std::vector<std::pair<Trouble, Spot>> troubles;
};

const WalkCase WALK_CASES[] = {
    {"intact", {}},
    {"bad header at the root", {{Trouble::BadHeader, Spot::Root}}},
    {"bad header in the first leaf", {{Trouble::BadHeader, Spot::FirstLeaf}}},
    {"bad header in the last leaf", {{Trouble::BadHeader, Spot::LastLeaf}}},
    {"bad header below the root", {{Trouble::BadHeader, Spot::SecondBelowRoot}}},
    {"two bad headers", {{Trouble::BadHeader, Spot::MiddleLeaf}, {Trouble::BadHeader, Spot::LastBelowRoot}}},
    {"visitor refuses the root", {{Trouble::VisitorRefuses, Spot::Root}}},
    {"visitor refuses the middle leaf", {{Trouble::VisitorRefuses, Spot::MiddleLeaf}}},
    {"visitor refuses after a bad header",
     {{Trouble::BadHeader, Spot::FirstLeaf}, {Trouble::VisitorRefuses, Spot::LastLeaf}}},
    {"visitor refuses before a bad header",
     {{Trouble::VisitorRefuses, Spot::FirstLeaf}, {Trouble::BadHeader, Spot::LastLeaf}}},
    {"failed read of the root", {{Trouble::FailRead, Spot::Root}}},
    {"failed read of the last leaf", {{Trouble::FailRead, Spot::LastLeaf}}},
    {"failed read below the root", {{Trouble::FailRead, Spot::SecondBelowRoot}}},
    {"bad header before a failed read", {{Trouble::BadHeader, Spot::MiddleLeaf}, {Trouble::FailRead, Spot::LastLeaf}}},
    {"visitor refuses before a failed read",
     {{Trouble::VisitorRefuses, Spot::MiddleLeaf}, {Trouble::FailRead, Spot::LastLeaf}}},
};

class PageWalk : public ChecksumWalk {
 protected:
  // Walks a troubled copy of the file with `sequential` or the shared walk; returns the visited page
  // numbers and the result as text.
  std::pair<std::vector<PagePath>, std::string> walk(const WalkCase& c, bool sequential) const {
    auto copy = std::make_shared<btree_test::MemoryFile>();
    copy->bytes = file_->bytes;
    std::set<uint64_t> failing;
    std::set<PageNumber> refused;
    for (const auto& [trouble, spot] : c.troubles) {
      const size_t i = index_of(spot);
      if (trouble == Trouble::BadHeader) copy->bytes[offsets_[i]] = 0x7F;  // no page type has this byte
      if (trouble == Trouble::FailRead) failing.insert(offsets_[i]);
      if (trouble == Trouble::VisitorRefuses) refused.insert(order_[i].first);
    }
    auto opened = tolv::PageManager::create(std::make_unique<FailingReads>(copy, failing), false, PAGE, std::nullopt,
                                            btree_test::CACHE_BYTES, btree_test::CACHE_BYTES);
    EXPECT_TRUE(opened.ok());
    std::shared_ptr<tolv::PageManager> mem = std::move(opened).value();
    std::vector<PagePath> seen;
    const tolv::PageVisitor visitor = [&](const PagePath& p) -> Result<void, StorageError> {
      seen.push_back(p);
      if (refused.count(p.page_number()) != 0)
        return tolv::err(StorageError::corrupted("refused " + p.page_number().to_string()));
      return {};
    };
    const UntypedBtree tree(tree_.header, 4, VAR, mem);
    const Result<void, StorageError> r =
        sequential ? tree.visit_pages_helper(PagePath(tree_.header.root), tree_.header.checksum, visitor, 1) : tree.visit_pages(visitor);
    return {seen, r.ok() ? "ok" : "error: " + r.error().to_string()};
  }
};

// Without a failed read the visitor sees the pages of the one-thread walk and the walk ends with its
// error. A failed read anywhere ends the walk with that read's error before the visitor sees a page.
TEST_P(PageWalk, SamePagesAndEndAsTheOneThreadWalk) {
  for (const WalkCase& c : WALK_CASES) {
    SCOPED_TRACE(c.name);
    const auto [shared_pages, shared_end] = walk(c, false);
    const auto [one_pages, one_end] = walk(c, true);
    const bool failed_read =
        std::any_of(c.troubles.begin(), c.troubles.end(), [](const auto& t) { return t.first == Trouble::FailRead; });
    if (failed_read) {
      EXPECT_EQ(shared_end, "error: I/O error: " + test_io::device_error().text);
      EXPECT_TRUE(shared_pages.empty());
    } else {
      EXPECT_EQ(shared_end, one_end);
      EXPECT_EQ(shared_end == "ok", c.troubles.empty());
      EXPECT_EQ(shared_pages, one_pages);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PageWalk, ::testing::ValuesIn(SHAPES),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           std::string name = info.param.name;
                           std::replace_if(
                               name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
                           return name;
                         });

}  // namespace
