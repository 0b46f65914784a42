/*
 * Holds transactions by txid, with a second index from each spent outpoint to its spender and a
 * running total of sizes. insert and remove update all three together, and the other removals go
 * through remove. Parent links are followed through the inputs' txids, child links through the
 * spent index. Block selection and trimming both work from a freshly built list of fee rates.
 */
#include "src/mempool.h"

#include <algorithm>

#include "src/chain_checks.h"
#include "src/result.h"

namespace fenk {
namespace {

constexpr uint32_t kStandardVersion = 1;
constexpr uint64_t kMaxStandardSize = 1'000'000;
constexpr Amount kDustLimit = 10'000;

}  // namespace

void Mempool::insert(const Hash256& txid, MempoolEntry entry) {
  // The inputs are indexed before the entry is moved from below.
  for (const TxIn& in : entry.tx.inputs) spent_.insert_or_assign(in.prevout, txid);
  if (__builtin_add_overflow(total_size_, entry.size, &total_size_)) fatal("memory pool size overflows");
  entries_.insert_or_assign(txid, std::move(entry));
}

std::optional<MempoolEntry> Mempool::remove(const Hash256& txid) {
  // The extracted node keeps the entry alive after it leaves the map, so its inputs and size can
  // still be read.
  auto node = entries_.extract(txid);
  if (node.empty()) return std::nullopt;
  MempoolEntry& entry = node.mapped();
  for (const TxIn& in : entry.tx.inputs) spent_.erase(in.prevout);
  if (__builtin_sub_overflow(total_size_, entry.size, &total_size_)) fatal("memory pool size underflows");
  return std::move(entry);
}

void Mempool::remove_with_descendants(const Hash256& txid) {
  std::vector<Hash256> stack{txid};
  while (!stack.empty()) {
    const Hash256 t = stack.back();
    stack.pop_back();
    const std::optional<MempoolEntry> removed = remove(t);
    // A child that spends two outputs of one parent is pushed twice, and the second pop finds it
    // gone. A starting txid that is not in the pool removes nothing, not even its spenders.
    if (!removed) continue;
    const size_t outputs = removed->tx.outputs.size();
    for (size_t i = 0; i < outputs && !spent_.empty(); ++i) {
      auto it = spent_.find(OutPoint{t, static_cast<uint32_t>(i)});
      if (it != spent_.end()) stack.push_back(it->second);
    }
  }
}

TxidSet Mempool::ancestors(const Transaction& tx) const {
  TxidSet found;
  std::vector<Hash256> stack;
  for (const TxIn& in : tx.inputs) stack.push_back(in.prevout.txid);
  while (!stack.empty()) {
    const Hash256 t = stack.back();
    stack.pop_back();
    auto it = entries_.find(t);
    if (it == entries_.end()) continue;
    if (!found.insert(t).second) continue;
    // The walk stops at kMaxAncestors + 1 ids, so a set of that size means the limit is exceeded
    // and may be incomplete.
    if (found.size() > kMaxAncestors) return found;
    for (const TxIn& in : it->second.tx.inputs) stack.push_back(in.prevout.txid);
  }
  return found;
}

// Gives the output even if another pool transaction already spends it; spender tells that.
std::optional<TxOut> Mempool::pool_coin(const OutPoint& outpoint) const {
  auto it = entries_.find(outpoint.txid);
  if (it == entries_.end()) return std::nullopt;
  const std::vector<TxOut>& outputs = it->second.tx.outputs;
  if (outpoint.index >= outputs.size()) return std::nullopt;
  return outputs[outpoint.index];
}

std::optional<Hash256> Mempool::spender(const OutPoint& outpoint) const {
  auto it = spent_.find(outpoint);
  if (it == spent_.end()) return std::nullopt;
  return it->second;
}

const MempoolEntry* Mempool::find(const Hash256& txid) const {
  auto it = entries_.find(txid);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<FeeRatePair> Mempool::by_fee_rate() const {
  std::vector<FeeRatePair> pairs = mempool::fee_rate_list(*this);
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

BlockSelection Mempool::select_for_block(uint32_t height, uint64_t median_time_past) const {
  std::vector<FeeRatePair> order = mempool::fee_rate_list(*this);
  std::sort(order.begin(), order.end(), [](const FeeRatePair& a, const FeeRatePair& b) {
    if (a.rate != b.rate) return a.rate > b.rate;
    // Equal rates are ordered by txid, so the choice does not depend on the map's iteration order.
    return a.txid < b.txid;
  });
  BlockSelection chosen;
  TxidSet taken;
  uint64_t size = 0;
  const auto parents_taken = [&](const Transaction& tx) {
    return std::all_of(tx.inputs.begin(), tx.inputs.end(), [&](const TxIn& in) {
      // A parent outside the pool does not hold the transaction back; one in the pool must be
      // chosen first.
      return !entries_.contains(in.prevout.txid) || taken.contains(in.prevout.txid);
    });
  };
  // Passes repeat until one adds nothing, because a child may sort ahead of its parent. With a
  // child at rate 900 and its parent at 200, the first pass skips the child and takes the parent,
  // and the second takes the child. Parents thus precede children in chosen.txs.
  for (bool chose = true; chose;) {
    chose = false;
    for (const FeeRatePair& pair : order) {
      const MempoolEntry* entry = find(pair.txid);
      if (entry == nullptr) fatal("memory pool: a listed txid has no entry");
      if (taken.contains(pair.txid)) continue;
      uint64_t new_size = 0;
      if (__builtin_add_overflow(size, entry->size, &new_size)) fatal("memory pool: block size overflows");
      // Skips only this entry, as a smaller one further on may still fit.
      if (new_size > kBlockBudget) continue;
      if (!chain::is_final(entry->tx, height, median_time_past)) continue;
      if (!parents_taken(entry->tx)) continue;
      if (__builtin_add_overflow(chosen.fees, entry->fee, &chosen.fees)) fatal("memory pool: block fees overflow");
      taken.insert(pair.txid);
      size = new_size;
      chosen.txs.push_back(entry->tx);
      chose = true;
    }
  }
  return chosen;
}

void Mempool::trim() {
  if (total_size_ <= kTrimThreshold) return;
  // The list is a separate copy, so removals do not disturb the loop, and txids already gone as
  // descendants are no-ops. Stopping at kTrimTarget rather than at the threshold is checked before
  // each removal.
  for (const FeeRatePair& pair : by_fee_rate()) {
    if (total_size_ <= kTrimTarget) return;
    remove_with_descendants(pair.txid);
  }
}

void Mempool::expire(uint64_t now_unix_seconds) {
  // Keeps the unsigned subtraction below from wrapping when the clock reads less than kMaxAge.
  if (now_unix_seconds < kMaxAge) return;
  const uint64_t cutoff = now_unix_seconds - kMaxAge;
  // Txids are collected first because removal would change entries_ during its own iteration. An
  // entry exactly kMaxAge old stays.
  std::vector<Hash256> old;
  for (const auto& [txid, entry] : entries_) {
    if (entry.time < cutoff) old.push_back(txid);
  }
  for (const Hash256& txid : old) remove_with_descendants(txid);
}

namespace mempool {

uint64_t fee_rate(const MempoolEntry& entry) {
  uint64_t scaled = 0;
  if (__builtin_mul_overflow(entry.fee, uint64_t{1000}, &scaled)) fatal("memory pool fee rate overflows");
  if (entry.size == 0) fatal("memory pool entry of size 0");
  // Fee per 1000 units of size, rounded down: fee 2500 and size 400 give 6250.
  return scaled / entry.size;
}

std::vector<FeeRatePair> fee_rate_list(const Mempool& pool) {
  std::vector<FeeRatePair> pairs;
  pairs.reserve(pool.count());
  for (const auto& [txid, entry] : pool.entries()) pairs.push_back(FeeRatePair{fee_rate(entry), txid});
  return pairs;
}

// Returns the reason for the first rule broken, or nullopt when all pass. Both limits are
// inclusive: a size of 1,000,000 and an output of 10,000 are accepted, an output of 9,999 is not.
std::optional<std::string_view> check_standard(const Transaction& tx, uint64_t size) {
  if (tx.version != kStandardVersion) return "non-standard transaction version";
  if (size > kMaxStandardSize) return "transaction too large to relay";
  for (const TxOut& out : tx.outputs) {
    if (out.value < kDustLimit) return "output below the dust limit";
  }
  return std::nullopt;
}

}  // namespace mempool
}  // namespace fenk
