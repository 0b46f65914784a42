// The searches over fixed-width keys skip the per-probe checks when every key lies inside the page, and the
// byte-array key order compares a word at a time. Both must answer exactly what the checked, byte-wise
// forms answer: on whole pages, on pages cut short anywhere, and on keys of every relation.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "tests/btree/page_buffers.h"
#include "tolv/src/tree_store/btree_base.h"
#include "tolv/src/types.h"

namespace {

using btree_test::Bytes;
using btree_test::Child;
using btree_test::Pair;
using tolv::BranchAccessor;
using tolv::ByteView;
using tolv::FixedWidth;
using tolv::LeafAccessor;
using tolv::PageNumber;
using tolv::SearchPosition;

constexpr FixedWidth VAR = std::nullopt;

// The reference searches use this order and the accessors are handed the same function, so with it
// a differing answer comes from the searching and not from the comparison.
std::strong_ordering byte_order(ByteView a, ByteView b) {
  return tolv::types::compare_bytes(a, b);
}

// The checked search: every probe reads its key through the accessor's checked key(i).
std::optional<SearchPosition> checked_position(const LeafAccessor& leaf, ByteView key) {
  size_t lo = 0;
  size_t hi = leaf.num_pairs();
  while (lo < hi) {
    // This is the average rounded down, without the sum lo + hi that could overflow: 2 and 5 give
    // 0 + (7 >> 1) = 3.
    const size_t mid = (lo & hi) + ((lo ^ hi) >> 1);
    const std::optional<ByteView> stored = leaf.key(mid);
    if (!stored) return std::nullopt;
    const auto c = byte_order(key, *stored);
    if (c > 0) {
      lo = mid + 1;
    } else if (c < 0) {
      hi = mid;
    } else {
      return SearchPosition{mid, true};
    }
  }
  return SearchPosition{lo, false};
}

// The loop leaves lo between 0 and num_keys(), which are exactly the valid child indexes; with no
// keys it stays at 0, the single child.
std::optional<std::pair<size_t, PageNumber>> checked_child(const BranchAccessor& branch, ByteView key) {
  size_t lo = 0;
  size_t hi = branch.num_keys();
  while (lo < hi) {
    const size_t mid = (lo & hi) + ((lo ^ hi) >> 1);
    const std::optional<ByteView> separator = branch.key(mid);
    if (!separator) return std::nullopt;
    const auto c = byte_order(key, *separator);
    if (c > 0) {
      lo = mid + 1;
    } else if (c < 0) {
      hi = mid;
    } else {
      // A separator is the upper end of the child to its left, so an equal key goes left: with
      // separators 10 and 20, key 10 goes to child 0, 11 to child 1 and 21 to child 2.
      lo = mid;
      break;
    }
  }
  const std::optional<PageNumber> child = branch.child_page(lo);
  if (!child) return std::nullopt;
  return std::make_pair(lo, *child);
}

// n sorted distinct keys of width w (even bytes only, so that odd probes fall between them).
std::vector<Bytes> sorted_keys(size_t n, size_t w, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> keys;
  // Duplicates are dropped after each draw, so the loop runs until n distinct keys exist. There
  // must be that many: width 0 has a single possible key, so any n above 1 would never finish.
  while (keys.size() < n) {
    Bytes k(w);
    for (auto& x : k) x = static_cast<uint8_t>(rng() & 0xFE);
    keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  return keys;
}

// Every stored key, a key just above each, and keys below and above all of them.
std::vector<Bytes> probes(const std::vector<Bytes>& keys, size_t w) {
  std::vector<Bytes> out = keys;
  for (Bytes k : keys) {
    if (k.empty()) continue;
    // The stored last byte is even, so setting its low bit gives the very next value, such as 5A
    // to 5B, which equals no stored key. Empty keys have no last byte and are skipped above.
    k.back() = static_cast<uint8_t>(k.back() | 1);
    out.push_back(k);
  }
  out.push_back(Bytes(w, 0x00));
  out.push_back(Bytes(w, 0xFF));
  return out;
}

struct Shape {
  const char* name;
  size_t key_width;
  FixedWidth value_width;
  size_t n;
};

// The 36-byte keys span several words of the comparison, and the 3-byte keys fit in less than one.
// Zero widths make neighbouring offsets coincide, and the empty-key shape has to keep n at 1
// because sorted_keys can supply no second key.
const Shape kShapes[] = {
    {"coin keys, variable values", 36, VAR, 40},
    {"coin keys, fixed values", 36, 8, 40},
    {"one key", 36, VAR, 1},
    {"short keys, no value bytes", 3, 0, 25},
    {"empty keys", 0, 4, 1},
};

TEST(FixedKeySearch, LeafAnswersAsTheCheckedSearchOnWholeAndCutPages) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    const std::vector<Bytes> keys = sorted_keys(s.n, s.key_width, 7);
    std::vector<Pair> pairs;
    for (size_t i = 0; i < keys.size(); ++i) {
      pairs.push_back({keys[i], Bytes(s.value_width ? *s.value_width : 1 + i % 5, static_cast<uint8_t>(i))});
    }
    const Bytes page = btree_test::leaf_buffer(pairs, s.key_width, s.value_width);
    const size_t used = *LeafAccessor(page, s.key_width, s.value_width).total_length();
    // The cuts run from an empty view to one byte more than the page uses. Once the header is in
    // view, its count still claims the full number of keys while the last ones may be missing or
    // cut in half.
    for (size_t len = 0; len <= used + 1; ++len) {
      const ByteView cut(page.data(), len);
      const LeafAccessor leaf(cut, s.key_width, s.value_width);
      for (const Bytes& probe : probes(keys, s.key_width)) {
        ASSERT_EQ(leaf.position(probe, byte_order), checked_position(leaf, probe)) << "page cut to " << len;
        // The 36-byte order also runs on the 3-byte and empty keys here, so it must cope with
        // views whose length differs from its array type.
        ASSERT_EQ(leaf.position(probe, tolv::KeyOrder<std::array<uint8_t, 36>>{}), checked_position(leaf, probe))
            << "page cut to " << len;
      }
    }
  }
}

TEST(FixedKeySearch, BranchAnswersAsTheCheckedSearchOnWholeAndCutPages) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    const std::vector<Bytes> keys = sorted_keys(s.n, s.key_width, 11);
    std::vector<Child> children;
    for (size_t i = 0; i <= keys.size(); ++i) {
      // The page index is 100 + i, so a wrong child shows up in the page number as well as in the
      // returned index.
      children.push_back({PageNumber(1, static_cast<uint32_t>(100 + i), 0), tolv::Checksum(i)});
    }
    const Bytes page = btree_test::branch_buffer(keys, children, s.key_width);
    const size_t used = *BranchAccessor(page, s.key_width).total_length();
    for (size_t len = 0; len <= used + 1; ++len) {
      const ByteView cut(page.data(), len);
      const BranchAccessor branch(cut, s.key_width);
      for (const Bytes& probe : probes(keys, s.key_width)) {
        // An equal result means the same index and page, or nullopt from both, so a cut that hides
        // a probed separator or the chosen child must stop both searches.
        ASSERT_EQ(branch.child_for_key(probe, byte_order), checked_child(branch, probe)) << "page cut to " << len;
      }
    }
  }
}

TEST(FixedKeySearch, CountBeyondThePageFallsBackToTheCheckedSearch) {
  // A damaged count claims more keys than the page holds: probes that reach past the page answer none,
  // probes that stay inside still answer.
  const std::vector<Bytes> keys = sorted_keys(8, 36, 3);
  std::vector<Pair> pairs;
  for (const Bytes& k : keys) pairs.push_back({k, Bytes{1}});
  Bytes page = btree_test::leaf_buffer(pairs, 36, VAR);
  // The page was built with 8 keys. Nine keys of 36 bytes would still fit into 4096 bytes, while
  // 200 need 7200 and 65535 is the largest count the u16 can hold, so the claimed keys end both
  // inside and far outside the page.
  for (uint16_t count : {9, 200, 65535}) {
    SCOPED_TRACE(count);
    tolv::write_u16_le(page, 2, count);
    const LeafAccessor leaf(page, 36, VAR);
    for (const Bytes& probe : probes(keys, 36)) {
      // Under a wrong count the bytes read as keys need not be sorted, so the test asks for
      // agreement with the reference and not for a particular position.
      ASSERT_EQ(leaf.position(probe, byte_order), checked_position(leaf, probe));
    }
  }
}

// The entry ranges as the four checked offset accessors give them, each range checked to lie inside.
std::optional<tolv::EntryRanges> checked_entry_ranges(const LeafAccessor& leaf, size_t i) {
  const auto ks = leaf.key_start(i);
  const auto ke = leaf.key_end(i);
  const auto vs = leaf.value_start(i);
  const auto ve = leaf.value_end(i);
  if (!ks || !ke || !vs || !ve) return std::nullopt;
  const size_t size = leaf.page().size();
  // A start equal to its end is accepted, since empty keys and values are valid, and so is an end
  // equal to the page size, because ends are exclusive.
  if (*ks > *ke || *ke > size || *vs > *ve || *ve > size) return std::nullopt;
  return tolv::EntryRanges{*ks, *ke, *vs, *ve};
}

TEST(LeafEntryRanges, AnswerAsTheCheckedAccessorsOnWholeCutAndDamagedPages) {
  struct WidthShape {
    const char* name;
    FixedWidth key_width;
    FixedWidth value_width;
    size_t n;
  };
  const WidthShape shapes[] = {
      {"coin keys, variable values", 36, VAR, 40}, {"coin keys, fixed values", 36, 8, 40},
      {"variable keys and values", VAR, VAR, 30},  {"variable keys, fixed values", VAR, 8, 30},
      {"short keys, no value bytes", 3, 0, 25},    {"empty keys", 0, 4, 1},
  };
  const uint32_t seed = 29;
  std::mt19937 rng(seed);
  for (const WidthShape& s : shapes) {
    SCOPED_TRACE(s.name);
    std::vector<Pair> pairs;
    for (size_t i = 0; i < s.n; ++i) {
      Bytes key(s.key_width ? *s.key_width : 1 + i % 7, static_cast<uint8_t>(i));
      // The first byte 2 * i stays below 256 for up to 40 pairs, so the keys are distinct and
      // ascending although their lengths vary from 1 to 7 in the variable shapes.
      if (!key.empty()) key[0] = static_cast<uint8_t>(2 * i);
      pairs.push_back({key, Bytes(s.value_width ? *s.value_width : 1 + i % 5, static_cast<uint8_t>(i))});
    }
    const Bytes page = btree_test::leaf_buffer(pairs, s.key_width, s.value_width);
    const size_t used = *LeafAccessor(page, s.key_width, s.value_width).total_length();
    auto compare_all = [&](ByteView bytes, const char* what) {
      const LeafAccessor leaf(bytes, s.key_width, s.value_width);
      // Runs past the last pair so that indexes out of range are compared too. The second bound
      // stops a damaged count, which can reach 65535, from stretching the loop.
      for (size_t i = 0; i <= leaf.num_pairs() + 1 && i <= s.n + 1; ++i) {
        ASSERT_EQ(leaf.entry_ranges(i), checked_entry_ranges(leaf, i))
            << what << ", pair " << i << ", page of " << bytes.size() << " bytes, seed " << seed;
      }
    };
    for (size_t len = 0; len <= used + 1; ++len) compare_all(ByteView(page.data(), len), "cut page");
    // Damaged offset tables and counts: random bytes anywhere in the first header bytes.
    const size_t header = LeafAccessor(page, s.key_width, s.value_width).header_size();
    for (int round = 0; round < 300; ++round) {
      Bytes damaged = page;
      // Bytes 0 and 1 stay as built and the damage starts at the count. The header must be longer
      // than 2 bytes, or the remainder would divide by zero.
      for (int k = 0; k < 3; ++k) damaged[2 + rng() % (header - 2)] = static_cast<uint8_t>(rng());
      compare_all(damaged, "damaged page");
    }
  }
  // Widths so large that the unchecked arithmetic could overflow answer through the checked path too.
  const Bytes page = btree_test::leaf_buffer({{Bytes(4, 1), Bytes(4, 2)}}, 4, 4);
  // An unchecked sum could wrap round and look valid: a start of 4 plus a width of SIZE_MAX gives
  // 3, which lies inside the page.
  for (const size_t huge : {size_t{1} << 21, SIZE_MAX / 2, SIZE_MAX}) {
    for (const auto& [k, v] : {std::pair<FixedWidth, FixedWidth>{huge, 4}, {4, huge}, {huge, VAR}}) {
      const LeafAccessor leaf(page, k, v);
      ASSERT_EQ(leaf.entry_ranges(0), checked_entry_ranges(leaf, 0));
    }
  }
}

// The three widths split differently into 8-byte words: 36 is four words and a 4-byte tail, 9 is
// one word and one byte, and 3 is a tail alone.
TEST(ByteArrayKeyOrder, MatchesTheByteOrder) {
  using Coin = tolv::KeyOrder<std::array<uint8_t, 36>>;
  using Nine = tolv::KeyOrder<std::array<uint8_t, 9>>;
  using Three = tolv::KeyOrder<std::array<uint8_t, 3>>;
  struct Row {
    const char* name;
    Bytes a;
    Bytes b;
  };
  Bytes base(36, 0x5A);
  auto with = [&](size_t i, uint8_t v) {
    Bytes k = base;
    k[i] = v;
    return k;
  };
  const Row rows[] = {
      {"equal", base, base},
      {"first byte", with(0, 0x01), base},
      {"last byte of a word", with(7, 0x5B), base},
      {"first byte of a word", with(8, 0x59), base},
      {"in the tail", with(33, 0x00), base},
      {"last byte", with(35, 0xFF), base},
      {"high bit is unsigned", with(3, 0x80), with(3, 0x7F)},
      {"earlier difference decides", with(0, 0x00), with(35, 0x00)},
      {"shorter prefix", Bytes(base.begin(), base.begin() + 35), base},
      {"longer", base, Bytes(base.begin(), base.begin() + 20)},
      {"empty", Bytes{}, base},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Coin::compare(r.a, r.b), byte_order(r.a, r.b));
    // Swapping the sides must reverse the result, which catches a comparison that is right in one
    // direction only.
    EXPECT_EQ(Coin::compare(r.b, r.a), byte_order(r.b, r.a));
    // Cutting to at most 9 bytes keeps the shorter rows short. Rows that differ only further back,
    // such as at byte 33, become equal here and must compare so.
    const Bytes a9(r.a.begin(), r.a.begin() + static_cast<long>(std::min<size_t>(9, r.a.size())));
    const Bytes b9(r.b.begin(), r.b.begin() + static_cast<long>(std::min<size_t>(9, r.b.size())));
    EXPECT_EQ(Nine::compare(a9, b9), byte_order(a9, b9));
    const Bytes a3(r.a.begin(), r.a.begin() + static_cast<long>(std::min<size_t>(3, r.a.size())));
    const Bytes b3(r.b.begin(), r.b.begin() + static_cast<long>(std::min<size_t>(3, r.b.size())));
    EXPECT_EQ(Three::compare(a3, b3), byte_order(a3, b3));
  }

  const uint32_t seed = 20261219;
  std::mt19937 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    Bytes a(36), b(36);
    for (auto& x : a) x = static_cast<uint8_t>(rng());
    b = a;
    // Differ from a random byte on, so that every word and the tail decide some of the cases.
    const size_t from = rng() % 37;
    // With from = 0 the whole key is redrawn, and with from = 36 the loop does nothing, so equal
    // keys are among the cases.
    for (size_t j = from; j < 36; ++j) b[j] = static_cast<uint8_t>(rng());
    ASSERT_EQ(Coin::compare(a, b), byte_order(a, b)) << "seed " << seed << " case " << i;
  }
}

}  // namespace
