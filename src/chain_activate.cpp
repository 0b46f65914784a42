// Chain activation: moving the active chain to the best candidate tip in steps of one write transaction,
// disconnecting with undo data and connecting with every contextual rule, then bringing the memory pool
// in line with the new chain.
#include "src/chain_activate.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "src/chain_checks.h"
#include "src/chain_engine.h"
#include "src/platform/console.h"

namespace fenk {

using namespace header_status;

namespace chain {

PreparedBlock prepare_block(const Hash256& hash, Block block, WorkerPool& pool) {
  PreparedBlock p;
  p.hash = hash;
  p.block = std::move(block);
  const size_t n = p.block.transactions.size();
  p.txids.resize(n);
  p.wtxids.resize(n);
  pool.parallel_for(n, [&](size_t i) {
    p.txids[i] = p.block.transactions[i].txid();
    p.wtxids[i] = p.block.transactions[i].wtxid();
    return true;
  });
  return p;
}

Hash256 merkle_root(const PreparedBlock& block) {
  if (block.txids.empty()) return Hash256{};
  std::vector<Hash256> level;
  level.reserve(block.txids.size());
  for (size_t i = 0; i < block.txids.size(); ++i) level.push_back(types::merkle_leaf(block.txids[i], block.wtxids[i]));
  while (level.size() > 1) level = types::merkle_level(level);
  return level[0];
}

Result<Block, ChainError> load_block(BlocksTable& blocks, const Hash256& hash) {
  auto found = blocks.get(hash.bytes);
  if (!found.ok()) return err(ChainError::from_storage_error(found.error()));
  if (!*found) return err(ChainError::storage("block " + hash.to_hex() + " is missing"));
  auto block = Block::from_bytes(found->value().bytes());
  if (!block.ok()) return err(ChainError::from_decode_error(block.error()));
  return std::move(block).value();
}

namespace {

constexpr size_t kMaxStepBlocks = 16;
constexpr uint32_t kMaxNonDurableCommits = 100;

Err<ChainError> invalid(const char* text) {
  return Err{ChainError::invalid(text)};
}

}  // namespace

// One run of activate_best_chain. Works on the chain's private state under the caller's chain lock.
class Activation {
 public:
  Activation(Chain& chain, const PreparedBlock* given) : c_(chain), given_(given) {}

  Result<bool, ChainError> run() {
    bool tip_changed = false;
    for (;;) {
      const std::optional<Hash256> target = choose_target();
      if (!target) break;
      const Plan plan = plan_step(*target);
      Result<StepResult, StepFailure> step = run_step(plan);
      if (step.ok()) {
        after_commit(plan, std::move(step).value());
        tip_changed = true;
        continue;
      }
      StepFailure failure = std::move(step).error();
      if (!failure.invalid_block) return Err{std::move(failure.error)};
      c_.report_invalid_block(*failure.invalid_block, failure.error);
      TOLV_TRY(c_.mark_invalid(*failure.invalid_block));
    }
    finish(tip_changed);
    return tip_changed;
  }

 private:
  struct Plan {
    uint32_t fork_height = 0;
    std::vector<Hash256> disconnect;  // from the tip down
    std::vector<Hash256> connect;     // from the fork up
    tolv::Durability durability = tolv::Durability::Immediate;
  };
  // A confirmed transaction as the pool's update needs it.
  struct Confirmed {
    Hash256 txid;
    Hash256 wtxid;
    std::vector<OutPoint> spends;
  };
  struct StepResult {
    std::vector<std::vector<Transaction>> disconnected;  // per block, from the old tip down, no coinbase
    std::vector<Confirmed> confirmed;                    // in block order, no coinbase
  };
  struct StepFailure {
    ChainError error;
    std::optional<Hash256> invalid_block;  // set when the block broke a rule while being connected
  };
  struct Tables {
    tolv::Table<CoinsKey, tolv::ByteView> coins;
    tolv::Table<std::array<uint8_t, 32>, tolv::ByteView> undo;
    BlocksTable blocks;
  };
  // A transaction whose signatures the block must check.
  struct ToVerify {
    size_t tx = 0;
    std::vector<Coin> coins;
    Hash256 base;
  };

  // The first candidate by (work descending, sequence ascending) that is neither INVALID nor held back.
  std::optional<Hash256> choose_target() {
    c_.prune_candidates(c_.tip_entry().chain_work);
    std::vector<std::pair<const Hash256*, const HeaderEntry*>> order;
    order.reserve(c_.candidates_.size());
    for (const Hash256& h : c_.candidates_) {
      const HeaderEntry& e = c_.entry_of(h);
      if ((e.status & INVALID) == 0) order.emplace_back(&h, &e);
    }
    std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
      if (x.second->chain_work != y.second->chain_work) return x.second->chain_work > y.second->chain_work;
      return x.second->sequence < y.second->sequence;
    });
    for (const auto& [hash, entry] : order) {
      if (!c_.is_held_back(*hash)) return *hash;
    }
    return std::nullopt;
  }

  Plan plan_step(const Hash256& target) {
    Plan plan;
    Hash256 at = target;
    while (!c_.is_in_active_chain(at)) {
      plan.connect.push_back(at);
      at = c_.entry_of(at).header.prev;
    }
    std::reverse(plan.connect.begin(), plan.connect.end());
    plan.fork_height = c_.entry_of(at).height;
    for (size_t h = c_.active_.size() - 1; h > plan.fork_height; --h) plan.disconnect.push_back(c_.active_[h]);
    if (plan.disconnect.empty() && plan.connect.size() > kMaxStepBlocks) plan.connect.resize(kMaxStepBlocks);
    const uint64_t reached = uint64_t{c_.tip_entry().height} + plan.connect.size();
    if (plan.disconnect.empty() && c_.non_durable_commits_ < kMaxNonDurableCommits &&
        reached < c_.best_header_entry().height) {
      plan.durability = tolv::Durability::None;
    }
    return plan;
  }

  // The step's write transaction and its tables live only here: they are gone when a failure returns,
  // before the caller marks a block invalid in a write transaction of its own.
  Result<StepResult, StepFailure> run_step(const Plan& plan) {
    auto begun = c_.db_.begin_write();
    if (!begun.ok()) return fail(ChainError::from_transaction_error(begun.error()));
    tolv::WriteTransaction txn = std::move(begun).value();
    if (plan.durability == tolv::Durability::None && !txn.set_durability(tolv::Durability::None).ok()) {
      return fail(ChainError::durability_refused());
    }
    StepResult result;
    {
      auto tables = open_tables(txn);
      if (!tables.ok()) return fail(std::move(tables).error());
      Tables& t = tables.value();
      for (const Hash256& h : plan.disconnect) {
        if (auto r = disconnect_block(t, h, result); !r.ok()) return fail(std::move(r).error());
      }
      for (const Hash256& h : plan.connect) {
        if (auto r = connect_block(t, h, result); !r.ok()) {
          ChainError e = std::move(r).error();
          const bool broke_rule = e.kind() == ChainError::Kind::Invalid;
          return Err{StepFailure{std::move(e), broke_rule ? std::optional<Hash256>(h) : std::nullopt}};
        }
      }
      auto meta = txn.open_table(chain::META);
      if (!meta.ok()) return fail(ChainError::from_table_error(meta.error()));
      if (auto put = write_row(*meta, std::string_view("tip"), plan.connect.back().span()); !put.ok()) {
        return fail(std::move(put).error());
      }
    }
    if (auto r = c_.commit(std::move(txn), CommitKind::ActivationStep); !r.ok()) return fail(std::move(r).error());
    return result;
  }

  static Err<StepFailure> fail(ChainError e) { return Err{StepFailure{std::move(e), std::nullopt}}; }

  static Result<Tables, ChainError> open_tables(tolv::WriteTransaction& txn) {
    auto coins = txn.open_table(chain::COINS);
    if (!coins.ok()) return err(ChainError::from_table_error(coins.error()));
    auto undo = txn.open_table(chain::UNDO);
    if (!undo.ok()) return err(ChainError::from_table_error(undo.error()));
    auto blocks = txn.open_table(chain::BLOCKS);
    if (!blocks.ok()) return err(ChainError::from_table_error(blocks.error()));
    return Tables{std::move(coins).value(), std::move(undo).value(), std::move(blocks).value()};
  }

  // The block to work on: the one process_block handed over, or the stored copy with its ids.
  Result<const PreparedBlock*, ChainError> block_of(Tables& t, const Hash256& hash) {
    if (given_ != nullptr && given_->hash == hash) return given_;
    TOLV_TRY_ASSIGN(Block block, load_block(t.blocks, hash));
    loaded_ = prepare_block(hash, std::move(block), c_.workers());
    return &loaded_;
  }

  // Puts back the coins the block spent, then removes the coins it created.
  Result<void, ChainError> disconnect_block(Tables& t, const Hash256& hash, StepResult& out) {
    TOLV_TRY_ASSIGN(const PreparedBlock* b, block_of(t, hash));
    Bytes undo_bytes;
    {
      TOLV_TRY_ASSIGN(auto removed, from_storage(t.undo.remove(hash.bytes)));
      if (!removed) return err(ChainError::storage("undo data is missing"));
      undo_bytes = std::move(*removed).value_to_vec();
    }
    auto undo = BlockUndo::from_bytes(undo_bytes);
    if (!undo.ok()) return err(ChainError::from_decode_error(undo.error()));
    for (const BlockUndo::Spent& s : undo->spent) {
      const Bytes coin = s.coin.to_bytes();
      TOLV_TRY(write_row(t.coins, s.key, tolv::ByteView(coin)));
    }
    // A block block_of read from "blocks" is read anew before any later use: its transactions can move out.
    const bool owned = b == &loaded_;
    std::vector<Transaction> txs;
    for (size_t i = 0; i < b->block.transactions.size(); ++i) {
      const Transaction& tx = b->block.transactions[i];
      for (uint32_t o = 0; o < tx.outputs.size(); ++o) {
        TOLV_TRY(from_storage(t.coins.remove(chain::coins_key(OutPoint{b->txids[i], o}))));
      }
      if (tx.is_coinbase()) continue;
      if (owned) {
        txs.push_back(std::move(loaded_.block.transactions[i]));
      } else {
        txs.push_back(tx);
      }
    }
    out.disconnected.push_back(std::move(txs));
    return {};
  }

  Result<void, ChainError> connect_block(Tables& t, const Hash256& hash, StepResult& out) {
    TOLV_TRY_ASSIGN(const PreparedBlock* b, block_of(t, hash));
    const HeaderEntry& entry = c_.entry_of(hash);
    const uint32_t height = entry.height;
    const uint64_t median_time_past = chain::median_time(c_.recent_times(entry.header.prev));
    const std::vector<Transaction>& txs = b->block.transactions;

    Amount fees = 0;
    Bytes undo;
    std::vector<ToVerify> to_verify;
    for (size_t i = 0; i < txs.size(); ++i) {
      const Transaction& tx = txs[i];
      if (!tx.is_coinbase()) {
        if (!is_final(tx, height, median_time_past)) return invalid("transaction is not final");
        TOLV_TRY_ASSIGN(std::vector<Coin> coins, spend_inputs(t, tx, undo));
        TOLV_TRY_ASSIGN(const Amount fee, chain::check_inputs(tx.outputs, coins, height));
        if (__builtin_add_overflow(fees, fee, &fees) || fees > kMaxMoney) return invalid("fees out of range");
        if (!c_.sig_cache.contains(b->wtxids[i])) to_verify.push_back(ToVerify{i, std::move(coins), Hash256{}});
      }
      TOLV_TRY(add_outputs(t, tx, b->txids[i], height));
    }
    TOLV_TRY(check_coinbase_value(txs, height, fees));
    TOLV_TRY(verify_block_signatures(txs, to_verify));
    TOLV_TRY(write_row(t.undo, hash.bytes, tolv::ByteView(undo)));

    for (size_t i = 0; i < txs.size(); ++i) {
      if (txs[i].is_coinbase()) continue;
      Confirmed confirmed{b->txids[i], b->wtxids[i], {}};
      confirmed.spends.reserve(txs[i].inputs.size());
      for (const TxIn& in : txs[i].inputs) confirmed.spends.push_back(in.prevout);
      out.confirmed.push_back(std::move(confirmed));
    }
    return {};
  }

  // Removes the coin of every input from "coins" as it is read (so a second spend finds nothing),
  // recording each in the undo bytes; the coins in input order.
  Result<std::vector<Coin>, ChainError> spend_inputs(Tables& t, const Transaction& tx, Bytes& undo) {
    std::vector<Coin> coins;
    coins.reserve(tx.inputs.size());
    for (const TxIn& in : tx.inputs) {
      const CoinsKey key = chain::coins_key(in.prevout);
      TOLV_TRY_ASSIGN(auto removed, from_storage(t.coins.remove(key)));
      if (!removed) return invalid("spends a missing or already spent coin");
      auto coin = Coin::from_bytes(removed->bytes());
      removed.reset();
      if (!coin.ok()) return err(ChainError::from_decode_error(coin.error()));
      undo.insert(undo.end(), key.begin(), key.end());
      coin->encode(undo);
      coins.push_back(std::move(coin).value());
    }
    return coins;
  }

  static Result<void, ChainError> add_outputs(Tables& t, const Transaction& tx, const Hash256& txid, uint32_t height) {
    const bool coinbase = tx.is_coinbase();
    Bytes value;
    for (uint32_t o = 0; o < tx.outputs.size(); ++o) {
      value.clear();
      Coin{tx.outputs[o], height, coinbase}.encode(value);
      TOLV_TRY(write_row(t.coins, chain::coins_key(OutPoint{txid, o}), tolv::ByteView(value)));
    }
    return {};
  }

  Result<void, ChainError> check_coinbase_value(const std::vector<Transaction>& txs, uint32_t height, Amount fees) {
    Amount paid = 0;
    // Stored blocks passed the block rules; the sum saturates rather than trusting that of the file.
    if (!txs.empty() && txs.front().is_coinbase()) {
      for (const TxOut& out : txs.front().outputs) {
        if (__builtin_add_overflow(paid, out.value, &paid)) paid = UINT64_MAX;
      }
    }
    const Amount allowed = c_.params_.block_subsidy(height) + fees;
    if (paid > allowed) return invalid("coinbase pays too much");
    return {};
  }

  // Every input of every listed transaction as one flat loop on the worker pool, so one big transaction
  // spreads as well as many small ones; the first failure stops the rest.
  Result<void, ChainError> verify_block_signatures(const std::vector<Transaction>& txs, std::vector<ToVerify>& list) {
    if (list.empty()) return {};
    std::vector<std::pair<uint32_t, uint32_t>> pairs;  // (position in list, input)
    std::vector<TxOut> prev;
    for (size_t k = 0; k < list.size(); ++k) {
      ToVerify& v = list[k];
      const Transaction& tx = txs[v.tx];
      prev.clear();
      for (const Coin& coin : v.coins) prev.push_back(coin.output);
      v.base = tx.sighash_base(c_.params_.genesis_hash, prev);
      const size_t inputs = std::min(tx.witnesses.size(), v.coins.size());
      for (size_t i = 0; i < inputs; ++i) pairs.emplace_back(static_cast<uint32_t>(k), static_cast<uint32_t>(i));
    }
    return chain::run_checks(c_.workers(), pairs.size(), [&](size_t n) {
      const auto [k, i] = pairs[n];
      const ToVerify& v = list[k];
      return chain::verify_input(v.base, i, txs[v.tx].witnesses[i], v.coins[i].output);
    });
  }

  void after_commit(const Plan& plan, StepResult&& result) {
    c_.non_durable_commits_ = plan.durability == tolv::Durability::None ? c_.non_durable_commits_ + 1 : 0;
    c_.active_.resize(static_cast<size_t>(plan.fork_height) + 1);
    c_.active_.insert(c_.active_.end(), plan.connect.begin(), plan.connect.end());
    remove_confirmed(result.confirmed);
    if (!plan.disconnect.empty()) rebuild_pool(std::move(result.disconnected));
  }

  // The pool loses what the step confirmed and what conflicts with it; the cache forgets the confirmed.
  void remove_confirmed(const std::vector<Confirmed>& confirmed) {
    Mempool& pool = c_.mempool;
    for (const Confirmed& tx : confirmed) {
      pool.remove(tx.txid);
      for (const OutPoint& spent : tx.spends) {
        if (pool.spent().empty()) break;
        if (const std::optional<Hash256> spender = pool.spender(spent)) pool.remove_with_descendants(*spender);
      }
      c_.sig_cache.erase(tx.wtxid);
    }
  }

  // Offers the disconnected blocks' transactions (lowest block first), then the old pool's (fewest
  // in-pool ancestors first, so unconfirmed chains come back in one pass), to an empty pool.
  void rebuild_pool(std::vector<std::vector<Transaction>>&& disconnected) {
    std::vector<std::pair<size_t, Hash256>> old;  // (in-pool ancestors, txid), counted before any removal
    old.reserve(c_.mempool.count());
    for (const auto& [txid, entry] : c_.mempool.entries()) {
      old.emplace_back(c_.mempool.ancestors(entry.tx).size(), txid);
    }
    std::sort(old.begin(), old.end(), [](const auto& x, const auto& y) {
      if (x.first != y.first) return x.first < y.first;
      return x.second < y.second;
    });
    std::vector<Transaction> list;
    for (auto it = disconnected.rbegin(); it != disconnected.rend(); ++it) {
      for (Transaction& tx : *it) list.push_back(std::move(tx));
    }
    // Taking every entry out empties the pool without copying its transactions.
    for (const auto& item : old) list.push_back(std::move(c_.mempool.remove(item.second)->tx));
    while (!list.empty()) {
      const size_t before = list.size();
      c_.reoffer_pass(list);
      if (list.size() == before) break;
    }
  }

  void finish(bool tip_changed) {
    const Hash256& best = c_.best_headers_.back();
    if (!c_.is_in_active_chain(best) && c_.entry_of(best).linked && c_.is_held_back(best)) {
      c_.held_back_ = best;
      c_.rebuild_candidates();
    }
    if (tip_changed) c_.update_upgrade_warning();
  }

  Chain& c_;
  const PreparedBlock* given_;  // may be null
  PreparedBlock loaded_;        // the last block read from "blocks"
};

}  // namespace chain

Result<bool, ChainError> Chain::activate_best_chain() { return activate(nullptr); }

Result<bool, ChainError> Chain::activate(const chain::PreparedBlock* given) {
  return chain::Activation(*this, given).run();
}

void Chain::report_invalid_block(const Hash256& hash, const ChainError& error) const {
  const std::string line = "block " + hash.to_hex() + " is invalid: " + error.message() + "\n";
  if (invalid_block_sink_) {
    invalid_block_sink_(line);
  } else {
    platform::write_text(platform::Stream::Error, line);
  }
}

}  // namespace fenk
