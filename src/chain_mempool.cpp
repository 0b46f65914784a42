// Memory pool acceptance, the re-offer pass after a reorganisation, and expiry by age.
//
// Acceptance builds the entry and the list of spent coins on the side: nothing of the chain, the pool
// or the signature cache changes until every check has passed.
#include <string>
#include <utility>
#include <vector>

#include "src/chain.h"
#include "src/chain_checks.h"
#include "src/mempool.h"

namespace fenk {
namespace {

Err<ChainError> rejected(std::string text) {
  return Err{ChainError::rejected(std::move(text))};
}

// Final when the lock time is 0 or below its bound (the next height, or the tip's median time past
// for a time lock), or when every input's sequence is final.
Result<void, ChainError> check_final(const Transaction& tx, uint32_t next_height, uint64_t median_time_past) {
  if (!chain::is_final(tx, next_height, median_time_past)) return rejected("transaction is not final yet");
  return {};
}

// The coin each input spends, in input order: from the pool's outputs (at the next height, never a
// coinbase) or from "coins". Stops at the first input already spent in the pool or not found.
Result<std::vector<Coin>, ChainError> find_spent_coins(Chain& chain, const Transaction& tx, uint32_t next_height) {
  std::vector<Coin> coins;
  coins.reserve(tx.inputs.size());
  for (const TxIn& in : tx.inputs) {
    if (chain.mempool.spender(in.prevout)) return rejected("this Fenk is already being spent by another payment");
    Coin coin;
    if (std::optional<TxOut> out = chain.mempool.pool_coin(in.prevout)) {
      coin = Coin{std::move(*out), next_height, false};
    } else {
      TOLV_TRY_ASSIGN(std::optional<Coin> stored, chain.read_coin(in.prevout));
      if (!stored) return Err{ChainError::missing_inputs()};
      coin = std::move(*stored);
    }
    if (coin.output.version != 0) return rejected("spends an output type this version does not know");
    coins.push_back(std::move(coin));
  }
  return coins;
}

// The pool's own maturity text, naming the first block at which the first immature coin unlocks.
Result<void, ChainError> check_maturity(const std::vector<Coin>& coins, uint32_t next_height) {
  for (const Coin& coin : coins) {
    const uint64_t unlocks = uint64_t{coin.height} + chain::kCoinbaseMaturity;
    if (coin.coinbase && next_height < unlocks)
      return rejected("mined Fenk unlocks at block " + std::to_string(unlocks));
  }
  return {};
}

}  // namespace

Result<Hash256, ChainError> Chain::accept_to_mempool(Transaction tx) {
  const Hash256 txid = tx.txid();
  if (mempool.contains(txid)) return Err{ChainError::already_known()};
  if (tx.is_coinbase()) return Err{ChainError::invalid("loose coinbase transaction")};
  TOLV_TRY(chain::check_transaction(tx));

  MempoolEntry entry;
  entry.size = tx.encoded_size();
  entry.time = clock_->unix_seconds();
  if (std::optional<std::string_view> broken = mempool::check_standard(tx, entry.size)) {
    return rejected(std::string(*broken));
  }

  const uint32_t next_height = static_cast<uint32_t>(active_.size());
  const uint64_t median_time_past = chain::median_time(recent_times(tip_hash()));
  TOLV_TRY(check_final(tx, next_height, median_time_past));
  TOLV_TRY_ASSIGN(std::vector<Coin> coins, find_spent_coins(*this, tx, next_height));
  TOLV_TRY(check_maturity(coins, next_height));
  TOLV_TRY_ASSIGN(entry.fee, chain::check_inputs(tx.outputs, coins, next_height));
  if (entry.fee < entry.size) return rejected("fee too low");
  if (mempool.ancestors(tx).size() > Mempool::kMaxAncestors) return rejected("too many unconfirmed ancestors");
  TOLV_TRY(chain::verify_signatures(params_.genesis_hash, tx, coins, *workers_));

  chain::remember_signatures(sig_cache, tx.wtxid());
  entry.tx = std::move(tx);
  mempool.insert(txid, std::move(entry));
  mempool.trim();
  if (!mempool.contains(txid)) return rejected("memory pool is full");
  return txid;
}

void Chain::reoffer_pass(std::vector<Transaction>& txs) {
  std::vector<Transaction> kept;
  for (Transaction& tx : txs) {
    Result<Hash256, ChainError> r = accept_to_mempool(tx);
    if (!r.ok() && r.error().kind() == ChainError::Kind::MissingInputs) kept.push_back(std::move(tx));
  }
  txs = std::move(kept);
}

void Chain::expire_mempool() {
  mempool.expire(clock_->unix_seconds());
}

}  // namespace fenk
