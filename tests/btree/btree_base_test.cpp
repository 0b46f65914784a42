/*
 * Pins the byte format of B-tree leaf and branch pages on plain buffers, without a page manager.
 * Pages come from leaf_buffer and branch_buffer; accessors read them back, mutators edit them in
 * place, and the checksum functions hash them or report why a page is malformed. A page does not
 * record its key and value widths, so the same widths must go to the builder, accessor, mutator
 * and checksum of one page. The tests run from well-formed layouts through random edits to pages
 * damaged by hand, where reads have to answer none and checksums have to return an exact error
 * text.
 */
#include "tolv/src/tree_store/btree_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "tests/btree/page_buffers.h"
#include "tolv/src/tree_store/page_store/xxh3.h"

namespace {

using btree_test::b;
using btree_test::branch_buffer;
using btree_test::Bytes;
using btree_test::Child;
using btree_test::hex;
using btree_test::leaf_buffer;
using btree_test::Pair;
using tolv::BranchAccessor;
using tolv::ByteView;
using tolv::Checksum;
using tolv::FixedWidth;
using tolv::LeafAccessor;
using tolv::LeafMutator;
using tolv::PageNumber;
using tolv::SearchPosition;
namespace btree_base = tolv::btree_base;

constexpr FixedWidth VAR = std::nullopt;

// Buffers are larger than the pages in them, so comparisons stop at the used length; n must not
// exceed the buffer.
Bytes prefix(const Bytes& page, size_t n) {
  return Bytes(page.begin(), page.begin() + static_cast<long>(n));
}
Bytes view_bytes(ByteView v) {
  return Bytes(v.begin(), v.end());
}

// --- leaf format ---------------------------------------------------------------------------------------------

TEST(LeafPage, LayoutByteForByte) {
  struct Row {
    const char* name;
    FixedWidth k, v;
    std::vector<Pair> pairs;
    Bytes expected;
  };
  // An offset table exists only for a variable width, with one 4-byte end per pair counted from
  // the start of the page. In the first row the header is 4 + 8 + 8 = 20 bytes, so key "a" ends at
  // 21 (0x15), the keys end at 23 and the last value at 26 (0x1a), which is also the total length.
  const Row rows[] = {
      {"variable keys and values",
       VAR,
       VAR,
       {{b("a"), b("xy")}, {b("bc"), b("z")}},
       hex("01 00 02 00  15 00 00 00 17 00 00 00  19 00 00 00 1a 00 00 00  61 62 63 78 79 7a")},
      {"fixed keys, variable values",
       2,
       VAR,
       {{b("aa"), b("x")}, {b("bb"), b("yz")}},
       hex("01 00 02 00  11 00 00 00 13 00 00 00  61 61 62 62 78 79 7a")},
      {"variable keys, fixed values",
       VAR,
       1,
       {{b("a"), b("x")}, {b("bc"), b("y")}},
       hex("01 00 02 00  0d 00 00 00 0f 00 00 00  61 62 63 78 79")},
      {"fixed keys and values", 2, 1, {{b("aa"), b("x")}, {b("bb"), b("y")}}, hex("01 00 02 00  61 61 62 62 78 79")},
      {"unit keys, 8-byte values", 0, 8, {{b(""), b("12345678")}}, hex("01 00 01 00  31 32 33 34 35 36 37 38")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Bytes page = leaf_buffer(r.pairs, r.k, r.v, 64);
    EXPECT_EQ(prefix(page, r.expected.size()), r.expected);
    const LeafAccessor leaf(page, r.k, r.v);
    ASSERT_EQ(leaf.num_pairs(), r.pairs.size());
    EXPECT_EQ(leaf.total_length(), r.expected.size());
    size_t sum = 0;
    for (size_t i = 0; i < r.pairs.size(); ++i) {
      const auto e = leaf.entry(i);
      ASSERT_TRUE(e);
      EXPECT_EQ(view_bytes(e->first), r.pairs[i].key);
      EXPECT_EQ(view_bytes(e->second), r.pairs[i].value);
      sum += r.pairs[i].key.size() + r.pairs[i].value.size();
    }
    EXPECT_EQ(leaf.length_of_pairs(0, r.pairs.size()), sum);
    EXPECT_EQ(leaf.length_of_pairs(0, 0), 0u);
    EXPECT_FALSE(leaf.entry(r.pairs.size()));
    EXPECT_EQ(r.expected.size(), tolv::RawLeafBuilder::required_bytes(r.pairs.size(), sum, r.k, r.v));
  }
}

TEST(LeafPage, ThirtyTwoByteKeysWithVariableValues) {
  std::vector<Pair> pairs;
  for (int i = 0; i < 5; ++i) pairs.push_back({Bytes(32, static_cast<uint8_t>(i)), Bytes(static_cast<size_t>(i), 9)});
  const Bytes page = leaf_buffer(pairs, 32, VAR);
  const LeafAccessor leaf(page, 32, VAR);
  // 4 fixed bytes plus a value end per pair, 24 for five pairs; 32-byte keys need no ends. Key 1
  // therefore starts at 56 and the values at 184.
  const size_t h = 4 + 4 * 5;
  EXPECT_EQ(leaf.header_size(), h);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(leaf.key_start(i), h + 32 * i);
  EXPECT_EQ(leaf.value_start(0), h + 32 * 5);
  EXPECT_EQ(tolv::read_u32_le(page, 4), h + 32 * 5);  // value end table at 4: value 0 is empty
}

TEST(LeafPage, FixedWidthsHaveNoOffsetTables) {
  std::vector<Pair> pairs = {{b("abcd"), b("xy")}, {b("efgh"), b("zw")}, {b("ijkl"), b("uv")}};
  const Bytes page = leaf_buffer(pairs, 4, 2);
  const LeafAccessor leaf(page, 4, 2);
  EXPECT_EQ(leaf.header_size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(leaf.key_start(i), 4 + 4 * i);
}

// position returns an index and whether the key is there; for an absent key the index is where it
// would be inserted. 15 falls between 10 and 20 and gives 1, and 51 lies past the last key and
// gives 5, the pair count.
TEST(LeafPage, Position) {
  std::vector<Pair> pairs;
  for (uint8_t k : {10, 20, 30, 40, 50}) pairs.push_back({Bytes{k}, b("v")});
  const Bytes page = leaf_buffer(pairs, 1, VAR);
  const LeafAccessor leaf(page, 1, VAR);
  using A1 = std::array<uint8_t, 1>;
  struct Row {
    uint8_t key;
    SearchPosition expected;
  };
  const Row rows[] = {{5, {0, false}}, {10, {0, true}}, {15, {1, false}},
                      {40, {3, true}}, {50, {4, true}}, {51, {5, false}}};
  for (const Row& r : rows) EXPECT_EQ(leaf.position<A1>(Bytes{r.key}), r.expected) << int(r.key);
  const Bytes empty(64, 0);
  EXPECT_EQ(LeafAccessor(empty, 1, VAR).position<A1>(Bytes{1}), (SearchPosition{0, false}));
}

// The result is how many pairs stay on the first page: pairs are taken until their sum reaches
// half of the total, but at least one is left for the second page. With {10, 10, 500} half is 260,
// the sum is 20 after two pairs, and the third must move, so the answer is 2. With {0, 0, 0} half
// is 0 and one pair reaches it.
TEST(LeafPage, SplitPoint) {
  struct Row {
    std::vector<size_t> lengths;
    size_t expected;
  };
  const Row rows[] = {
      {{100, 100, 100, 100}, 2},  // 200 reaches T / 2
      {{10, 10, 500}, 2},         // the last pair always goes to the second page
      {{500, 10, 10}, 1},        {{1, 1000}, 1}, {{1000, 1}, 1}, {{0, 0, 0}, 1},
  };
  for (const Row& r : rows) EXPECT_EQ(tolv::leaf_split_point(r.lengths), r.expected);
}

// --- in-place edits ------------------------------------------------------------------------------------------

struct Widths {
  FixedWidth k, v;
};
// Each variable width adds a table of ends that an edit has to resize and shift, so the edits are
// tried with each combination of fixed and variable.
const Widths ALL_WIDTHS[] = {{VAR, VAR}, {4, VAR}, {VAR, 3}, {4, 3}};

Bytes random_bytes(std::mt19937& rng, FixedWidth width, size_t max_len) {
  const size_t len = width ? *width : rng() % (max_len + 1);
  Bytes out(len);
  for (uint8_t& x : out) x = static_cast<uint8_t>(rng());
  return out;
}

// An edited leaf must hold exactly the bytes a fresh build of the same pairs has, up to its total length.
TEST(LeafMutatorTest, EditsMatchAFreshBuild) {
  for (const Widths& w : ALL_WIDTHS) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      // Braced initializers run left to right, so the key is drawn before the value and a seed
      // gives the same sequence with each compiler.
      std::vector<Pair> model = {{random_bytes(rng, w.k, 6), random_bytes(rng, w.v, 6)}};
      Bytes page = leaf_buffer(model, w.k, w.v, 1024);
      for (int step = 0; step < 60; ++step) {
        LeafMutator mutator(page, w.k, w.v);
        const uint32_t op = rng() % 3;
        // A leaf down to one pair only gets inserts, because a page with zero pairs counts as
        // corrupt.
        if (op == 0 || model.size() == 1) {
          // i may equal the pair count, which appends. Positions are random and the keys are not
          // kept sorted, since the edits go by position.
          const size_t i = rng() % (model.size() + 1);
          Pair p{random_bytes(rng, w.k, 6), random_bytes(rng, w.v, 6)};
          // A refused insert skips the step, so page and model stay equal and the insert below
          // keeps its precondition that the pair fits.
          if (!LeafMutator::sufficient_insert_inplace_space(page, 0, i, false, w.k, w.v, p.key, p.value)) continue;
          mutator.insert(i, false, p.key, p.value);
          model.insert(model.begin() + static_cast<long>(i), p);
        } else if (op == 1) {
          const size_t i = rng() % model.size();
          const Bytes value = random_bytes(rng, w.v, 6);
          if (!LeafMutator::sufficient_insert_inplace_space(page, 0, i, true, w.k, w.v, model[i].key, value)) continue;
          mutator.insert(i, true, model[i].key, value);
          model[i].value = value;
        } else {
          const size_t i = rng() % model.size();
          mutator.remove(i);
          model.erase(model.begin() + static_cast<long>(i));
        }
        const Bytes fresh = leaf_buffer(model, w.k, w.v, 1024);
        const size_t len = LeafAccessor(fresh, w.k, w.v).total_length().value();
        // Bytes past the total length may be left over from longer states of the page, so only the
        // used part is compared.
        ASSERT_EQ(LeafAccessor(page, w.k, w.v).total_length(), len) << "step " << step;
        ASSERT_EQ(prefix(page, len), prefix(fresh, len)) << "step " << step;
      }
    }
  }
}

TEST(LeafMutatorTest, InsertThenRemoveRestoresThePage) {
  for (const Widths& w : ALL_WIDTHS) {
    std::mt19937 rng(7);
    std::vector<Pair> pairs;
    for (int i = 0; i < 4; ++i) pairs.push_back({random_bytes(rng, w.k, 5), random_bytes(rng, w.v, 5)});
    // Five pairs of at most 5 + 5 bytes take up to 4 + 40 + 50 = 94 bytes, so the inserts need no
    // check for room in 256.
    const Bytes original = leaf_buffer(pairs, w.k, w.v, 256);
    const size_t len = LeafAccessor(original, w.k, w.v).total_length().value();
    for (size_t i = 0; i <= pairs.size(); ++i) {
      Bytes page = original;
      LeafMutator m(page, w.k, w.v);
      const Bytes key = random_bytes(rng, w.k, 5);
      const Bytes value = random_bytes(rng, w.v, 5);
      m.insert(i, false, key, value);
      EXPECT_EQ(LeafAccessor(page, w.k, w.v).num_pairs(), 5u);
      m.remove(i);
      EXPECT_EQ(LeafAccessor(page, w.k, w.v).num_pairs(), 4u);
      EXPECT_EQ(prefix(page, len), prefix(original, len));
    }
  }
}

TEST(LeafMutatorTest, SufficientSpace) {
  const std::vector<Pair> pairs = {{b("a"), b("1111")}, {b("b"), b("2222")}};
  const Bytes page = leaf_buffer(pairs, VAR, VAR, 40);  // uses 4 + 16 + 10 = 30 bytes: 10 free
  struct Row {
    const char* name;
    uint8_t order;
    size_t position;
    bool overwrite;
    Bytes key, value;
    bool fits;
  };
  // A new variable pair costs 8 bytes of ends besides its own bytes. The refusal at order 1 needs
  // only 1 + 0 + 8 = 9 of the 10 free bytes, so it comes from the order and not from a lack of
  // room. An overwrite pays just for the growth: 14 bytes over 4 is +10 and fits, 15 is +11 and
  // does not.
  const Row rows[] = {
      {"new pair fits", 0, 1, false, b("c"), b("x"), true},        // 2 + 8 = 10
      {"new pair too long", 0, 2, false, b("c"), b("xx"), false},  // 11
      {"order 1 refuses a pair before the last", 1, 1, false, b("c"), b(""), false},
      {"order 1 allows appending", 1, 2, false, b("c"), b("x"), true},
      {"shorter overwrite", 0, 0, true, b("a"), b(""), true},
      {"overwrite growing into the free bytes", 0, 0, true, b("a"), Bytes(14, 'x'), true},  // +10
      {"overwrite growing past the page", 0, 0, true, b("a"), Bytes(15, 'x'), false},
      {"overwrite ignores the order", 1, 0, true, b("a"), b("1"), true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(
        LeafMutator::sufficient_insert_inplace_space(page, r.order, r.position, r.overwrite, VAR, VAR, r.key, r.value),
        r.fits)
        << r.name;
  }
}

TEST(LeafMutatorTest, UpdateEnds) {
  Bytes page = leaf_buffer({{b("a"), b("1")}, {b("b"), b("2")}}, VAR, VAR, 64);
  LeafMutator m(page, VAR, VAR);
  // The second argument is a signed change to a stored end. Here key 1 ends at 22 and moves to 25,
  // and value 0 ends at 23 and moves to 22.
  m.update_key_end(1, 3);
  m.update_value_end(0, -1);
  const LeafAccessor leaf(page, VAR, VAR);
  EXPECT_EQ(leaf.key_end(1), 4u + 16 + 2 + 3);
  EXPECT_EQ(leaf.value_end(0), 4u + 16 + 2 + 1 - 1);
  Bytes fixed = leaf_buffer({{b("a"), b("1")}}, 1, 1, 64);
  const Bytes before = fixed;
  // A fixed width has no stored end, so the call must leave the page untouched.
  LeafMutator(fixed, 1, 1).update_key_end(0, 5);
  EXPECT_EQ(fixed, before);
}

// --- branch format -------------------------------------------------------------------------------------------

std::vector<Child> children(size_t n) {
  std::vector<Child> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back({PageNumber(0, static_cast<uint32_t>(100 + i), 0), Checksum(0x1111 * (i + 1), 0xAA00 + i)});
  }
  return out;
}

// A branch with n keys has n + 1 children: 8 header bytes, then the 16-byte checksums, then the
// 8-byte page numbers, then the keys. That is 8 + 24 * (n + 1) = 32 + 24 * n bytes before the
// keys, and 4 more per key when they are variable. Two variable keys therefore start at 88.
TEST(BranchPage, LayoutByteForByte) {
  const Bytes fixed = branch_buffer({Bytes{10}, Bytes{20}}, children(3), 1, 128);
  Bytes expected = hex("02 00 02 00 00 00 00 00");
  for (const Child& c : children(3)) {
    const auto cs = c.checksum.to_bytes();
    expected.insert(expected.end(), cs.begin(), cs.end());
  }
  for (const Child& c : children(3)) {
    Bytes packed(8);
    tolv::write_u64_le(packed, 0, c.page.to_packed());
    expected.insert(expected.end(), packed.begin(), packed.end());
  }
  Bytes fixed_expected = expected;
  fixed_expected.push_back(10);
  fixed_expected.push_back(20);
  EXPECT_EQ(prefix(fixed, fixed_expected.size()), fixed_expected);
  EXPECT_EQ(BranchAccessor(fixed, 1).total_length(), 32u + 24 * 2 + 2);

  const Bytes variable = branch_buffer({b("a"), b("bcd")}, children(3), VAR, 128);
  Bytes var_expected = expected;
  const Bytes tail = hex("59 00 00 00 5c 00 00 00 61 62 63 64");  // key ends 89 and 92
  var_expected.insert(var_expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(prefix(variable, var_expected.size()), var_expected);
  const BranchAccessor branch(variable, VAR);
  EXPECT_EQ(branch.key_section_start(), 32u + 28 * 2);
  EXPECT_EQ(view_bytes(*branch.key(1)), b("bcd"));
  EXPECT_EQ(tolv::RawBranchBuilder::required_bytes(2, 4, VAR), 92u);
}

TEST(BranchPage, UsedLengthOfFixedWidthKeys) {
  for (size_t n : {1u, 2u, 7u}) {
    std::vector<Bytes> keys;
    for (size_t i = 0; i < n; ++i) keys.push_back(Bytes(36, static_cast<uint8_t>(i)));
    const Bytes page = branch_buffer(keys, children(n + 1), 36);
    const BranchAccessor branch(page, 36);
    EXPECT_EQ(branch.total_length(), 32 + 24 * n + n * 36);
    EXPECT_EQ(branch.key_section_start(), 32 + 24 * n);
    EXPECT_EQ(tolv::RawBranchBuilder::required_bytes(n, n * 36, 36), 32 + 24 * n + n * 36);
  }
}

TEST(BranchPage, ChildForKey) {
  const Bytes page = branch_buffer({Bytes{10}, Bytes{20}, Bytes{30}}, children(4), 1);
  const BranchAccessor branch(page, 1);
  using A1 = std::array<uint8_t, 1>;
  struct Row {
    uint8_t key;
    size_t child;
  };
  // A separator is the inclusive upper bound of the child on its left: 20 goes to child 1, and the
  // first key for child 2 is 21. Keys above the last separator go to the extra child at the end.
  const Row rows[] = {{5, 0}, {10, 0}, {11, 1}, {20, 1}, {29, 2}, {30, 2}, {31, 3}, {255, 3}};
  for (const Row& r : rows) {
    const auto c = branch.child_for_key<A1>(Bytes{r.key});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->first, r.child) << int(r.key);
    EXPECT_EQ(c->second, children(4)[r.child].page);
  }
  EXPECT_EQ(branch.child_page(3), children(4)[3].page);
  EXPECT_FALSE(branch.child_page(4));
  EXPECT_EQ(branch.child_checksum(2), children(4)[2].checksum);
  EXPECT_FALSE(branch.child_checksum(4));
  EXPECT_FALSE(branch.key(3));
}

TEST(BranchPage, MutatorRewritesOneChild) {
  Bytes page = branch_buffer({Bytes{10}}, children(2), 1, 128);
  const Bytes before = page;
  tolv::BranchMutator(page).write_child_page(1, PageNumber(3, 5, 2), Checksum(7, 8));
  const BranchAccessor branch(page, 1);
  EXPECT_EQ(branch.child_page(1), PageNumber(3, 5, 2));
  EXPECT_EQ(branch.child_checksum(1), Checksum(7, 8));
  size_t changed = 0;
  for (size_t i = 0; i < page.size(); ++i) changed += page[i] != before[i];
  // One child occupies 16 + 8 = 24 bytes; a rewritten byte may happen to equal the old one, hence
  // at most and not exactly.
  EXPECT_LE(changed, 24u);
  EXPECT_EQ(branch.child_page(0), children(2)[0].page);
}

// --- checksums -----------------------------------------------------------------------------------------------

const PageNumber PAGE(0, 17, 0);

std::string error_text(const tolv::Result<Checksum, tolv::StorageError>& r) {
  return r.ok() ? "ok" : r.error().to_string();
}

TEST(PageChecksum, CoversTheUsedBytes) {
  Bytes leaf = leaf_buffer({{b("key"), b("value")}}, VAR, VAR, 512);
  const size_t used = LeafAccessor(leaf, VAR, VAR).total_length().value();
  const Checksum sum = btree_base::leaf_checksum(leaf, PAGE, VAR, VAR).value();
  EXPECT_EQ(sum, tolv::xxh3::hash128_with_seed(ByteView(leaf).first(used), 0));
  leaf[used] ^= 1;  // beyond total_length: not covered
  EXPECT_EQ(btree_base::leaf_checksum(leaf, PAGE, VAR, VAR).value(), sum);
  leaf[1] ^= 1;  // the unused byte 1 is covered
  EXPECT_NE(btree_base::leaf_checksum(leaf, PAGE, VAR, VAR).value(), sum);

  Bytes branch = branch_buffer({b("k")}, children(2), VAR, 512);
  const Checksum branch_sum = btree_base::branch_checksum(branch, PAGE, VAR).value();
  EXPECT_EQ(branch_sum, tolv::xxh3::hash128_with_seed(ByteView(branch).first(32 + 28 + 1), 0));
  branch[5] ^= 1;  // unused header bytes are covered
  EXPECT_NE(btree_base::branch_checksum(branch, PAGE, VAR).value(), branch_sum);
  // Undone, so that the child checksum written next is the only difference from the first sum.
  branch[5] ^= 1;
  // The child keeps its page number and gets another checksum. That changes the branch's own sum,
  // which is how a change in a leaf carries up to the root.
  tolv::BranchMutator(branch).write_child_page(1, children(2)[1].page, Checksum(1, 2));
  EXPECT_NE(btree_base::branch_checksum(branch, PAGE, VAR).value(), branch_sum);
}

TEST(PageChecksum, CorruptionTexts) {
  Bytes empty_leaf = leaf_buffer({{b("k"), b("v")}}, VAR, VAR, 64);
  tolv::write_u16_le(empty_leaf, 2, 0);
  Bytes no_offset = leaf_buffer({{b("k"), b("v")}}, VAR, VAR, 64);
  tolv::write_u16_le(no_offset, 2, 20);  // value end table of 20 pairs runs past the 64 bytes
  Bytes beyond = leaf_buffer({{b("k"), b("v")}}, VAR, VAR, 64);
  // With one pair the key end is at 4 and the value end at 8, and that last value end gives the
  // data length.
  tolv::write_u32_le(beyond, 8, 5000);
  Bytes fixed_beyond = leaf_buffer({{b("kk"), b("v")}}, 2, 1, 64);
  tolv::write_u16_le(fixed_beyond, 2, 30);

  Bytes empty_branch = branch_buffer({b("k")}, children(2), VAR, 128);
  tolv::write_u16_le(empty_branch, 2, 0);
  Bytes branch_no_offset = branch_buffer({b("k")}, children(2), VAR, 128);
  tolv::write_u16_le(branch_no_offset, 2, 4);  // key table at 128..144
  Bytes branch_beyond = branch_buffer({b("k")}, children(2), VAR, 128);
  tolv::write_u32_le(branch_beyond, 56, 999);
  Bytes fixed_branch_beyond = branch_buffer({Bytes(8, 1)}, children(2), 8, 128);
  tolv::write_u16_le(fixed_branch_beyond, 2, 4);  // 32 + 96 + 32 = 160 > 128

  struct Row {
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      {error_text(btree_base::leaf_checksum(empty_leaf, PAGE, VAR, VAR)),
       "DB corrupted: Leaf page r0.17/0 corrupted. Number of pairs is zero"},
      {error_text(btree_base::leaf_checksum(no_offset, PAGE, VAR, VAR)),
       "DB corrupted: Leaf page r0.17/0 corrupted. Couldn't find offset for pair 19"},
      {error_text(btree_base::leaf_checksum(beyond, PAGE, VAR, VAR)),
       "DB corrupted: Leaf page r0.17/0 corrupted. Last offset 5000 beyond end of data 64"},
      {error_text(btree_base::leaf_checksum(fixed_beyond, PageNumber(2, 3, 1), 2, 1)),
       "DB corrupted: Leaf page r2.3/1 corrupted. Last offset 94 beyond end of data 64"},
      {error_text(btree_base::branch_checksum(empty_branch, PAGE, VAR)),
       "DB corrupted: Branch page r0.17/0 corrupted. Number of keys is zero"},
      {error_text(btree_base::branch_checksum(branch_no_offset, PAGE, VAR)),
       "DB corrupted: Branch page r0.17/0 corrupted. Can't find offset for key 3"},
      {error_text(btree_base::branch_checksum(branch_beyond, PAGE, VAR)),
       "DB corrupted: Branch page r0.17/0 corrupted. Last offset 999 beyond end of data 128"},
      {error_text(btree_base::branch_checksum(fixed_branch_beyond, PAGE, 8)),
       "DB corrupted: Branch page r0.17/0 corrupted. Last offset 160 beyond end of data 128"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.text, r.expected);
}

// --- damaged pages -------------------------------------------------------------------------------------------

TEST(DamagedPages, AccessorsAnswerNoneInsteadOfReadingOutside) {
  Bytes leaf = leaf_buffer({{b("a"), b("1")}, {b("b"), b("2")}}, VAR, VAR, 64);
  tolv::write_u32_le(leaf, 4, 70);  // key 0 ends beyond the page
  const LeafAccessor l(leaf, VAR, VAR);
  EXPECT_EQ(l.key_end(0), 70u);  // the offset itself is readable
  EXPECT_FALSE(l.entry(0));
  EXPECT_FALSE(l.entry_ranges(1));  // key 1 starts where key 0 ends
  // Both keys depend on the end of key 0, so no comparison is possible and the search answers none
  // in place of a position.
  EXPECT_FALSE(l.position<std::string_view>(b("a")));

  Bytes backwards = leaf_buffer({{b("ab"), b("1")}, {b("c"), b("2")}}, VAR, VAR, 64);
  // Key 1 starts at 22, after a 20-byte header and the two bytes of key 0, so an end of 20 would
  // make a negative length, which must not wrap around.
  tolv::write_u32_le(backwards, 8, 20);  // key 1 ends before it starts
  EXPECT_FALSE(LeafAccessor(backwards, VAR, VAR).entry(1));
  EXPECT_FALSE(LeafAccessor(backwards, VAR, VAR).length_of_pairs(1, 2));

  // Too short to hold the count at offset 2, which then reads as 0; the checksum reports the page
  // as one without pairs.
  const Bytes tiny = {1, 0};
  const LeafAccessor t(tiny, VAR, VAR);
  EXPECT_EQ(t.num_pairs(), 0u);
  EXPECT_FALSE(t.total_length());
  EXPECT_EQ(btree_base::leaf_checksum(tiny, PAGE, VAR, VAR).error().to_string(),
            "DB corrupted: Leaf page r0.17/0 corrupted. Number of pairs is zero");

  Bytes branch = branch_buffer({Bytes{10}}, children(2), 1, 64);
  tolv::write_u16_le(branch, 2, 3);  // children of 3 keys: page numbers at 72.. lie beyond 64 bytes
  const BranchAccessor br(branch, 1);
  // Checksums come before page numbers, so the checksum of child 0 at 8 to 24 still lies in the
  // page while its page number does not. Each read is judged by its own range.
  EXPECT_FALSE(br.child_page(0));
  EXPECT_TRUE(br.child_checksum(0));
  using A1 = std::array<uint8_t, 1>;
  EXPECT_FALSE(br.child_for_key<A1>(Bytes{10}));
}

TEST(DamagedPages, HeaderCheck) {
  struct Row {
    Bytes page;
    std::string expected;
  };
  // The check looks at the type and the count alone: the first two pages have no room for a pair
  // or a child and still pass. An empty page reads as type 0.
  const Row rows[] = {
      {hex("01 00 01 00"), "ok"},
      {hex("02 00 01 00"), "ok"},
      {hex("01 00 00 00"), "DB corrupted: Leaf page r0.17/0 corrupted. Number of pairs is zero"},
      {hex("02 00 00 00"), "DB corrupted: Branch page r0.17/0 corrupted. Number of keys is zero"},
      {hex("07 00 01 00"), "DB corrupted: Page r0.17/0 corrupted. Unknown page type 7"},
      {Bytes{}, "DB corrupted: Page r0.17/0 corrupted. Unknown page type 0"},
  };
  for (const Row& r : rows) {
    const auto result = btree_base::check_page_header(r.page, PAGE);
    EXPECT_EQ(result.ok() ? "ok" : result.error().to_string(), r.expected);
  }
}

}  // namespace
