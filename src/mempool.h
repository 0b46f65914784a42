// The memory pool of unconfirmed transactions: entries with their fee, size and time of acceptance,
// the outpoints they spend, removal with descendants, in-pool ancestors, the relay policy, the
// fee-rate order, trimming to the size bound and expiry by age.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "src/crypto.h"
#include "src/types.h"

namespace fenk {

// One pool transaction.
struct MempoolEntry {
  Transaction tx;
  Amount fee = 0;     // value of the spent coins minus the outputs
  uint64_t size = 0;  // Transaction::encoded_size(): the unit of every size rule and of the fee rate
  uint64_t time = 0;  // unix seconds of acceptance
};

// An entry's fee rate with its txid; ordered by rate, then by the txid's stored bytes.
struct FeeRatePair {
  uint64_t rate = 0;  // fee × 1000 / size, rounded down
  Hash256 txid;
  friend bool operator==(const FeeRatePair&, const FeeRatePair&) = default;
  friend auto operator<=>(const FeeRatePair&, const FeeRatePair&) = default;
};

using TxidSet = std::unordered_set<Hash256, crypto::KeyedHash>;

// The pool transactions chosen for a block, in choice order, and the sum of their fees.
struct BlockSelection {
  std::vector<Transaction> txs;
  Amount fees = 0;
};

// Unconfirmed transactions waiting for a block. Guarded by the chain lock; nothing here locks.
//
// Invariants (kept by the operations and by the chain's acceptance): every input of every entry has
// its outpoint in the spent map naming that entry; no two entries spend one outpoint; total_size()
// is the sum of the entries' sizes; no entry has the coinbase shape.
class Mempool {
 public:
  using Entries = std::unordered_map<Hash256, MempoolEntry, crypto::KeyedHash>;
  using Spent = std::unordered_map<OutPoint, Hash256, crypto::KeyedHash>;

  static constexpr uint64_t kTrimThreshold = 100'000'000;  // trim when total_size() is above this
  static constexpr uint64_t kTrimTarget = 90'000'000;      // ... down to at most this
  static constexpr uint64_t kMaxAge = 1'209'600;           // seconds an entry may wait (14 days)
  static constexpr size_t kMaxAncestors = 25;              // in-pool ancestors an entry may have
  static constexpr uint64_t kBlockBudget = 3'998'000;      // bytes of pool transactions a block takes

  // Records the entry under `txid` and its inputs as spent by it (replacing any earlier spender of
  // those outpoints and any entry under the txid). An overflow of total_size() stops the program.
  void insert(const Hash256& txid, MempoolEntry entry);
  // Takes the entry out with its spent outpoints; none when the txid is not in the pool.
  std::optional<MempoolEntry> remove(const Hash256& txid);
  // Removes the entry and every pool transaction descending from it; an absent txid changes nothing.
  void remove_with_descendants(const Hash256& txid);

  // The pool transactions `tx` descends from (tx itself need not be in the pool). Collection stops
  // at kMaxAncestors + 1, so a set of that size stands for "more than kMaxAncestors".
  TxidSet ancestors(const Transaction& tx) const;
  // A copy of the output a pool entry creates at the outpoint, whether or not another entry spends
  // it; none when no entry has the txid or the index is not below its output count.
  std::optional<TxOut> pool_coin(const OutPoint& outpoint) const;
  // The txid of the pool transaction spending the outpoint, if any.
  std::optional<Hash256> spender(const OutPoint& outpoint) const;

  // Copies of the entries a block at `height` whose parent has the median time past
  // `median_time_past` takes: by fee rate descending (equal rates by the txid's stored bytes), each
  // final and after its in-pool parents, within kBlockBudget bytes; passes over the order repeat while
  // one chooses something. A size or fee sum beyond 64 bits stops the program.
  BlockSelection select_for_block(uint32_t height, uint64_t median_time_past) const;

  // Every entry's fee-rate pair, ascending and unique.
  std::vector<FeeRatePair> by_fee_rate() const;
  // Above kTrimThreshold bytes, removes the lowest fee rates (with their descendants) in the order
  // by_fee_rate() gives before anything is removed, until at most kTrimTarget bytes remain.
  void trim();
  // Removes, with descendants, every entry whose time is below now − kMaxAge (below 0: none).
  void expire(uint64_t now_unix_seconds);

  size_t count() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  uint64_t total_size() const { return total_size_; }
  bool contains(const Hash256& txid) const { return entries_.contains(txid); }
  // The entry under the txid, or null. Valid until the pool next changes.
  const MempoolEntry* find(const Hash256& txid) const;
  // Valid until the pool next changes; iteration order is arbitrary.
  const Entries& entries() const { return entries_; }
  const Spent& spent() const { return spent_; }

 private:
  Entries entries_;
  Spent spent_;
  uint64_t total_size_ = 0;
};

namespace mempool {

// fee × 1000 / size, rounded down. An overflowing product or a size of 0 stops the program.
uint64_t fee_rate(const MempoolEntry& entry);
// One fee-rate pair per entry, in the pool's iteration order (unsorted).
std::vector<FeeRatePair> fee_rate_list(const Mempool& pool);
// The relay policy for a transaction of `size` bytes: none when it passes, else the text of the first
// rule it breaks ("non-standard transaction version", "transaction too large to relay", "output below
// the dust limit").
std::optional<std::string_view> check_standard(const Transaction& tx, uint64_t size);

}  // namespace mempool
}  // namespace fenk
