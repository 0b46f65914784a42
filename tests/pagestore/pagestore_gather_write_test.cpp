/*
 * Writes the same random pieces three ways, gathered to a file, joined to a second file and
 * gathered to a memory backend, and compares the whole contents. All three start from the same
 * bytes, so damage outside the written range shows as well as a wrong byte inside it. The second
 * file is the reference for the other two.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tests/common/temp_dir.h"
#include "tests/pagestore/pagestore_mem_backend.h"
#include "tolv/src/tree_store/page_store/file_backend.h"

namespace tolv {
namespace {

// A gathered write leaves the file exactly as one write of the joined pieces does, on the file backend and
// on the default (joining) implementation alike.
TEST(GatherWriteTest, SameBytesAsOneJoinedWrite) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    uint64_t offset;
  };
  std::vector<size_t> many_small(3000);  // more pieces than one system call takes
  // Sizes cycle from 1 to 7, 11994 bytes in all, so piece boundaries keep falling at odd places.
  for (size_t i = 0; i < many_small.size(); ++i) many_small[i] = 1 + i % 7;
  const Case cases[] = {
      {"no pieces", {}, 100},
      {"one page", {4096}, 4096},
      {"adjacent pages", {4096, 4096, 4096}, 8192},
      {"empty pieces among them", {0, 4096, 0, 0, 8192, 0}, 0},
      {"pieces of uneven sizes past the end", {3, 5000, 1, 70000}, 123457},
      {"more pieces than one call takes", many_small, 50},
      {"a large page among small ones", {5, uint64_t{2} << 20, 7}, 4096},
  };
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(++seed);
    std::vector<std::vector<uint8_t>> data;
    std::vector<std::span<const uint8_t>> pieces;
    std::vector<uint8_t> joined;
    for (size_t size : c.sizes) {
      std::vector<uint8_t> bytes(size);
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      joined.insert(joined.end(), bytes.begin(), bytes.end());
      data.push_back(std::move(bytes));
    }
    // The spans own nothing: they are taken once data has stopped growing, and data must stay
    // unchanged until the last write.
    for (const auto& bytes : data) pieces.emplace_back(bytes);
    // The large page case ends at 4096 + 5 + 2097152 + 7 = 2101260, past these 200000 bytes, so
    // there the write must also extend the file.
    std::vector<uint8_t> initial(200000);
    for (auto& b : initial) b = static_cast<uint8_t>(rng());

    // Declared before the handles and backends, so it is destroyed after them.
    test_temp::TempDir dir("tolv-gather");
    auto gathered = FileHandle::open_read_write(dir.path() / "gathered");
    auto single = FileHandle::open_read_write(dir.path() / "single");
    ASSERT_TRUE(gathered.ok() && single.ok());
    auto a = FileBackend::create(std::move(*gathered));
    auto b = FileBackend::create(std::move(*single));
    ASSERT_TRUE(a.ok() && b.ok());
    auto mem_disk = std::make_shared<testing::MemDisk>(initial);
    testing::MemBackend mem(mem_disk);
    ASSERT_TRUE((*a)->write(0, initial).ok());
    ASSERT_TRUE((*b)->write(0, initial).ok());

    ASSERT_TRUE((*a)->write_gather(c.offset, pieces).ok());
    ASSERT_TRUE((*b)->write(c.offset, joined).ok());
    ASSERT_TRUE(mem.write_gather(c.offset, pieces).ok());

    auto len_a = (*a)->len();
    auto len_b = (*b)->len();
    ASSERT_TRUE(len_a.ok() && len_b.ok());
    // Lengths come first, so that a short or overlong file is reported as such before the contents
    // are read.
    ASSERT_EQ(*len_a, *len_b);
    std::vector<uint8_t> bytes_a(*len_a), bytes_b(*len_b);
    ASSERT_TRUE((*a)->read(0, bytes_a).ok());
    ASSERT_TRUE((*b)->read(0, bytes_b).ok());
    EXPECT_TRUE(bytes_a == bytes_b);
    EXPECT_TRUE(mem_disk->current == bytes_b);
  }
}

}  // namespace
}  // namespace tolv
