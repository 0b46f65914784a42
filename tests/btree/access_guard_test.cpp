/*
 * Checks how an AccessGuard gives access to bytes that live in a cached page, in a value of its
 * own or in a detached buffer, and how long those bytes stay readable. The page tests write a
 * small leaf through a CachedFile over an in-memory file, release it, and read it back at the same
 * offset. One kind of guard also removes its entry from the leaf when it is dropped, so that test
 * looks at the page again after the guard's scope has ended.
 */
#include <gtest/gtest.h>

#include <memory>

#include "tests/btree/memory_backend.h"
#include "tests/btree/page_buffers.h"
#include "tolv/src/tree_store/btree_base.h"

namespace {

using btree_test::b;
using btree_test::Bytes;
using tolv::AccessGuard;
using tolv::ByteView;
using tolv::LeafAccessor;
using tolv::PageHandle;
using tolv::PageHint;
using tolv::PageNumber;
using tolv::WritablePage;

constexpr tolv::FixedWidth VAR = std::nullopt;
constexpr uint64_t PAGE_SIZE = 4096;

Bytes bytes_of(ByteView v) {
  return Bytes(v.begin(), v.end());
}

class AccessGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Four pages make 16,384 bytes, so the leaf's range, 4,096 to 8,191, lies inside the file.
    file_->bytes.resize(PAGE_SIZE * 4);
    cache_ = std::make_unique<tolv::CachedFile>(std::make_unique<btree_test::MemoryBackend>(file_), PAGE_SIZE, 1 << 20,
                                                1 << 20);
  }

  // A leaf of three pairs (a -> 1, b -> 22, c -> 333) written through the write buffer at page 1.
  WritablePage writable_leaf() {
    WritablePage page = cache_->write(PAGE_SIZE, PAGE_SIZE, true, NUMBER).value();
    tolv::RawLeafBuilder builder(page.memory_mut(), VAR, VAR, 3, 3);
    builder.append(b("a"), b("1"));
    builder.append(b("b"), b("22"));
    builder.append(b("c"), b("333"));
    return page;
  }

  // Uses the same offset as writable_leaf, so it sees that leaf once the writable page has been
  // released.
  PageHandle read_page() { return PageHandle(cache_->read(PAGE_SIZE, PAGE_SIZE, PageHint::None).value(), NUMBER); }

  static constexpr PageNumber NUMBER{0, 0, 0};
  std::shared_ptr<btree_test::MemoryFile> file_ = std::make_shared<btree_test::MemoryFile>();
  std::unique_ptr<tolv::CachedFile> cache_;
};

TEST_F(AccessGuardTest, RemovedValueStaysReadableUntilRelease) {
  WritablePage page = writable_leaf();
  // The ranges are offsets into the page, taken before the page is moved into the guard. Entry 1
  // is b -> 22.
  const tolv::EntryRanges r = LeafAccessor(page.memory(), VAR, VAR).entry_ranges(1).value();
  {
    auto guard =
        AccessGuard<ByteView>::remove_on_drop(std::move(page), r.value_start, r.value_end - r.value_start, 1, VAR);
    EXPECT_EQ(bytes_of(guard.value()), b("22"));
    auto moved = std::move(guard);  // a moved guard carries the removal along
    EXPECT_EQ(bytes_of(moved.bytes()), b("22"));
  }
  // Read after the block, when the guard is gone. Two pairs remain, and c has moved from index 2
  // to 1; a second removal by the moved-from guard would show up in the count.
  const PageHandle after = read_page();
  const LeafAccessor leaf(after.memory(), VAR, VAR);
  ASSERT_EQ(leaf.num_pairs(), 2u);
  EXPECT_EQ(bytes_of(leaf.entry(1)->first), b("c"));
  EXPECT_EQ(bytes_of(leaf.entry(1)->second), b("333"));
}

TEST_F(AccessGuardTest, KeyAndValueGuardsShareOnePage) {
  // The returned page is a temporary, destroyed at the end of this statement, which makes the leaf
  // available to read_page.
  writable_leaf();  // released into the write buffer
  PageHandle page = read_page();
  const tolv::EntryRanges r = LeafAccessor(page.memory(), VAR, VAR).entry_ranges(2).value();
  // The handle is copied here and moved into the value guard below, so releasing the key guard
  // must leave the value readable.
  auto key = AccessGuard<std::string_view>::with_page(page, r.key_start, r.key_end - r.key_start);
  auto value = AccessGuard<ByteView>::with_page(std::move(page), r.value_start, r.value_end - r.value_start);
  EXPECT_EQ(key.value(), "c");
  { auto released = std::move(key); }
  EXPECT_EQ(bytes_of(value.value()), b("333"));
  EXPECT_EQ(std::move(value).value_to_vec(), b("333"));
}

TEST_F(AccessGuardTest, OwnedAndDetachedGuards) {
  auto owned = AccessGuard<ByteView>::with_owned_value(b("copy"));
  EXPECT_EQ(bytes_of(owned.value()), b("copy"));
  EXPECT_TRUE(AccessGuard<ByteView>::with_owned_value({}).value_to_vec().empty());

  const std::vector<uint8_t> bytes = b("xxabcxx");
  tolv::PageBuffer buffer = std::make_shared<tolv::PageBytes>(bytes.begin(), bytes.end());
  // Offset 2 and length 3 select "abc" from "xxabcxx". The test then drops its own reference, so
  // the guard has to keep the bytes alive.
  auto detached = AccessGuard<ByteView>::with_detached_buffer(buffer, 2, 3);
  buffer.reset();
  EXPECT_EQ(bytes_of(detached.value()), b("abc"));
}

// Typed guards decode the stored bytes: the keys are encoded with to_bytes and must come back with
// the same fields.
TEST_F(AccessGuardTest, TypedValues) {
  const auto array = AccessGuard<std::array<uint8_t, 3>>::with_owned_value(b("xyz"));
  EXPECT_EQ(array.value_as_array(), (std::array<uint8_t, 3>{'x', 'y', 'z'}));
  const auto region = tolv::AllocatorStateKey::region_key(9).to_bytes();
  const auto key = AccessGuard<tolv::AllocatorStateKey>::with_owned_value(Bytes(region.begin(), region.end()));
  EXPECT_EQ(key.value(), tolv::AllocatorStateKey::region_key(9));
  const auto id = tolv::TransactionIdWithPagination{4, 2}.to_bytes();
  const auto page_key = AccessGuard<tolv::TransactionIdWithPagination>::with_owned_value(Bytes(id.begin(), id.end()));
  EXPECT_EQ(page_key.value().transaction_id, 4u);
  EXPECT_EQ(page_key.value().pagination_id, 2u);
}

using AccessGuardDeathTest = AccessGuardTest;

TEST_F(AccessGuardDeathTest, RemovalFromASharedLeafStopsTheProgram) {
  // In this style GoogleTest starts the test binary afresh for the death check instead of
  // continuing in a plain fork. The block holds a second reference to the page's buffer, and the
  // expected stop must print a message containing "another holder".
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WritablePage page = writable_leaf();
        tolv::PageBuffer other_holder = page.buffer();
        auto guard = AccessGuard<ByteView>::remove_on_drop(std::move(page), 0, 1, 0, VAR);
      },
      "another holder");
}

}  // namespace
