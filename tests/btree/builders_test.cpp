// Leaf and branch builders writing through the page manager: sizes, splits and rebuilds.
#include <gtest/gtest.h>

#include "tests/btree/tree_fixture.h"

namespace {

using btree_test::b;
using btree_test::Bytes;
using btree_test::key4;
using btree_test::Pair;
using tolv::BranchAccessor;
using tolv::ByteView;
using tolv::Checksum;
using tolv::FixedWidth;
using tolv::LeafAccessor;
using tolv::PageNumber;

// Drives the leaf and branch builders over an in-memory page manager and compares the pages they
// write with buffers laid out by the test helpers, or reads them back through the accessors. Each
// test pushes entries in order, may ask whether they need a split, and then finishes with one page
// or with two pages and a separating key. The expected sizes follow from the page format: a table
// entry of 4 bytes for each variable-width key or value, and 28 bytes per branch key besides the
// key itself.
constexpr FixedWidth VAR = std::nullopt;

Bytes bytes_of(ByteView v) {
  return Bytes(v.begin(), v.end());
}

class BuildersTest : public ::testing::Test {
 protected:
  // Declared before mem_ because members are initialised in declaration order and mem_ is opened
  // over this file. gtest makes a new fixture for each test, so no pages carry over.
  std::shared_ptr<btree_test::MemoryFile> file_ = std::make_shared<btree_test::MemoryFile>();
  std::shared_ptr<tolv::PageManager> mem_ = btree_test::open_memory(file_);
  tolv::GuardedPageTracker tracker_{{}, tolv::PageTracker::tracking()};
};

// Pairs whose key and value together take the given lengths (4-byte keys, the rest value).
std::vector<Pair> pairs_of_lengths(const std::vector<size_t>& lengths) {
  // Each length must be at least 4, or the unsigned subtraction below wraps. A length of 10 gives
  // a 4-byte key and a 6-byte value.
  std::vector<Pair> pairs;
  for (size_t i = 0; i < lengths.size(); ++i) {
    pairs.push_back({key4(static_cast<uint32_t>(i)), Bytes(lengths[i] - 4, static_cast<uint8_t>('a' + i))});
  }
  return pairs;
}

TEST_F(BuildersTest, LeafBuildMatchesTheRawLayoutAndIsTracked) {
  const std::vector<Pair> pairs = {{b("ab"), b("1")}, {b("c"), b("234")}, {b("def"), b("")}};
  tolv::LeafBuilder builder(*mem_, tracker_, pairs.size(), VAR, VAR);
  for (const Pair& p : pairs) builder.push(p.key, p.value);
  // Keys "ab", "c" and "def" make 6 bytes; values "1", "234" and the empty one make 4.
  EXPECT_EQ(builder.total_key_bytes(), 6u);
  EXPECT_EQ(builder.total_value_bytes(), 4u);
  EXPECT_FALSE(builder.should_split());
  const tolv::WritablePage page = builder.build().value();
  const Bytes raw = btree_test::leaf_buffer(pairs, VAR, VAR, 4096);
  // Used bytes are 4 + 3 * 8 for the two offset tables, plus 6 and 4 for the data: 38. Only these
  // are compared here; the tail has its own test below.
  const size_t used = LeafAccessor(raw, VAR, VAR).total_length().value();
  EXPECT_EQ(Bytes(page.memory().begin(), page.memory().begin() + static_cast<long>(used)),
            Bytes(raw.begin(), raw.begin() + static_cast<long>(used)));
  EXPECT_EQ(page.memory().size(), 4096u);
  EXPECT_TRUE(mem_->uncommitted(page.get_page_number()));
  EXPECT_FALSE(tracker_.tracker.is_empty());
}

// A leaf written into the buffer of a dropped page (full of other bytes) is exactly the raw layout over a
// zeroed page: every byte up to its end is the builder's, byte 1 included, and every byte after it zero.
TEST_F(BuildersTest, LeafOverADroppedPagesBufferIsTheRawLayoutAndZeros) {
  struct Case {
    const char* name;
    FixedWidth key_width;
    std::vector<size_t> value_lengths;
  };
  const Case cases[] = {
      {"small pairs in a page of order 0", VAR, {10, 20, 30}},
      {"fixed-width keys, a page of order 1", 4, {5000}},
      {"one large value in a page of order 5", 4, {100000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Pair> pairs;
    size_t bytes = 0;
    for (size_t i = 0; i < c.value_lengths.size(); ++i) {
      pairs.push_back({key4(static_cast<uint32_t>(i)), Bytes(c.value_lengths[i], static_cast<uint8_t>('a' + i))});
      // Only the page order has to match the leaf's. The second case asks for 4 + 5000 + 8 = 5012
      // bytes, over 4096 and under 8192, so order 1; the third asks for 100012, which needs 131072
      // bytes, order 5.
      bytes += 4 + c.value_lengths[i] + 8;
    }
    {
      // A page of the same order, scribbled over and freed: its buffer is the next one of that size.
      auto dropped = mem_->allocate(bytes, tracker_.tracker);
      ASSERT_TRUE(dropped.ok());
      std::fill(dropped->memory_mut().begin(), dropped->memory_mut().end(), uint8_t{0xAB});
      // The number is taken now because the assignment below replaces the handle it comes from.
      const PageNumber number = dropped->get_page_number();
      // The right side runs first, so the one-byte page is allocated while the scribbled page is
      // still taken and cannot be that same page.
      dropped = mem_->allocate(1, tracker_.tracker);  // releases the scribbled page
      ASSERT_TRUE(mem_->free(number, tracker_.tracker).ok());
    }
    tolv::LeafBuilder builder(*mem_, tracker_, pairs.size(), c.key_width, VAR);
    for (const Pair& p : pairs) builder.push(p.key, p.value);
    const tolv::WritablePage page = builder.build().value();
    // The whole page is compared, not just its used part, so a single 0xAB left in the header or
    // the tail fails the case.
    EXPECT_EQ(Bytes(page.memory().begin(), page.memory().end()),
              btree_test::leaf_buffer(pairs, c.key_width, VAR, page.memory().size()));
  }
}

TEST_F(BuildersTest, LargeLeafTakesAPageOfHigherOrder) {
  tolv::LeafBuilder builder(*mem_, tracker_, 1, 4, VAR);
  const Bytes big(5000, 'x');
  const Bytes key = key4(1);
  builder.push(key, big);
  EXPECT_FALSE(builder.should_split());  // one pair never splits
  const tolv::WritablePage page = builder.build().value();
  // 4 + 4 + 4 + 5000 = 5012 bytes exceed one 4096-byte page, so the leaf gets two.
  EXPECT_EQ(page.get_page_number().page_order, 1);
  EXPECT_EQ(bytes_of(LeafAccessor(page.memory(), 4, VAR).entry(0)->second), big);
}

TEST_F(BuildersTest, LeafSplits) {
  struct Row {
    std::vector<size_t> lengths;
    size_t first_pairs;
  };
  // The division falls where the running length reaches half of all pair bytes, with at least one
  // pair left for the second leaf. Four pairs of 100 reach 200 of 400 after two; {500, 10, 10}
  // passes 260 with its first pair; {10, 10, 500} would pass it only with the last, which has to
  // stay for the second leaf.
  const Row rows[] = {
      {{100, 100, 100, 100}, 2}, {{10, 10, 500}, 2}, {{500, 10, 10}, 1}, {{2000, 3000}, 1}, {{3000, 2000}, 1},
  };
  for (const Row& r : rows) {
    const std::vector<Pair> pairs = pairs_of_lengths(r.lengths);
    tolv::LeafBuilder builder(*mem_, tracker_, pairs.size(), 4, VAR);
    for (const Pair& p : pairs) builder.push(p.key, p.value);
    tolv::LeafSplit split = builder.build_split().value();
    const LeafAccessor first(split.first.memory(), 4, VAR);
    const LeafAccessor second(split.second.memory(), 4, VAR);
    ASSERT_EQ(first.num_pairs(), r.first_pairs);
    ASSERT_EQ(second.num_pairs(), pairs.size() - r.first_pairs);
    // The separator is the last key of the first leaf, so a key equal to it belongs to the left
    // page.
    EXPECT_EQ(bytes_of(split.key), pairs[r.first_pairs - 1].key);
    EXPECT_EQ(bytes_of(first.entry(r.first_pairs - 1)->first), pairs[r.first_pairs - 1].key);
    EXPECT_EQ(bytes_of(second.entry(0)->first), pairs[r.first_pairs].key);
    EXPECT_EQ(bytes_of(second.entry(second.num_pairs() - 1)->second), pairs.back().value);
  }
}

TEST_F(BuildersTest, ShouldSplit) {
  const Bytes k1 = key4(1), k2 = key4(2);
  tolv::LeafBuilder leaf(*mem_, tracker_, 2, 4, VAR);
  const Bytes half(2040, 'v');
  leaf.push(k1, half);
  leaf.push(k2, half);  // 4 + 8 + 8 + 4080 = 4100 > 4096
  EXPECT_TRUE(leaf.should_split());
  tolv::LeafBuilder fits(*mem_, tracker_, 2, 4, VAR);
  const Bytes less(2038, 'v');
  fits.push(k1, less);
  fits.push(k2, less);  // exactly 4096
  EXPECT_FALSE(fits.should_split());

  const Bytes key(1000, 'k');
  tolv::BranchBuilder branch(*mem_, tracker_, 4, VAR);
  // No child is pushed in these three cases: the answer has to come from the keys alone, as 32 +
  // 28 per key + the key bytes.
  for (int i = 0; i < 3; ++i) branch.push_key(key);  // 32 + 84 + 3000 = 3116
  EXPECT_FALSE(branch.should_split());
  tolv::BranchBuilder wide(*mem_, tracker_, 5, VAR);
  const Bytes wide_key(1400, 'k');
  for (int i = 0; i < 3; ++i) wide.push_key(wide_key);  // 32 + 84 + 4200 > 4096, three keys
  EXPECT_TRUE(wide.should_split());
  tolv::BranchBuilder two(*mem_, tracker_, 3, VAR);
  const Bytes huge(3000, 'k');
  // 32 + 56 + 6000 bytes are well over a page, but a split moves one key up and leaves each side
  // at least one, which takes three keys.
  for (int i = 0; i < 2; ++i) two.push_key(huge);
  EXPECT_FALSE(two.should_split());  // fewer than three keys never split
}

TEST_F(BuildersTest, BranchSplits) {
  struct Row {
    size_t keys;
    size_t first_keys;
    size_t second_keys;
  };
  // The middle key, at index keys / 2, goes up and into neither page. With 8 keys, keys[4] moves:
  // the first page keeps keys 0 to 3 with children 0 to 4, the second keys 5 to 7 with children 5
  // to 8.
  for (const Row& r : {Row{3, 1, 1}, Row{4, 2, 1}, Row{5, 2, 2}, Row{8, 4, 3}}) {
    std::vector<Bytes> keys;
    for (size_t i = 0; i < r.keys; ++i) keys.push_back(key4(static_cast<uint32_t>(100 * (i + 1))));
    tolv::BranchBuilder builder(*mem_, tracker_, r.keys + 1, 4);
    for (size_t i = 0; i <= r.keys; ++i) {
      // Page index and checksum both carry the child's position, so a child that lands in the
      // wrong page or slot is recognised. The children need not exist, as the builder just records
      // them.
      builder.push_child(PageNumber(0, static_cast<uint32_t>(i), 0), Checksum(i, 0));
      if (i < r.keys) builder.push_key(keys[i]);
    }
    tolv::BranchSplit split = builder.build_split().value();
    const BranchAccessor first(split.first.memory(), 4);
    const BranchAccessor second(split.second.memory(), 4);
    ASSERT_EQ(first.num_keys(), r.first_keys);
    ASSERT_EQ(second.num_keys(), r.second_keys);
    EXPECT_EQ(bytes_of(split.key), keys[r.keys / 2]);
    EXPECT_EQ(first.child_page(r.first_keys), PageNumber(0, static_cast<uint32_t>(r.first_keys), 0));
    EXPECT_EQ(second.child_page(0), PageNumber(0, static_cast<uint32_t>(r.first_keys + 1), 0));
    EXPECT_EQ(second.child_checksum(r.second_keys), Checksum(r.keys, 0));
    EXPECT_EQ(bytes_of(*second.key(0)), keys[r.keys / 2 + 1]);
  }
}

TEST_F(BuildersTest, RebuildsFromExistingPages) {
  const std::vector<Pair> pairs = btree_test::numbered_pairs(5);
  const Bytes leaf = btree_test::leaf_buffer(pairs, 4, VAR);
  tolv::LeafBuilder builder(*mem_, tracker_, 5, 4, VAR);
  // Five pairs are announced but four arrive, because index 2 is skipped. The comparison with a
  // fresh four-pair leaf shows that the tables are sized by what was pushed.
  ASSERT_TRUE(builder.push_all_except(LeafAccessor(leaf, 4, VAR), 2, PageNumber()).ok());
  const tolv::WritablePage rebuilt = builder.build().value();
  std::vector<Pair> expected = pairs;
  expected.erase(expected.begin() + 2);
  const Bytes fresh = btree_test::leaf_buffer(expected, 4, VAR);
  const size_t used = LeafAccessor(fresh, 4, VAR).total_length().value();
  EXPECT_EQ(Bytes(rebuilt.memory().begin(), rebuilt.memory().begin() + static_cast<long>(used)),
            Bytes(fresh.begin(), fresh.begin() + static_cast<long>(used)));

  Bytes damaged = leaf;
  // With fixed-width keys the value ends start right after the 4-byte header, so 4 + 4 * 3 is the
  // end of pair 3's value.
  tolv::write_u32_le(damaged, 4 + 4 * 3, 9999);
  tolv::LeafBuilder refused(*mem_, tracker_, 5, 4, VAR);
  // The page number passed here serves to name the page in the error text, as r0.9/0.
  const auto r = refused.push_all_except(LeafAccessor(damaged, 4, VAR), std::nullopt, PageNumber(0, 9, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "DB corrupted: Leaf page r0.9/0 corrupted. Offsets of pair 3 lie outside the page");

  const Bytes branch = btree_test::branch_buffer(
      {key4(1), key4(2)},
      {{PageNumber(0, 1, 0), Checksum(1)}, {PageNumber(0, 2, 0), Checksum(2)}, {PageNumber(0, 3, 0), Checksum(3)}}, 4);
  tolv::BranchBuilder copy(*mem_, tracker_, 3, 4);
  ASSERT_TRUE(copy.push_all(BranchAccessor(branch, 4), PageNumber()).ok());
  // Replaces an entry already copied by push_all; the keys and the other children have to stay as
  // they were.
  copy.replace_child(1, PageNumber(0, 7, 0), Checksum(7));
  const tolv::WritablePage page = copy.build().value();
  const BranchAccessor built(page.memory(), 4);
  EXPECT_EQ(built.child_page(1), PageNumber(0, 7, 0));
  EXPECT_EQ(built.child_checksum(1), Checksum(7));
  EXPECT_EQ(built.child_page(2), PageNumber(0, 3, 0));
  EXPECT_EQ(bytes_of(*built.key(1)), key4(2));
}

}  // namespace
