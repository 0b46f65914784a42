// Questions of the network and the RPC layer answered from the header index.
#include <algorithm>

#include "src/chain.h"

namespace fenk {

using namespace header_status;

namespace {

// Upper bound on one answer of blocks_to_fetch. A branch lacking more than this gives an empty
// list, not a partial one.
constexpr size_t kMaxBlocksToFetch = 16;
constexpr size_t kLocatorDenseHashes = 10;

}  // namespace

// Lists best-chain hashes from the top down, dense at first and then with doubling gaps, always
// ending in genesis. With the best header at height 30 it gives 30 to 21, then 19, 15, 7 and
// genesis.
std::vector<Hash256> Chain::locator() const {
  std::vector<Hash256> out;
  if (best_headers_.empty()) fatal("the best-header chain is empty");
  uint64_t h = best_headers_.size() - 1;
  uint64_t step = 1;
  while (h > 0) {
    out.push_back(best_headers_[h]);
    if (out.size() >= kLocatorDenseHashes) step *= 2;
    // Stops at 0 instead of wrapping below it.
    h = step > h ? 0 : h - step;
  }
  out.push_back(params_.genesis_hash);
  return out;
}

std::vector<BlockHeader> Chain::headers_after_locator(const std::vector<Hash256>& locator, size_t limit) const {
  // With no match the answer starts at height 1, leaving out genesis.
  size_t start = 1;
  for (const Hash256& h : locator) {
    if (is_in_active_chain(h)) {
      start = static_cast<size_t>(entry_of(h).height) + 1;
      // The first match wins, so a locator must list its highest hashes first.
      break;
    }
  }
  std::vector<BlockHeader> out;
  for (size_t height = start; height < active_.size() && out.size() < limit; ++height)
    out.push_back(entry_of(active_[height]).header);
  return out;
}

std::vector<Hash256> Chain::blocks_to_fetch(const Hash256& hash) const {
  const HeaderEntry* entry = header_entry(hash);
  if (entry == nullptr) return {};
  // Only a valid branch with strictly more work than the tip is worth fetching.
  if (!(entry->chain_work > tip_entry().chain_work) || (entry->status & INVALID) != 0) return {};
  if (is_held_back(hash)) return {};
  std::vector<Hash256> missing;
  Hash256 at = hash;
  while (!is_in_active_chain(at)) {
    const HeaderEntry& e = entry_of(at);
    if ((e.status & DATA) == 0) {
      missing.push_back(at);
      if (missing.size() > kMaxBlocksToFetch) return {};
    }
    at = e.header.prev;
  }
  // Collected from the top down, returned lowest first so that parents come before children.
  std::reverse(missing.begin(), missing.end());
  return missing;
}

std::vector<std::pair<uint32_t, Hash256>> Chain::blocks_missing_data(uint32_t start, uint32_t count) const {
  std::vector<std::pair<uint32_t, Hash256>> out;
  // Added in 64 bits so that a large start and count cannot wrap, then capped at the chain's
  // length. A start beyond the end gives an empty list.
  const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(start) + count, best_headers_.size());
  for (uint64_t pos = start; pos < end; ++pos) {
    const Hash256& h = best_headers_[pos];
    const HeaderEntry* e = header_entry(h);
    if (e == nullptr || (e->status & DATA) == 0) out.emplace_back(static_cast<uint32_t>(pos), h);
  }
  return out;
}

// Work done after the first block of the window, divided by the time since it. With the tip at 100
// and 50 blocks asked for, that is the work of blocks 51 to 100.
double Chain::network_hash_rate(uint32_t blocks) const {
  const size_t n = active_.size();
  if (n < 3) return 0.0;
  const uint64_t tip_height = n - 1;
  // Never starts at genesis, so its timestamp does not enter the rate.
  const uint64_t start = std::max<uint64_t>(tip_height > blocks ? tip_height - blocks : 0, 1);
  const HeaderEntry& first = entry_of(active_[start]);
  const HeaderEntry& tip = tip_entry();
  const double work = (tip.chain_work - first.chain_work).low_u128_to_double();
  // Times are unsigned: a difference taken the other way round would wrap.
  const uint64_t seconds = tip.header.time > first.header.time ? tip.header.time - first.header.time : 1;
  return work / static_cast<double>(seconds);
}

}  // namespace fenk
