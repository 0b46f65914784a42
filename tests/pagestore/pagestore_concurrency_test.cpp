// Readers on other threads while the writing side allocates, frees, commits, grows and trims: every read
// of a committed page sees its committed bytes, and the root getters never see a torn slot.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tests/pagestore/pagestore_mem_backend.h"
#include "tolv/src/tree_store/page_store/page_manager.h"

namespace tolv {
namespace {

using testing::MemBackend;
using testing::MemDisk;

constexpr uint64_t P = 4096;

TEST(PageManagerConcurrencyTest, ReadersDuringCommitsSeeCommittedBytes) {
  auto disk = std::make_shared<MemDisk>();
  // Small regions and caches, so the writer grows and trims the file and both caches evict.
  auto opened = PageManager::create(std::make_unique<MemBackend>(disk), true, P, 16 * P, 8 * P, 4 * P);
  ASSERT_TRUE(opened.ok());
  std::unique_ptr<PageManager> pm = std::move(*opened);
  PageTracker tracker;
  std::vector<PageNumber> stable;  // committed once, never freed: what the readers read
  for (int i = 0; i < 40; ++i) {
    auto page = pm->allocate(P, tracker);
    ASSERT_TRUE(page.ok());
    std::memset(page->memory_mut().data(), i + 1, P);
    stable.push_back(page->get_page_number());
  }
  ASSERT_TRUE(pm->commit(TreeHeader(stable[0], Checksum(1), 1), std::nullopt, 1, true, TrimPolicy::Never).ok());

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (size_t i = static_cast<size_t>(t); !stop.load(std::memory_order_relaxed); i += 3) {
        const size_t k = i % stable.size();
        auto page = pm->get_page(stable[k], PageHint::Clean);
        if (!page.ok() || page->memory()[P / 2] != k + 1) ++bad;
        const auto root = pm->get_data_root();
        if (!root || root->checksum.low != root->length) ++bad;
      }
    });
  }
  std::vector<PageNumber> churn;
  bool grew = false;
  bool trimmed = false;
  for (uint64_t id = 2; id < 60; ++id) {
    const uint64_t len_before = pm->layout().len();
    for (const PageNumber& p : churn) ASSERT_TRUE(pm->free(p, tracker).ok());
    churn.clear();
    for (uint64_t i = 0; i < (id % 7) * 6; ++i) {
      auto page = pm->allocate(P << (i % 3), tracker);
      ASSERT_TRUE(page.ok());
      std::memset(page->memory_mut().data(), 0xEE, page->memory().size());
      churn.push_back(page->get_page_number());
    }
    const TreeHeader root(stable[id % stable.size()], Checksum(id), id);
    if (id % 3 == 0) {
      ASSERT_TRUE(pm->non_durable_commit(root, std::nullopt, id).ok());
    } else {
      ASSERT_TRUE(pm->commit(root, std::nullopt, id, id % 2 == 0, TrimPolicy::Always).ok());
    }
    grew = grew || pm->layout().len() > len_before;
    trimmed = trimmed || pm->layout().len() < len_before;
  }
  EXPECT_TRUE(grew);
  EXPECT_TRUE(trimmed);
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  ASSERT_TRUE(pm->close().ok());
}

}  // namespace
}  // namespace tolv
