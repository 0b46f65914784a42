// Randomized runs of the tree bitmap, the buddy allocator and the region allocators against plain models
// (a vector of bits, a vector of taken pages), with encode/decode round trips along the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tolv/src/tree_store/page_store/bitmap.h"
#include "tolv/src/tree_store/page_store/buddy_allocator.h"
#include "tolv/src/tree_store/page_store/region.h"

namespace tolv {
namespace {

// Drives each structure and a simple model with the same random operations, and compares the two
// after every step. A seed fixes the starting length and the sequence of steps, so a failure can
// be replayed from the seed in its trace. The model predicts whether an operation should succeed
// and changes only when it does, so refusals are tested as well as successes. A share of the steps
// encodes the structure, decodes it and carries on with the decoded copy, which exposes state lost
// in the bytes.
const std::vector<uint64_t> SEEDS = {1, 2, 3, 4, 5, 6, 7, 8};

// Returns 0 for n of 0 without drawing, so callers may pass an empty range. Plain modulo keeps the
// result independent of the library, which a standard distribution does not.
uint64_t below(std::mt19937_64& rng, uint64_t n) {
  return n == 0 ? 0 : rng() % n;
}

std::optional<uint32_t> lowest_clear(const std::vector<bool>& bits) {
  const auto it = std::find(bits.begin(), bits.end(), false);
  if (it == bits.end()) return std::nullopt;
  return static_cast<uint32_t>(it - bits.begin());
}

TEST(AllocRandomTest, TreeBitmapMatchesAPlainBitVector) {
  for (uint64_t seed : SEEDS) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const uint32_t len = static_cast<uint32_t>(1 + below(rng, 5000));
    TreeBitmap b = seed % 2 ? TreeBitmap::new_with_min_height(len, len, 1u << 20)
                            : TreeBitmap(len, len + static_cast<uint32_t>(below(rng, 3000)));
    // A new bitmap starts with its bits set, and bits added by growing start set too.
    std::vector<bool> model(len, true);
    for (int step = 0; step < 3000; ++step) {
      const uint64_t op = below(rng, 100);
      const uint32_t n = static_cast<uint32_t>(model.size());
      // An empty bitmap has no bit to touch, so with n at 0 the rolls below 75 fall through to
      // growing.
      if (op < 35 && n > 0) {
        const uint32_t i = static_cast<uint32_t>(below(rng, n));
        b.clear(i);
        model[i] = false;
      } else if (op < 75 && n > 0) {
        // Seeds other than 3 and 6 fill the lowest clear bit, which keeps the front full and moves
        // the search further back. When those seeds find no clear bit, they set bit 0 again, which
        // must change nothing.
        const uint32_t i = seed % 3 == 0 ? static_cast<uint32_t>(below(rng, n)) : lowest_clear(model).value_or(0);
        b.set(i);
        model[i] = true;
      } else if (op < 85) {
        const uint64_t limit = std::min<uint64_t>(b.max_len(), 20000);
        if (n < limit) {
          const uint32_t grown = static_cast<uint32_t>(n + 1 + below(rng, limit - n));
          b.resize(grown);
          model.resize(grown, true);
        }
      } else if (op < 92) {
        // Shrink over set bits only, as the allocators do.
        uint32_t keep = n;
        while (keep > 0 && model[keep - 1]) --keep;
        // Any length from keep to n may come out: with 100 bits and the highest clear one at 89,
        // keep is 90 and the new length is 90 to 100.
        const uint32_t shrunk = static_cast<uint32_t>(keep + below(rng, n - keep + 1));
        b.resize(shrunk);
        model.resize(shrunk);
      } else {
        const std::vector<uint8_t> bytes = b.to_bytes();
        auto d = TreeBitmap::from_bytes(bytes);
        ASSERT_TRUE(d.ok()) << "step " << step << ": " << d.error().to_string();
        ASSERT_EQ(d->to_bytes(), bytes) << "step " << step;
        b = std::move(d).value();
      }
      ASSERT_EQ(b.len(), model.size()) << "step " << step;
      ASSERT_EQ(b.find_first_unset(), lowest_clear(model)) << "step " << step << " op " << op;
      if (step % 100 == 0) {
        for (uint32_t i = 0; i < model.size(); ++i) ASSERT_EQ(b.get(i), model[i]) << "step " << step << " bit " << i;
      }
    }
  }
}

// Taken pages of one region, and the questions the allocator must answer the same way.
struct PageModel {
  std::vector<bool> taken;

  uint32_t len() const { return static_cast<uint32_t>(taken.size()); }
  // An index counts blocks of 2^order pages. Index 5 at order 2 covers pages 20 to 23, so it needs
  // at least 24 pages.
  bool inside(uint64_t index, uint8_t order) const { return ((index + 1) << order) <= taken.size(); }
  // Doesn't check bounds, so callers test inside first.
  bool all(uint64_t index, uint8_t order, bool value) const {
    for (uint64_t p = index << order; p < (index + 1) << order; ++p) {
      if (taken[p] != value) return false;
    }
    return true;
  }
  void mark(uint64_t index, uint8_t order, bool value) {
    for (uint64_t p = index << order; p < (index + 1) << order; ++p) taken[p] = value;
  }
  // Looks at aligned blocks only: free pages 1 and 2 don't make an order 1 block, because such
  // blocks start at even pages. A partial block at the end ends the scan.
  bool has_free_block(uint8_t order) const {
    for (uint64_t b = 0; inside(b, order); ++b) {
      if (all(b, order, false)) return true;
    }
    return false;
  }
  uint32_t trailing_free() const {
    uint32_t n = 0;
    while (n < taken.size() && !taken[taken.size() - 1 - n]) ++n;
    return n;
  }
};

struct Block {
  uint32_t index;
  uint8_t order;
};

// One random step on allocator `a` and its model; `held` lists blocks handed out (some may be freed since).
void buddy_step(std::mt19937_64& rng, BuddyAllocator& a, PageModel& m, std::vector<Block>& held, uint32_t capacity,
                int step) {
  const uint64_t op = below(rng, 100);
  const uint8_t order = static_cast<uint8_t>(below(rng, std::min<uint64_t>(a.max_order() + 2, 7)));
  // The range goes past the end: 100 pages at order 3 hold 12 whole blocks, and the index runs
  // from 0 to 13, which includes the cut block 12 and the missing block 13.
  const uint64_t index = below(rng, (m.len() >> order) + 2);
  const std::string where = "step " + std::to_string(step) + " op " + std::to_string(op);
  if (op < 40) {
    const auto got = a.alloc(order);
    ASSERT_EQ(got.has_value(), order <= a.max_order() && m.has_free_block(order)) << where;
    if (!got) return;
    ASSERT_TRUE(m.inside(*got, order) && m.all(*got, order, false)) << where << " gave a taken block";
    m.mark(*got, order, true);
    held.push_back({*got, order});
  } else if (op < 62 && !held.empty()) {
    const size_t pick = below(rng, held.size());
    const Block b = held[pick];
    held.erase(held.begin() + static_cast<long>(pick));
    // The entry may be stale, since the next branch frees blocks without removing them from held,
    // and a resize may have cut them off. Only the state of the pages counts: if other allocations
    // have taken them all again, the free must succeed.
    const bool expect = m.inside(b.index, b.order) && m.all(b.index, b.order, true);
    ASSERT_EQ(a.free(b.index, b.order).ok(), expect) << where;
    if (expect) m.mark(b.index, b.order, false);
  } else if (op < 72) {
    // A block needn't have been handed out as one piece. Four taken single pages 4 to 7 can be
    // freed as index 1 at order 2.
    const bool expect = order <= a.max_order() && m.inside(index, order) && m.all(index, order, true);
    ASSERT_EQ(a.free(static_cast<uint32_t>(index), order).ok(), expect) << where;
    if (expect) m.mark(index, order, false);
  } else if (op < 84) {
    const bool expect = order <= a.max_order() && m.inside(index, order) && m.all(index, order, false);
    ASSERT_EQ(a.record_alloc(static_cast<uint32_t>(index), order).ok(), expect) << where;
    if (!expect) return;
    m.mark(index, order, true);
    held.push_back({static_cast<uint32_t>(index), order});
  } else if (op < 92) {
    const uint32_t limit = std::min<uint32_t>(capacity, 4096);
    uint32_t new_len = 0;
    if (below(rng, 2) == 0 && m.len() < limit) {
      new_len = static_cast<uint32_t>(m.len() + 1 + below(rng, limit - m.len()));
    } else {
      // Only free pages are cut and at least one page stays. A region of 50 pages with its last 10
      // free shrinks to between 40 and 50.
      const uint32_t keep = std::max<uint32_t>(1, m.len() - m.trailing_free());
      new_len = static_cast<uint32_t>(keep + below(rng, m.len() - keep + 1));
    }
    a.resize(new_len);
    m.taken.resize(new_len, false);
  } else {
    const std::vector<uint8_t> bytes = a.to_bytes();
    ASSERT_EQ(bytes.size(), a.encoded_len()) << where;
    auto d = BuddyAllocator::from_bytes(bytes);
    ASSERT_TRUE(d.ok()) << where << ": " << d.error().to_string();
    ASSERT_EQ(d->to_bytes(), bytes) << where;
    a = std::move(d).value();
  }
}

TEST(AllocRandomTest, BuddyAllocatorMatchesAPlainPageModel) {
  const std::vector<uint32_t> capacities = {64, 2048, 1u << 20};
  for (uint64_t seed : SEEDS) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const uint32_t capacity = capacities[seed % capacities.size()];
    const uint32_t len = static_cast<uint32_t>(1 + below(rng, std::min<uint32_t>(capacity, 3000)));
    BuddyAllocator a(len, capacity);
    PageModel m{std::vector<bool>(len, false)};
    std::vector<Block> held;
    for (int step = 0; step < 2500; ++step) {
      buddy_step(rng, a, m, held, capacity, step);
      // A failed ASSERT in buddy_step only returns from buddy_step, so the loop has to stop here.
      if (HasFatalFailure()) return;
      ASSERT_EQ(a.len(), m.len()) << "step " << step;
      ASSERT_EQ(a.trailing_free_pages(), m.trailing_free()) << "step " << step;
      if (step % 50 == 0) {
        for (uint32_t p = 0; p < m.len(); ++p)
          ASSERT_EQ(a.is_page_free(p), !m.taken[p]) << "step " << step << " page " << p;
      }
    }
  }
}

TEST(AllocRandomTest, RegionAllocatorsMatchAPlainPageModel) {
  for (uint64_t seed : SEEDS) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    constexpr uint32_t REGION = 64;
    const auto layout_of = [](uint64_t pages) { return DatabaseLayout::calculate(pages * 4096, REGION, 0, 4096); };
    uint64_t pages = 1 + below(rng, 3 * REGION);
    Allocators a(layout_of(pages));
    std::vector<PageModel> regions;
    // Added pages start free in the model, and the pages it drops must have been free already.
    const auto fit_model = [&](const DatabaseLayout& l) {
      regions.resize(l.num_regions());
      for (uint32_t r = 0; r < l.num_regions(); ++r) regions[r].taken.resize(l.region_layout(r).num_pages, false);
    };
    fit_model(layout_of(pages));
    std::vector<PageNumber> held;
    for (int step = 0; step < 1500; ++step) {
      const uint64_t op = below(rng, 100);
      const std::string where = "step " + std::to_string(step) + " op " + std::to_string(op);
      // Order 7 asks for 128 pages, more than a region of 64 holds, so it must be refused.
      const uint8_t order = static_cast<uint8_t>(below(rng, 8));
      if (op < 45) {
        const auto got = a.alloc(order);
        if (!got) {
          // Freeing clears a region's bits only up to the freed order, so merged blocks can stay hidden
          // until the region frees more; a region the tracker offers must never be passed over.
          for (uint32_t r = 0; r < regions.size(); ++r) {
            // A set bit hides the region at that order, the one accepted reason for missing a free
            // block.
            if (regions[r].has_free_block(order) && order < NUM_PAGE_ORDERS) {
              ASSERT_TRUE(a.region_tracker.order_tracker(order).get(r)) << where << " skipped region " << r;
            }
          }
          continue;
        }
        PageModel& m = regions.at(got->region);
        ASSERT_TRUE(m.inside(got->page_index, order) && m.all(got->page_index, order, false)) << where;
        m.mark(got->page_index, order, true);
        held.push_back(*got);
      } else if (op < 75 && !held.empty()) {
        const size_t pick = below(rng, held.size());
        const PageNumber p = held[pick];
        held.erase(held.begin() + static_cast<long>(pick));
        // Unlike in buddy_step, each held page is still allocated here: no other branch frees
        // pages, and shrinking cuts only free ones.
        ASSERT_TRUE(a.free(p).ok()) << where << " " << p.to_string();
        regions[p.region].mark(p.page_index, p.page_order, false);
      } else if (op < 85) {
        // The region may be one past the last, and the index may lie beyond a short last region.
        // At order 7 the index range is empty, so below gives 0.
        const PageNumber p(static_cast<uint32_t>(below(rng, regions.size() + 1)),
                           static_cast<uint32_t>(below(rng, REGION >> order)), order);
        const bool expect = p.region < regions.size() && regions[p.region].inside(p.page_index, order) &&
                            regions[p.region].all(p.page_index, order, false);
        ASSERT_EQ(a.record_alloc(p).ok(), expect) << where << " " << p.to_string();
        if (!expect) continue;
        regions[p.region].mark(p.page_index, order, true);
        held.push_back(p);
      } else if (op < 93) {
        // Grow, or give back the free tail of the last region (whole region when it is free).
        PageModel& last = regions.back();
        if (below(rng, 2) == 0) {
          pages += 1 + below(rng, 2 * REGION);
        } else if (regions.size() > 1 && last.trailing_free() == last.len()) {
          pages -= last.len();
        } else if (last.trailing_free() > 0 && last.trailing_free() < last.len()) {
          pages -= 1 + below(rng, last.trailing_free());
        }
        // If neither cut applies, pages is unchanged and the same layout is applied again, which
        // must change nothing.
        const DatabaseLayout l = layout_of(pages);
        a.resize_to(l);
        // This may reallocate or shorten regions, so last must not be used afterwards.
        fit_model(l);
      } else {
        std::vector<BuddyAllocator> decoded;
        for (const BuddyAllocator& b : a.region_allocators) {
          auto d = BuddyAllocator::from_bytes(b.to_bytes());
          ASSERT_TRUE(d.ok()) << where << ": " << d.error().to_string();
          decoded.push_back(std::move(d).value());
        }
        auto t = RegionTracker::from_bytes(a.region_tracker.to_bytes());
        ASSERT_TRUE(t.ok()) << where << ": " << t.error().to_string();
        auto loaded = Allocators::from_stored(std::move(t).value(), std::move(decoded), layout_of(pages));
        ASSERT_TRUE(loaded.ok()) << where << ": " << loaded.error().to_string();
        a = std::move(loaded).value();
      }
      ASSERT_EQ(a.region_allocators.size(), regions.size()) << where;
      for (uint32_t r = 0; r < regions.size(); ++r) {
        ASSERT_EQ(a.region_allocators[r].len(), regions[r].len()) << where;
        ASSERT_EQ(a.region_allocators[r].trailing_free_pages(), regions[r].trailing_free()) << where;
      }
    }
  }
}

}  // namespace
}  // namespace tolv
