// Rebuilding a page by copying its used bytes and editing the copy: the result must be byte for byte the
// page the builders write for the same entries, and a page that breaks its format must never be copied.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/btree/page_buffers.h"
#include "tolv/src/tree_store/btree_mutator.h"

namespace {

using btree_test::Bytes;
using btree_test::Child;
using btree_test::Pair;
using tolv::BranchAccessor;
using tolv::Checksum;
using tolv::FixedWidth;
using tolv::LeafAccessor;
using tolv::PageNumber;
using tolv::SearchPosition;
namespace copy = tolv::btree_mutator;

constexpr FixedWidth VAR = std::nullopt;
constexpr size_t PAGE = 4096;
// This value only marks the case: it is swapped for 0 before value_for runs, and the real length
// is worked out once the expected pairs are known, so it never serves as a length itself.
constexpr size_t FILL_PAGE = std::numeric_limits<size_t>::max();  // a new value that makes the leaf fill the page

std::string widths(FixedWidth k, FixedWidth v) {
  return (k ? "k" + std::to_string(*k) : std::string("kvar")) + "/" + (v ? "v" + std::to_string(*v) : "vvar");
}

// Key number j in key order: 4 bytes big-endian for fixed-width keys, text of varying length otherwise.
Bytes key_at(FixedWidth k, size_t j) {
  // The low byte of j goes last, so byte-wise order follows j: width 4 and j = 10 give 00 00 00
  // 0A, and the branch test's width 6 just has more leading zeros. The bound b < 8 keeps the shift
  // below 64 bits for wider keys.
  if (k) {
    Bytes key(*k, 0);
    for (size_t b = 0; b < *k && b < 8; ++b) key[*k - 1 - b] = static_cast<uint8_t>(j >> (8 * b));
    return key;
  }
  // Adding 1000 keeps the number at four digits for the small j used here, so the digits settle
  // the order before the trailing x's matter: 4 gives "k1004x", 5 gives "k1005xx" and 6 gives
  // "k1006".
  return btree_test::b("k" + std::to_string(1000 + j) + std::string(j % 3, 'x'));
}

// A fixed width overrides len, so the lengths in the case tables matter only for variable-width
// values. The fill letter depends on i: old pairs 0 to 5 get a to f and the new pair's 99 gets v,
// so bytes taken from the wrong pair show up.
Bytes value_for(FixedWidth v, size_t i, size_t len) {
  return Bytes(v ? *v : len, static_cast<uint8_t>('a' + i % 26));
}

// n pairs with even key numbers; every third variable-width value is empty.
std::vector<Pair> pairs_of(FixedWidth k, FixedWidth v, size_t n, size_t value_len) {
  std::vector<Pair> pairs;
  // An empty value makes two neighbouring value ends equal, which must still count as being in
  // order.
  for (size_t i = 0; i < n; ++i) pairs.push_back({key_at(k, 2 * i + 2), value_for(v, i, i % 3 == 1 ? 0 : value_len)});
  return pairs;
}

// Sums the key and value bytes and lets the builder add its header and tables, so the cases that
// fill a page need no layout arithmetic of their own.
size_t required(const std::vector<Pair>& pairs, FixedWidth k, FixedWidth v) {
  size_t bytes = 0;
  for (const Pair& p : pairs) bytes += p.key.size() + p.value.size();
  return tolv::RawLeafBuilder::required_bytes(pairs.size(), bytes, k, v);
}

struct LeafShape {
  FixedWidth k;
  FixedWidth v;
};
// These are the four mixes of fixed and variable sides. A variable side keeps its end offsets in a
// table, so adding or dropping a pair changes the table's size and moves everything behind it.
const LeafShape SHAPES[] = {{4, 3}, {4, VAR}, {VAR, 2}, {VAR, VAR}};

TEST(PageCopyTest, LeafWithPairIsTheBuiltLeaf) {
  struct Case {
    const char* name;
    size_t n;
    size_t index;
    bool replace;
    size_t new_value_len;  // FILL_PAGE: the length that makes the new leaf exactly one page
    bool byte1;            // the old leaf's unused byte 1 is set
    size_t value_len = 5;  // of the old pairs
  };
  // For a new pair, index is the slot it will take, so it may equal n, which appends. For a
  // replacement it names an old pair and must stay below n.
  const Case cases[] = {
      {"new first", 5, 0, false, 7, false},
      {"new middle", 5, 2, false, 7, false},
      {"new last", 5, 5, false, 7, false},
      {"new empty value", 5, 3, false, 0, false},
      {"new beside empty values", 2, 1, false, 4, false},
      {"new into one pair", 1, 1, false, 4, false},
      {"replace first, longer", 5, 0, true, 9, false},
      {"replace middle, shorter", 5, 2, true, 1, false},
      {"replace last, empty", 5, 4, true, 0, false},
      {"replace the empty value", 5, 1, true, 6, false},
      {"replace the only pair", 1, 0, true, 2, false},
      {"byte 1 set, new", 4, 2, false, 3, true},
      {"byte 1 set, replace", 4, 3, true, 3, true},
      {"new pair fills the page", 6, 3, false, FILL_PAGE, false},
      {"replacement fills the page", 6, 5, true, FILL_PAGE, false},
      {"full page, shorter replacement", 6, 2, true, 0, false, 600},
  };
  for (const LeafShape& shape : SHAPES) {
    for (const Case& c : cases) {
      SCOPED_TRACE(widths(shape.k, shape.v) + ": " + c.name);
      std::vector<Pair> pairs = pairs_of(shape.k, shape.v, c.n, c.value_len);
      if (c.value_len > 5) {
        // The old leaf exactly fills its page.
        if (shape.v) continue;
        // This has to happen before the pairs are copied into expected. With both sides variable
        // the six pairs need 4 + 48 + 36 + 2400 = 2488 bytes, so the last value grows by 1608,
        // from 600 to 2208 bytes.
        pairs.back().value.resize(pairs.back().value.size() + PAGE - required(pairs, shape.k, shape.v));
      }
      std::vector<Pair> expected = pairs;
      // The old keys carry the numbers 2, 4, 6 and so on, so an odd number fits the slot without a
      // clash: index 2 gives 5, between 4 and 6, and index n gives 2n + 1, above the last key's
      // 2n.
      const Bytes key = c.replace ? pairs[c.index].key : key_at(shape.k, 2 * c.index + 1);
      Pair pair{key, value_for(shape.v, 99, c.new_value_len == FILL_PAGE ? 0 : c.new_value_len)};
      if (c.replace) {
        expected[c.index] = pair;
      } else {
        expected.insert(expected.begin() + static_cast<long>(c.index), pair);
      }
      if (c.new_value_len == FILL_PAGE) {
        if (shape.v) continue;
        // The new value is still empty here, so what required() leaves free is exactly its length.
        // For the new pair with both sides variable, 4 header bytes, 7 * 8 table bytes, 42 key
        // bytes and 20 value bytes make 122, which leaves 3974.
        const size_t grow = PAGE - required(expected, shape.k, shape.v);
        pair.value.resize(grow);
        // expected holds its own copy of the pair, so it has to grow separately.
        expected[c.index].value.resize(grow);
        ASSERT_EQ(required(expected, shape.k, shape.v), PAGE);
      }

      Bytes old = btree_test::leaf_buffer(pairs, shape.k, shape.v, PAGE);
      // The expected page is built in a fresh zeroed buffer, so a copy that carried this byte over
      // would not match it.
      if (c.byte1) old[1] = 0x5A;
      const LeafAccessor leaf(old, shape.k, shape.v);
      // The copy takes this length as an argument, so the format check has to come first; a
      // rejected page has no length to pass on.
      const std::optional<size_t> used = copy::well_formed_leaf_length(leaf);
      ASSERT_TRUE(used.has_value());
      // Whole pages are compared, so the zeros behind the last pair count too: the copy may leave
      // no stray old bytes after its new end.
      Bytes copied(PAGE, 0);
      copy::copy_leaf_with_pair(leaf, *used, copied, SearchPosition{c.index, c.replace}, pair.key, pair.value);
      EXPECT_EQ(copied, btree_test::leaf_buffer(expected, shape.k, shape.v, PAGE));
    }
  }
}

TEST(PageCopyTest, LeafWithoutPairIsTheBuiltLeaf) {
  struct Case {
    const char* name;
    size_t n;
    size_t index;
    bool byte1;
    bool full;  // the old leaf exactly fills its page
  };
  // Each n is at least 2, so the copy still holds a pair after the removal.
  const Case cases[] = {
      {"first", 5, 0, false, false},          {"middle", 5, 2, false, false},
      {"last", 5, 4, false, false},           {"empty value", 5, 1, false, false},
      {"of two", 2, 1, false, false},         {"byte 1 set", 4, 2, true, false},
      {"full page, last", 6, 5, false, true}, {"full page, first", 6, 0, false, true},
  };
  for (const LeafShape& shape : SHAPES) {
    for (const Case& c : cases) {
      SCOPED_TRACE(widths(shape.k, shape.v) + ": " + c.name);
      std::vector<Pair> pairs = pairs_of(shape.k, shape.v, c.n, 5);
      if (c.full) {
        if (shape.v) continue;
        // The last pair takes up the free space. Dropping index 5 therefore removes most of the
        // page's content, while dropping index 0 makes the copy move that large value.
        pairs.back().value.resize(pairs.back().value.size() + PAGE - required(pairs, shape.k, shape.v));
      }
      std::vector<Pair> expected = pairs;
      expected.erase(expected.begin() + static_cast<long>(c.index));

      Bytes old = btree_test::leaf_buffer(pairs, shape.k, shape.v, PAGE);
      if (c.byte1) old[1] = 0x5A;
      const LeafAccessor leaf(old, shape.k, shape.v);
      const std::optional<size_t> used = copy::well_formed_leaf_length(leaf);
      ASSERT_TRUE(used.has_value());
      Bytes copied(PAGE, 0);
      copy::copy_leaf_without_pair(leaf, *used, copied, c.index);
      EXPECT_EQ(copied, btree_test::leaf_buffer(expected, shape.k, shape.v, PAGE));
    }
  }
}

TEST(PageCopyTest, BranchWithChildIsTheBuiltBranch) {
  struct Case {
    const char* name;
    size_t keys;
    size_t child;
    bool unused_bytes_set;  // bytes 1 and 4..8
    bool packed_noise;      // another child's number carries the bits its packed form ignores
  };
  const Case cases[] = {
      {"first child", 4, 0, false, false},     {"middle child", 4, 2, false, false},
      {"last child", 4, 4, false, false},      {"one key, last child", 1, 1, false, false},
      {"unused bytes set", 3, 1, true, false}, {"non-canonical child number", 3, 2, false, true},
  };
  for (const FixedWidth k : {FixedWidth(6), VAR}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(k ? "fixed" : "variable") + " keys: " + c.name);
      std::vector<Bytes> keys;
      std::vector<Child> children;
      for (size_t i = 0; i <= c.keys; ++i) {
        // Page number and checksum both depend on i, so an entry that lands in a neighbour's slot
        // changes the compared bytes.
        children.push_back(
            {PageNumber(static_cast<uint32_t>(i), static_cast<uint32_t>(10 + i), static_cast<uint8_t>(i % 2)),
             Checksum{0x1111 * (i + 1), 0x2222 * (i + 1)}});
        if (i < c.keys) keys.push_back(key_at(k, 2 * i + 2));
      }
      Bytes old = btree_test::branch_buffer(keys, children, k, PAGE);
      if (c.unused_bytes_set) {
        old[1] = 0x11;
        for (size_t b = 4; b < 8; ++b) old[b] = 0x22;
      }
      if (c.packed_noise) {
        // The child numbers follow an 8-byte header and keys + 1 checksums of 16 bytes: with 3
        // keys, child 0 is at 72. The replaced child's slot is overwritten anyway, so the bit goes
        // into another one, and matching the built page then takes a rewrite of that number, not a
        // raw copy.
        const size_t at = 24 + 16 * c.keys + 8 * (c.child == 0 ? 1 : 0);
        tolv::write_u64_le(old, at, tolv::read_u64_le(old, at) | (uint64_t{1} << 45));
      }
      const BranchAccessor branch(old, k);
      const std::optional<size_t> used = copy::well_formed_branch_length(branch);
      ASSERT_TRUE(used.has_value());
      const Child replacement{PageNumber(7, 77, 3), Checksum{0xABCDEF, 0x123456}};
      Bytes copied(PAGE, 0);
      copy::copy_branch_with_child(branch, *used, copied, c.child, replacement.page, replacement.checksum);
      std::vector<Child> expected = children;
      expected[c.child] = replacement;
      EXPECT_EQ(copied, btree_test::branch_buffer(keys, expected, k, PAGE));
    }
  }
}

// A page is copied only when every entry a rebuild reads lies inside it, in order: then the builders'
// path could not have failed either.
TEST(PageCopyTest, OnlyWellFormedPagesAreCopied) {
  struct Case {
    const char* name;
    FixedWidth k;
    FixedWidth v;
    size_t at;  // the u16 count (at 2) or u32 end offset to overwrite
    uint32_t value;
    bool well_formed;
  };
  // Three pairs of variable-width sides: key ends at 4, 8, 12; value ends at 16, 20, 24.
  const Case cases[] = {
      {"as built", VAR, VAR, 0, 0, true},
      {"a key end beyond the page", VAR, VAR, 12, 5000, false},
      {"key ends running backwards", VAR, VAR, 4, 100, false},
      {"the first key end inside the header", VAR, VAR, 4, 20, false},
      {"a value end beyond the page", VAR, VAR, 24, 4097, false},
      {"value ends running backwards", VAR, VAR, 16, 4000, false},
      {"the first value end before the keys end", VAR, VAR, 16, 30, false},
      {"last value end at the page end", VAR, VAR, 24, 4096, true},
      {"a count whose tables pass the page", VAR, VAR, 2, 1000, false},
      {"fixed keys past the page", 4, VAR, 2, 1000, false},
      {"fixed keys and values past the page", 4, 3, 2, 600, false},
      {"fixed keys and values as built", 4, 3, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With both sides variable the data starts at 28, and keys of 7, 6 and 5 bytes and values of
    // 5, 0 and 5 give key ends 35, 41, 46 and value ends 51, 51, 56. So a first key end of 20
    // falls inside the tables, 100 passes the second key end, and a first value end of 30 lies
    // before the last key end.
    Bytes page = btree_test::leaf_buffer(pairs_of(c.k, c.v, 3, 5), c.k, c.v, PAGE);
    // Offset 0 leaves the page as built. The count needs its own two-byte write, since four bytes
    // at 2 would spill into the table that starts at 4.
    if (c.at == 2) {
      tolv::write_u16_le(page, 2, static_cast<uint16_t>(c.value));
    } else if (c.at != 0) {
      tolv::write_u32_le(page, c.at, c.value);
    }
    const LeafAccessor leaf(page, c.k, c.v);
    bool every_pair_inside = true;
    // The bound is the count now stored in the page, so a raised count also asks for pairs that
    // were never written.
    for (size_t i = 0; i < leaf.num_pairs(); ++i) every_pair_inside &= leaf.entry_ranges(i).has_value();
    // A length check laxer than entry_ranges would let the copy read outside the page, and a
    // stricter one would refuse pages that can be rebuilt, so both verdicts are held to the same
    // expectation.
    EXPECT_EQ(copy::well_formed_leaf_length(leaf).has_value(), c.well_formed);
    EXPECT_EQ(every_pair_inside, c.well_formed);
  }

  struct BranchCase {
    const char* name;
    FixedWidth k;
    size_t at;
    uint32_t value;
    bool well_formed;
  };
  // Three variable-width keys: the key end table at 32 + 24 * 3 = 104.
  const BranchCase branch_cases[] = {
      {"as built", VAR, 0, 0, true},
      {"a key end beyond the page", VAR, 112, 5000, false},
      {"key ends running backwards", VAR, 104, 200, false},
      {"the first key end inside the table", VAR, 104, 100, false},
      {"a count whose table passes the page", VAR, 2, 200, false},
      {"fixed keys past the page", 6, 2, 200, false},
      {"fixed keys as built", 6, 0, 0, true},
  };
  for (const BranchCase& c : branch_cases) {
    SCOPED_TRACE(std::string("branch: ") + c.name);
    std::vector<Bytes> keys;
    std::vector<Child> children;
    for (size_t i = 0; i <= 3; ++i) {
      children.push_back({PageNumber(0, static_cast<uint32_t>(i), 0), Checksum{i, i}});
      if (i < 3) keys.push_back(key_at(c.k, i));
    }
    // The variable keys have 5, 6 and 7 bytes and start at 116, behind the 12-byte table, so they
    // end at 121, 127 and 134. A first end of 200 passes the second, and 100 lies before the keys.
    // A count of 200 puts the table at 32 + 24 * 200 = 4832, past the page.
    Bytes page = btree_test::branch_buffer(keys, children, c.k, PAGE);
    if (c.at == 2) {
      tolv::write_u16_le(page, 2, static_cast<uint16_t>(c.value));
    } else if (c.at != 0) {
      tolv::write_u32_le(page, c.at, c.value);
    }
    const BranchAccessor branch(page, c.k);
    bool every_entry_inside = true;
    for (size_t i = 0; i < branch.num_keys(); ++i) every_entry_inside &= branch.key(i).has_value();
    // There is one child more than there are keys, so this loop includes num_keys() itself.
    for (size_t i = 0; i <= branch.num_keys(); ++i) {
      every_entry_inside &= branch.child_page(i).has_value() && branch.child_checksum(i).has_value();
    }
    EXPECT_EQ(copy::well_formed_branch_length(branch).has_value(), c.well_formed);
    EXPECT_EQ(every_entry_inside, c.well_formed);
  }
}

}  // namespace
