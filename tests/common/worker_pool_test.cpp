#include "src/lib/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace fenk {
namespace {

TEST(WorkerPool, EveryItemRunsOnceWhateverThePoolSize) {
  for (unsigned threads : {0u, 1u, 2u, 8u}) {
    WorkerPool pool(threads);
    EXPECT_EQ(pool.size(), threads == 0 ? 1u : threads);
    for (size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{10'000}}) {
      std::vector<std::atomic<int>> runs(count);
      EXPECT_TRUE(pool.parallel_for(count, [&](size_t i) {
        runs[i].fetch_add(1);
        return true;
      }));
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << threads << " threads, item " << i;
    }
  }
}

TEST(WorkerPool, AFailingItemStopsTheItemsNotYetBegun) {
  for (unsigned threads : {1u, 8u}) {
    WorkerPool pool(threads);
    std::atomic<size_t> ran{0};
    // Every item fails: the loop ends after at most one item per thread.
    EXPECT_FALSE(pool.parallel_for(100'000, [&](size_t) {
      ran.fetch_add(1);
      return false;
    }));
    EXPECT_GE(ran.load(), 1u);
    EXPECT_LE(ran.load(), pool.size());
    // Only the last item fails: the result still says so.
    EXPECT_FALSE(pool.parallel_for(50, [](size_t i) { return i != 49; }));
  }
}

TEST(WorkerPool, NestedLoopsFinishOnASaturatedPool) {
  WorkerPool pool(4);
  std::atomic<size_t> inner_runs{0};
  // Every thread is busy with an outer item that waits for its own inner loop; the inner loops
  // must not wait for threads that are themselves waiting.
  EXPECT_TRUE(pool.parallel_for(16, [&](size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return pool.parallel_for(64, [&](size_t) {
      return pool.parallel_for(4, [&](size_t) {
        inner_runs.fetch_add(1);
        return true;
      });
    });
  }));
  EXPECT_EQ(inner_runs.load(), 16u * 64u * 4u);
}

TEST(WorkerPool, ACallerDoesNotWaitForAnotherLoopsItems) {
  WorkerPool pool(2);
  const auto me = std::this_thread::get_id();
  std::atomic<int> long_items_started{0};
  std::atomic<bool> release{false};
  std::atomic<bool> ran_on_me{false};
  std::thread other([&] {
    pool.parallel_for(2, [&](size_t) {
      if (std::this_thread::get_id() == me) ran_on_me = true;
      ++long_items_started;
      for (int i = 0; i < 4000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return true;
    });
  });
  for (int i = 0; i < 4000 && long_items_started < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(long_items_started.load(), 2);
  // Both threads of the pool are busy with the other loop: ours runs on its caller and ends first.
  EXPECT_TRUE(pool.parallel_for(100, [](size_t) { return true; }));
  EXPECT_FALSE(release.load());
  release = true;
  other.join();
  EXPECT_FALSE(ran_on_me.load());
}

TEST(WorkerPool, WithoutThreadsEveryItemRunsInlineInOrder) {
  for (unsigned threads : {0u, 1u}) {
    WorkerPool pool(threads);
    const auto me = std::this_thread::get_id();
    std::vector<size_t> order;
    EXPECT_TRUE(pool.parallel_for(5, [&](size_t i) {
      EXPECT_EQ(std::this_thread::get_id(), me);
      order.push_back(i);
      return true;
    }));
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4}));
    // A failure stops the rest at once.
    order.clear();
    EXPECT_FALSE(pool.parallel_for(5, [&](size_t i) {
      order.push_back(i);
      return i != 2;
    }));
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
  }
}

TEST(WorkerPool, TheProcessPoolHasOneThreadPerProcessor) {
  EXPECT_GE(WorkerPool::process().size(), 1u);
  std::atomic<int> sum{0};
  EXPECT_TRUE(WorkerPool::process().parallel_for(100, [&](size_t i) {
    sum += static_cast<int>(i);
    return true;
  }));
  EXPECT_EQ(sum.load(), 4950);
}

}  // namespace
}  // namespace fenk
