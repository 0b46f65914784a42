// Crash safety of the page store: a scripted workload of commits over a stand-in for the B-trees (a root
// page listing leaf pages, every page guarded by its XXH3 checksum as the real trees are) is cut off at
// every backend call, the file is rebuilt as a power loss would leave it, and reopening through the
// database's repair sequence must give the last acknowledged durable commit or the one in flight, with
// exactly the reachable pages allocated. A second run fails single backend calls (a device error, a full disk) instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/common/io_errors.h"
#include "tests/pagestore/pagestore_mem_backend.h"
#include "tolv/src/tree_store/page_store/page_manager.h"
#include "tolv/src/tree_store/page_store/xxh3.h"

namespace tolv {
namespace {

using testing::MemBackend;
using testing::MemDisk;

constexpr uint64_t P = 4096;
constexpr uint64_t REGION = 16 * P;  // small regions, so the workload grows and shrinks across them
constexpr uint64_t READ_BUDGET = 1 << 20;
constexpr uint64_t WRITE_BUDGET = 64 * P;  // small enough that large commits evict dirty pages early

enum class Kind { OnePhase, TwoPhase, NonDurable, Close };

struct Step {
  Kind kind;
  std::vector<uint8_t> leaf_orders;
  TrimPolicy trim = TrimPolicy::HalfFree;
};

std::vector<Step> script() {
  std::vector<uint8_t> big;  // grows the file past several regions
  for (int i = 0; i < 90; ++i) big.push_back(static_cast<uint8_t>(1 + i % 2));
  return {
      {Kind::OnePhase, {0, 0, 1, 0, 2, 0}},
      {Kind::TwoPhase, {0, 1, 0, 0, 0}},
      {Kind::NonDurable, {0, 0, 1, 0}},
      {Kind::NonDurable, {2, 0, 0, 0}},
      {Kind::OnePhase, {0, 0, 0, 1}},
      {Kind::OnePhase, big},
      {Kind::TwoPhase, {0, 0, 0}, TrimPolicy::Always},
      {Kind::OnePhase, {1, 0, 0}, TrimPolicy::HalfFree},
      {Kind::TwoPhase, {0, 0}, TrimPolicy::Always},
      {Kind::NonDurable, {0, 1}},
      {Kind::Close, {}},
  };
}

struct Tree {
  std::optional<TreeHeader> root;
  std::vector<PageNumber> pages;  // root and leaves
};

uint8_t leaf_byte(uint64_t id, size_t leaf, size_t i) {
  return static_cast<uint8_t>((id * 131 + leaf * 17 + i * 7 + (i >> 9)) & 0xFF);
}

Checksum sum(std::span<const uint8_t> bytes) {
  return xxh3::hash128_with_seed(bytes, 0);
}

// Reads the tree at `root`, checking every checksum; the pages on success, none when anything is off.
std::optional<std::vector<PageNumber>> walk(const PageManager& pm, const std::optional<TreeHeader>& root) {
  std::vector<PageNumber> pages;
  if (!root) return pages;
  auto page = pm.get_page(root->root, PageHint::Clean);
  if (!page.ok() || sum(page->memory()) != root->checksum) return std::nullopt;
  const auto bytes = page->memory();
  const uint32_t n = read_u32_le(bytes, 8);
  if (n != root->length || 12 + uint64_t{n} * 24 > bytes.size()) return std::nullopt;
  pages.push_back(root->root);
  for (uint32_t i = 0; i < n; ++i) {
    const PageNumber leaf = PageNumber::from_packed(read_u64_le(bytes, 12 + i * 24));
    auto leaf_page = pm.get_page(leaf, PageHint::Clean);
    if (!leaf_page.ok() || sum(leaf_page->memory()) != Checksum::from_bytes(bytes.subspan(20 + i * 24, 16))) {
      return std::nullopt;
    }
    pages.push_back(leaf);
  }
  return pages;
}

// The database's open: load or repair, then mark the file in use. Returns the tree it settled on.
Result<Tree, std::string> open_database(std::unique_ptr<PageManager>& pm, const std::shared_ptr<MemDisk>& disk) {
  auto opened = PageManager::create(std::make_unique<MemBackend>(disk), true, P, REGION, READ_BUDGET, WRITE_BUDGET);
  if (!opened.ok()) return err("open: " + opened.error().to_string());
  pm = std::move(*opened);
  Tree tree;
  tree.root = pm->get_data_root();
  auto pages = walk(*pm, tree.root);
  if (!pages) {
    if (pm->primary_is_two_phase()) return err(std::string("Primary is corrupted despite 2-phase commit"));
    pm->repair_primary_corrupted();
    pm->clear_read_cache();
    tree.root = pm->get_data_root();
    pages = walk(*pm, tree.root);
    if (!pages) return err(std::string("Failed to repair database. All roots are corrupted"));
  }
  tree.pages = *pages;
  auto id = pm->get_last_committed_transaction_id();
  if (!id.ok()) return err(id.error().to_string());
  if (!pm->reset_allocators().ok()) return err(std::string("reset"));
  for (const PageNumber& p : tree.pages) {
    auto marked = pm->mark_page_allocated(p);
    if (!marked.ok()) return err("mark: " + marked.error().to_string());
  }
  if (auto r = pm->end_repair(); !r.ok()) return err("end_repair: " + r.error().to_string());
  pm->clear_read_cache();
  if (auto r = pm->commit(tree.root, std::nullopt, *id + 1, true, TrimPolicy::Never); !r.ok()) {
    return err("repair commit: " + r.error().to_string());
  }
  if (auto r = pm->mark_recovery_required(); !r.ok()) return err("mark_recovery_required: " + r.error().to_string());
  return tree;
}

// The workload against one disk. Records what was acknowledged, so a crash can be judged.
struct Workload {
  std::shared_ptr<MemDisk> disk;
  std::unique_ptr<PageManager> pm;
  Tree latest;
  Tree latest_durable;
  std::vector<PageNumber> garbage;                     // unreachable from both: freed by the next transaction
  std::optional<std::optional<TreeHeader>> in_flight;  // a durable commit under way
  TransactionId next_id = 0;
  std::string failure;

  Result<void, StorageError> free_garbage(PageTracker& tracker) {
    for (const PageNumber& p : garbage) {
      TOLV_TRY_ASSIGN(bool was_unpersisted, pm->free_if_unpersisted(p, tracker));
      if (!was_unpersisted) TOLV_TRY(pm->free(p, tracker));
    }
    garbage.clear();
    return {};
  }

  Result<Tree, StorageError> build_tree(const Step& step, TransactionId id, PageTracker& tracker) {
    Tree tree;
    std::vector<std::pair<PageNumber, Checksum>> leaves;
    for (size_t l = 0; l < step.leaf_orders.size(); ++l) {
      TOLV_TRY_ASSIGN(WritablePage page, pm->allocate(P << step.leaf_orders[l], tracker));
      auto bytes = page.memory_mut();
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = leaf_byte(id, l, i);
      leaves.emplace_back(page.get_page_number(), sum(page.memory()));
      tree.pages.push_back(page.get_page_number());
    }
    TOLV_TRY_ASSIGN(WritablePage root, pm->allocate(P, tracker));
    auto bytes = root.memory_mut();
    write_u64_le(bytes, 0, id);
    write_u32_le(bytes, 8, static_cast<uint32_t>(leaves.size()));
    for (size_t i = 0; i < leaves.size(); ++i) {
      write_u64_le(bytes, 12 + i * 24, leaves[i].first.to_packed());
      const auto s = leaves[i].second.to_bytes();
      std::copy(s.begin(), s.end(), bytes.begin() + static_cast<ptrdiff_t>(20 + i * 24));
    }
    tree.pages.insert(tree.pages.begin(), root.get_page_number());
    tree.root = TreeHeader(root.get_page_number(), sum(root.memory()), leaves.size());
    return tree;
  }

  Result<void, StorageError> run_step(const Step& step) {
    if (step.kind == Kind::Close) return pm->close();
    PageTracker tracker;
    TOLV_TRY(free_garbage(tracker));
    const TransactionId id = next_id++;
    TOLV_TRY_ASSIGN(Tree tree, build_tree(step, id, tracker));
    if (step.kind == Kind::NonDurable) {
      TOLV_TRY(pm->non_durable_commit(tree.root, std::nullopt, id));
      if (latest.root != latest_durable.root) garbage.insert(garbage.end(), latest.pages.begin(), latest.pages.end());
      latest = tree;
      return {};
    }
    in_flight = tree.root;
    TOLV_TRY(pm->commit(tree.root, std::nullopt, id, step.kind == Kind::TwoPhase, step.trim));
    in_flight.reset();
    if (latest.root != latest_durable.root) garbage.insert(garbage.end(), latest.pages.begin(), latest.pages.end());
    garbage.insert(garbage.end(), latest_durable.pages.begin(), latest_durable.pages.end());
    latest = latest_durable = tree;
    return {};
  }

  // Runs until the first failure; true when everything succeeded.
  bool run() {
    auto opened = open_database(pm, disk);
    if (!opened.ok()) {
      failure = opened.error();
      return false;
    }
    latest = latest_durable = *opened;
    next_id = *pm->get_last_committed_transaction_id() + 1;
    for (const Step& step : script()) {
      auto r = run_step(step);
      if (!r.ok()) {
        failure = r.error().to_string();
        return false;
      }
    }
    return true;
  }
};

std::vector<uint8_t> fresh_file() {
  auto disk = std::make_shared<MemDisk>();
  auto pm = PageManager::create(std::make_unique<MemBackend>(disk), true, P, REGION, READ_BUDGET, WRITE_BUDGET);
  if (!pm.ok() || !(*pm)->close().ok()) std::abort();
  return disk->durable;
}

// Reopens `image` as the database's open would and checks the state and the allocations.
void check_recovered(const std::vector<uint8_t>& image, const std::vector<std::optional<TreeHeader>>& allowed,
                     const std::string& context) {
  auto disk = std::make_shared<MemDisk>(image);
  std::unique_ptr<PageManager> pm;
  auto tree = open_database(pm, disk);
  ASSERT_TRUE(tree.ok()) << context << ": " << tree.error();
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), tree->root), allowed.end())
      << context << ": recovered a state that was never the durable one";
  // Exactly the reachable pages are allocated: allocating every free page never meets one of them, and
  // the count of free pages is what the layout holds besides them.
  const DatabaseLayout layout = pm->layout();
  std::vector<std::vector<bool>> taken(layout.num_regions());
  uint64_t total = 0;
  for (uint32_t r = 0; r < layout.num_regions(); ++r) {
    taken[r].assign(layout.region_layout(r).num_pages, false);
    total += layout.region_layout(r).num_pages;
  }
  uint64_t reachable = 0;
  for (const PageNumber& p : tree->pages) {
    for (uint64_t i = 0; i < (uint64_t{1} << p.page_order); ++i)
      taken[p.region][(uint64_t{p.page_index} << p.page_order) + i] = true;
    reachable += uint64_t{1} << p.page_order;
  }
  PageTracker tracker;
  uint64_t free_pages = 0;
  while (true) {
    auto page = pm->allocate(P, tracker);
    ASSERT_TRUE(page.ok()) << context;
    if (pm->layout().len() != layout.len()) break;  // the file had to grow: no free page was left
    const PageNumber n = page->get_page_number();
    ASSERT_FALSE(taken[n.region][n.page_index]) << context << ": handed out reachable page " << n.to_string();
    taken[n.region][n.page_index] = true;
    ++free_pages;
  }
  EXPECT_EQ(free_pages, total - reachable) << context;
}

uint64_t full_run_calls(const std::vector<uint8_t>& base) {
  Workload w;
  w.disk = std::make_shared<MemDisk>(base);
  EXPECT_TRUE(w.run()) << w.failure;
  return w.disk->calls;
}

TEST(PageStoreCrashTest, EveryBackendCallCanBeTheLast) {
  const std::vector<uint8_t> base = fresh_file();
  const uint64_t calls = full_run_calls(base);
  ASSERT_GT(calls, 50u);
  for (uint64_t n = 1; n <= calls; ++n) {
    Workload w;
    w.disk = std::make_shared<MemDisk>(base);
    w.disk->fail_at = n;
    w.disk->fail_from_then_on = true;
    ASSERT_FALSE(w.run()) << "call " << n << " of " << calls;
    std::vector<std::optional<TreeHeader>> allowed = {w.latest_durable.root};
    if (w.in_flight) allowed.push_back(*w.in_flight);
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      std::mt19937_64 rng(n * 1000 + seed);
      check_recovered(w.disk->crash_image(rng), allowed,
                      "crash at call " + std::to_string(n) + " seed " + std::to_string(seed));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(PageStoreCrashTest, FailedCallsAreLatchedAndAReopenRecovers) {
  const std::vector<uint8_t> base = fresh_file();
  const uint64_t calls = full_run_calls(base);
  for (int code : {test_io::DEVICE_ERROR, test_io::DISK_FULL}) {
    for (uint64_t n = 1; n <= calls; n += 3) {
      Workload w;
      w.disk = std::make_shared<MemDisk>(base);
      w.disk->fail_at = n;
      w.disk->fail_errno = code;
      const std::string context = "errno " + std::to_string(code) + " at call " + std::to_string(n);
      if (w.run()) continue;  // a failed close: nothing left to check but the reopen
      if (w.pm) {
        // Every later operation that needs the file gives the latched text; nothing stops the program.
        PageTracker tracker;
        auto again = w.pm->commit(std::nullopt, std::nullopt, 1000, false, TrimPolicy::Never);
        ASSERT_FALSE(again.ok()) << context;
        EXPECT_EQ(again.error().to_string(),
                  w.pm->closed() ? "Database has been closed"
                                 : "Previous I/O error occurred. Please close and re-open the database.")
            << context;
        (void)w.pm->rollback_uncommitted_writes();
        (void)w.pm->close();
        EXPECT_TRUE(w.pm->closed()) << context;
      }
      std::vector<std::optional<TreeHeader>> allowed = {w.latest_durable.root};
      if (w.in_flight) allowed.push_back(*w.in_flight);
      w.disk->fail_at.reset();
      check_recovered(w.disk->current, allowed, context);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tolv
