/*
 * Pins down the names, fixed widths and byte encodings of the key types, and the order of their
 * encoded keys. The tests encode a value or write its bytes by hand, then compare the bytes
 * through the type's own compare. Small helpers turn literals, arrays and orderings into plain
 * vectors and ints that table rows can hold. Several rows are picked so that a plain byte-by-byte
 * comparison would give the wrong answer.
 */
#include "tolv/src/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tolv::AllocatorStateKey;
using tolv::ByteView;
using tolv::FixedWidth;
using tolv::SavepointId;
using tolv::TransactionIdWithPagination;
using tolv::TypeDescription;

std::vector<uint8_t> bytes(std::initializer_list<int> b) {
  return std::vector<uint8_t>(b.begin(), b.end());
}

template <class A>
std::vector<uint8_t> v_of(const A& a) {
  return std::vector<uint8_t>(a.begin(), a.end());
}

// An ordering is not a number; as an int it fits in a table row, and a reversed comparison can be
// expected as the negated value.
int sign(std::strong_ordering o) {
  return o < 0 ? -1 : (o > 0 ? 1 : 0);
}

// nullopt means that the length varies by value. That differs from the 0 of Unit, whose length is
// fixed at no bytes.
TEST(KeyTypes, WidthsAndNames) {
  struct Row {
    std::string name;
    FixedWidth width;
    std::string expected_name;
    FixedWidth expected_width;
  };
  const Row rows[] = {
      {TypeDescription<std::string_view>::type_name(), TypeDescription<std::string_view>::fixed_width, "&str",
       std::nullopt},
      {TypeDescription<ByteView>::type_name(), TypeDescription<ByteView>::fixed_width, "&[u8]", std::nullopt},
      {TypeDescription<std::array<uint8_t, 32>>::type_name(), TypeDescription<std::array<uint8_t, 32>>::fixed_width,
       "[u8;32]", 32},
      {TypeDescription<std::array<uint8_t, 36>>::type_name(), TypeDescription<std::array<uint8_t, 36>>::fixed_width,
       "[u8;36]", 36},
      {TypeDescription<tolv::Unit>::type_name(), TypeDescription<tolv::Unit>::fixed_width, "()", 0},
      {TypeDescription<SavepointId>::type_name(), TypeDescription<SavepointId>::fixed_width, "tolv::SavepointId", 8},
      {TypeDescription<TransactionIdWithPagination>::type_name(),
       TypeDescription<TransactionIdWithPagination>::fixed_width, "tolv::TransactionIdWithPagination", 16},
      {TypeDescription<AllocatorStateKey>::type_name(), TypeDescription<AllocatorStateKey>::fixed_width,
       "tolv::AllocatorStateKey", 5},
      {TypeDescription<tolv::PageList>::type_name(), TypeDescription<tolv::PageList>::fixed_width, "tolv::PageList",
       std::nullopt},
      {TypeDescription<tolv::SerializedSavepoint>::type_name(), TypeDescription<tolv::SerializedSavepoint>::fixed_width,
       "tolv::SerializedSavepoint", std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.name, r.expected_name);
    EXPECT_EQ(r.width, r.expected_width) << r.expected_name;
  }
  EXPECT_EQ(TypeDescription<tolv::StoredTableDefinition>::fixed_width, std::nullopt);
}

// The first differing byte decides before length does, so "b" sorts after "abcd"; length counts
// when one text is a prefix of the other. The "\xff" row compares 255 with 97; as a signed char it
// would be -1 and sort first.
TEST(KeyTypes, TextOrder) {
  struct Row {
    std::string a, b;
    int expected;
  };
  const Row rows[] = {
      {"abc", "abd", -1}, {"abc", "abcd", -1}, {"", "a", -1},     {"", "", 0},
      {"abd", "abc", 1},  {"b", "abcd", 1},    {"abc", "abc", 0}, {"\xff", "a", 1},  // unsigned bytes
  };
  for (const Row& r : rows) {
    EXPECT_EQ(sign(tolv::types::compare_str(r.a, r.b)), r.expected) << r.a << " vs " << r.b;
    EXPECT_EQ(sign(TypeDescription<std::string_view>::compare(tolv::types::as_bytes(r.a), tolv::types::as_bytes(r.b))),
              r.expected);
  }
}

TEST(KeyTypes, ByteArrayOrder) {
  using A32 = TypeDescription<std::array<uint8_t, 32>>;
  std::vector<uint8_t> a(32, 0), b(32, 0);
  b[31] = 1;
  EXPECT_EQ(sign(A32::compare(a, b)), -1);
  // 0x80 in the first byte outweighs b's 1 in the last. It is 128 unsigned, but -128 as a signed
  // byte, which would leave a below b.
  a[0] = 0x80;
  EXPECT_EQ(sign(A32::compare(a, b)), 1);
  EXPECT_EQ(sign(A32::compare(a, a)), 0);
}

TEST(KeyTypes, SavepointIdsCompareAsNumbers) {
  const auto k255 = SavepointId{255}.to_bytes();
  const auto k256 = SavepointId{256}.to_bytes();
  // Little-endian, 255 starts with byte 255 and 256 with byte 0, so comparing raw bytes would put
  // 256 first; compare has to work on the numbers.
  EXPECT_LT(k256[0], k255[0]);
  EXPECT_EQ(sign(TypeDescription<SavepointId>::compare(k256, k255)), 1);
  EXPECT_EQ(SavepointId::from_bytes(k256).value, 256u);
}

// The transaction id decides first: {7, 9} comes before {8, 0} although 9 is above 0. The
// pagination id breaks ties, so {7, 9} comes after {7, 3}.
TEST(KeyTypes, TransactionIdWithPaginationOrder) {
  using D = TypeDescription<TransactionIdWithPagination>;
  const auto k79 = TransactionIdWithPagination{7, 9}.to_bytes();
  const auto k80 = TransactionIdWithPagination{8, 0}.to_bytes();
  const auto k73 = TransactionIdWithPagination{7, 3}.to_bytes();
  EXPECT_EQ(sign(D::compare(k79, k80)), -1);
  EXPECT_EQ(sign(D::compare(k79, k73)), 1);
  EXPECT_EQ(sign(D::compare(k79, k79)), 0);
  const TransactionIdWithPagination back = TransactionIdWithPagination::from_bytes(k79);
  EXPECT_EQ(back.transaction_id, 7u);
  EXPECT_EQ(back.pagination_id, 9u);
}

// The first byte ranks the kinds: 0, 1 and 2 tie whatever follows, then come 3 for regions, 4 for
// the tracker and 5 for the transaction id. Region 256 is stored as 0, 1, 0, 0 and region 1 as 1,
// 0, 0, 0, so bytes alone would reverse them. {3, 1} starts like a region key but is too short, so
// it ranks as malformed.
TEST(KeyTypes, AllocatorStateKeyOrder) {
  const auto region = [](uint32_t r) { return AllocatorStateKey::region_key(r).to_bytes(); };
  const auto tracker = AllocatorStateKey::region_tracker().to_bytes();
  const auto txid = AllocatorStateKey::transaction_id().to_bytes();
  struct Row {
    std::vector<uint8_t> a, b;
    int expected;
  };
  const auto v = [](auto arr) { return v_of(arr); };
  const Row rows[] = {
      {v(region(2)), v(region(10)), -1},
      {v(region(10)), v(tracker), -1},
      {v(tracker), v(txid), -1},
      {v(region(256)), v(region(1)), 1},  // by number, not by little-endian bytes
      {bytes({0, 0, 0, 0, 0}), bytes({1, 9, 9, 9, 9}), 0},
      {bytes({2, 0, 0, 0, 0}), bytes({1, 0, 0, 0, 0}), 0},
      {bytes({1, 0, 0, 0, 0}), v(region(0)), -1},
      {bytes({4, 1, 2, 3, 4}), v(tracker), 0},  // bytes 1..5 only count for region keys
      {bytes({5, 7, 0, 0, 0}), v(txid), 0},
      // Keys no engine writes order last instead of stopping the program.
      {bytes({6, 0, 0, 0, 0}), v(txid), 1},
      {bytes({3, 1}), v(txid), 1},
      {bytes({}), v(region(0)), 1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(sign(AllocatorStateKey::compare(r.a, r.b)), r.expected);
    // Swapping the arguments must flip the sign, which catches a rule applied to one side alone,
    // such as the one for malformed keys.
    EXPECT_EQ(sign(AllocatorStateKey::compare(r.b, r.a)), -r.expected);
  }
}

TEST(KeyTypes, AllocatorStateKeyEncoding) {
  EXPECT_EQ(v_of(AllocatorStateKey::region_key(256).to_bytes()), bytes({3, 0, 1, 0, 0}));
  EXPECT_EQ(v_of(AllocatorStateKey::region_tracker().to_bytes()), bytes({4, 0, 0, 0, 0}));
  EXPECT_EQ(v_of(AllocatorStateKey::transaction_id().to_bytes()), bytes({5, 0, 0, 0, 0}));
  EXPECT_EQ(v_of(AllocatorStateKey{}.to_bytes()), bytes({0, 0, 0, 0, 0}));
  const std::vector<uint8_t> legacy = bytes({2, 5, 5, 5, 5});
  EXPECT_EQ(AllocatorStateKey::from_bytes(legacy)->kind, AllocatorStateKey::Kind::Legacy);
  EXPECT_EQ(AllocatorStateKey::from_bytes(bytes({3, 7, 0, 0, 0}))->region, 7u);
  // Decoding gives no value for an unknown first byte, for four bytes instead of five, or for
  // none, whereas compare still gives malformed keys a place in the order.
  EXPECT_FALSE(AllocatorStateKey::from_bytes(bytes({6, 0, 0, 0, 0})));
  EXPECT_FALSE(AllocatorStateKey::from_bytes(bytes({3, 0, 0, 0})));
  EXPECT_FALSE(AllocatorStateKey::from_bytes(bytes({})));
}

TEST(KeyTypes, UnitKeysAreAllEqual) {
  EXPECT_EQ(sign(TypeDescription<tolv::Unit>::compare({}, {})), 0);
}

}  // namespace
