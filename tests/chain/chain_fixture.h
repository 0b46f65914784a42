// Helpers for the chain tests: test access to a Chain's private state, a manual clock, temporary folders,
// regtest chains over a MemDisk or in a file, and header chains with the right bits and chosen times and
// versions. Header-only: every tests/<area>/ folder is its own binary.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "src/chain.h"
#include "src/chain_checks.h"
#include "src/params.h"
#include "src/platform/clock.h"
#include "src/pow.h"
#include "tests/chain/signing_fixture.h"
#include "tests/common/manual_clock.h"
#include "tests/common/temp_dir.h"
#include "tests/pagestore/pagestore_mem_backend.h"

namespace fenk {

// A friend of Chain: reads and changes what the tests must place or inspect directly.
struct ChainTestAccess {
  static HeaderIndex& index(Chain& c) { return c.index_; }
  static std::vector<Hash256>& active(Chain& c) { return c.active_; }
  static std::vector<Hash256>& best_headers(Chain& c) { return c.best_headers_; }
  static tolv::Database& db(Chain& c) { return c.db_; }
  static Params& params(Chain& c) { return c.params_; }
  static auto& waiting(Chain& c) { return c.waiting_; }
  static HashSet& candidates(Chain& c) { return c.candidates_; }
  static std::optional<Hash256>& held_back(Chain& c) { return c.held_back_; }
  static uint64_t& last_block_data(Chain& c) { return c.last_block_data_; }
  static auto& deployment_cache(Chain& c) { return c.deployment_cache_; }
  static HeaderEntry& entry(Chain& c, const Hash256& h) {
    auto it = c.index_.find(h);
    if (it == c.index_.end()) fatal("test asked for an unindexed entry");
    return it->second;
  }
};

namespace testing_chain {

inline constexpr uint32_t kVersion = 0x2000'0000;

using testing::ManualClock;

using test_temp::TempDir;

// Makes a chain of headers on a parent with the bits the chain requires, at chosen times and versions.
class HeaderMaker {
 public:
  // Continues from the indexed block `parent`.
  HeaderMaker(const Chain& chain, const Hash256& parent) : params_(&chain.params()) {
    const HeaderEntry* e = chain.header_entry(parent);
    if (e == nullptr) fatal("header maker on an unindexed parent");
    prev_ = parent;
    time_ = e->header.time;
    anchor_ = e->anchor_time;
    height_ = e->height;
  }

  // The next header at `time` (0: the parent's time + 600) with `version`; `nonce` tells siblings apart.
  // `merkle_root` (when given) is the root of the block's transactions.
  BlockHeader next(uint64_t time = 0, uint32_t version = kVersion, uint64_t nonce = 0,
                   const Hash256* merkle_root = nullptr) {
    BlockHeader h;
    h.version = version;
    h.prev = prev_;
    h.merkle_root.bytes[0] = static_cast<uint8_t>(height_ + 1);
    if (merkle_root != nullptr) h.merkle_root = *merkle_root;
    h.time = time != 0 ? time : time_ + 600;
    h.bits = pow::next_bits(*params_, time_, anchor_, height_);
    h.nonce = nonce;
    if (height_ == 0) anchor_ = h.time;
    prev_ = h.block_hash();
    time_ = h.time;
    height_ += 1;
    return h;
  }

  // `count` headers 600 s apart.
  std::vector<BlockHeader> take(size_t count, uint32_t version = kVersion, uint64_t nonce = 0) {
    std::vector<BlockHeader> out;
    for (size_t i = 0; i < count; ++i) out.push_back(next(0, version, nonce));
    return out;
  }

  const Hash256& last_hash() const { return prev_; }
  uint32_t height() const { return height_; }

 private:
  const Params* params_;
  Hash256 prev_;
  uint64_t time_ = 0;
  uint64_t anchor_ = 0;
  uint32_t height_ = 0;
};

// Points the active chain at an indexed block, as activation would.
inline void activate(Chain& chain, const Hash256& tip) {
  chain::point_chain_at(ChainTestAccess::index(chain), ChainTestAccess::active(chain), tip);
}

// Marks the data of an indexed block stored (with `extra` status bits) and links it, as block acceptance
// would.
inline void store_data(Chain& chain, const Hash256& h, HeaderStatus extra = 0) {
  ChainTestAccess::entry(chain, h).status |= static_cast<HeaderStatus>(header_status::DATA | extra);
  chain.link_block_data(h);
}

// A regtest chain in a temporary folder or over a MemDisk, with a manual clock and a commit log.
class ChainBuilder {
 public:
  enum class Where { Memory, File };

  explicit ChainBuilder(Where where = Where::Memory, Params p = Params::regtest())
      : params(std::move(p)),
        clock(std::make_shared<ManualClock>()),
        log(std::make_shared<CommitLog>()) {
    // Far enough past the genesis block that long test chains are not dated in the future.
    clock->set_unix(params.genesis.header.time + 100'000'000);
    if (where == Where::Memory) {
      disk = std::make_shared<tolv::testing::MemDisk>();
    } else {
      dir.emplace();
    }
  }

  std::filesystem::path path() const { return dir ? dir->path() / "chain.db" : std::filesystem::path("chain.db"); }

  Result<std::unique_ptr<Chain>, std::string> try_open() {
    ChainOptions options;
    options.clock = clock;
    options.commit_log = log;
    options.workers = workers;
    options.invalid_block_sink = [lines = lines](std::string_view line) { lines->emplace_back(line); };
    if (disk) options.backend = std::make_unique<tolv::testing::MemBackend>(disk);
    return Chain::open(params, path(), std::move(options));
  }

  // The opened chain; a failed open fails the test and gives null.
  std::unique_ptr<Chain> open() {
    auto c = try_open();
    EXPECT_TRUE(c.ok()) << c.error();
    if (!c.ok()) return nullptr;
    return std::move(c).value();
  }

  // Accepts `count` headers on `parent` (the best header when null) 600 s apart; returns their hashes.
  static std::vector<Hash256> extend(Chain& chain, size_t count, const Hash256* parent = nullptr, uint64_t nonce = 0) {
    HeaderMaker maker(chain, parent ? *parent : chain.best_headers().back());
    std::vector<BlockHeader> headers = maker.take(count, kVersion, nonce);
    auto r = chain.accept_headers(headers);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    std::vector<Hash256> hashes;
    for (const BlockHeader& h : headers) hashes.push_back(h.block_hash());
    return hashes;
  }

  // --- coins, the active chain's length and signed spends ---------------------------------------------

  // A coin at an outpoint of its own, paying test key `key`.
  struct Funded {
    OutPoint outpoint;
    Coin coin;
    uint32_t key = 0;
  };

  // Writes rows straight into "coins" in one commit, as if blocks had created them.
  static void put_coin_rows(Chain& chain, const std::vector<std::pair<OutPoint, Bytes>>& rows) {
    auto txn = ChainTestAccess::db(chain).begin_write();
    ASSERT_TRUE(txn.ok());
    {
      auto table = txn->open_table(chain::COINS);
      ASSERT_TRUE(table.ok());
      for (const auto& [outpoint, bytes] : rows) ASSERT_TRUE(table->insert(chain::coins_key(outpoint), bytes).ok());
    }
    ASSERT_TRUE(std::move(txn).value().commit().ok());
  }
  static void put_coins(Chain& chain, const std::vector<Funded>& coins) {
    std::vector<std::pair<OutPoint, Bytes>> rows;
    for (const Funded& f : coins) rows.emplace_back(f.outpoint, f.coin.to_bytes());
    put_coin_rows(chain, rows);
  }
  // A coin of `value` paying `key` at a new outpoint, not yet written.
  Funded make_coin(Amount value, uint32_t key = 0, uint32_t height = 1, bool coinbase = false) {
    Funded f;
    f.outpoint.txid.bytes[0] = 0xF0;
    for (int i = 0; i < 4; ++i) f.outpoint.txid.bytes[1 + i] = static_cast<uint8_t>(next_coin_ >> (8 * i));
    f.outpoint.index = next_coin_ % 3;
    ++next_coin_;
    f.coin = Coin{pay_to_key(value, key), height, coinbase};
    f.key = key;
    return f;
  }
  // make_coin, written into "coins".
  Funded fund(Chain& chain, Amount value, uint32_t key = 0, uint32_t height = 1, bool coinbase = false) {
    Funded f = make_coin(value, key, height, coinbase);
    put_coins(chain, {f});
    return f;
  }
  // Output `index` of a transaction (in the pool, say), paid to `key`.
  static Funded output_of(const Transaction& tx, uint32_t index, uint32_t key) {
    return Funded{OutPoint{tx.txid(), index}, Coin{tx.outputs.at(index), 0, false}, key};
  }

  // Points `active` at the best-header chain's block of height length - 1 (headers without data are
  // added as needed), so the next block's height H is `length` and the tip's median time past follows
  // the headers' times, 600 s apart.
  static void set_active_length(Chain& chain, uint32_t length) {
    if (chain.best_headers().size() < length) extend(chain, length - chain.best_headers().size());
    ASSERT_GE(chain.best_headers().size(), length);
    chain::point_chain_at(ChainTestAccess::index(chain), ChainTestAccess::active(chain),
                          chain.best_headers()[length - 1]);
  }

  // A version-1 transaction spending `inputs` (final sequences), paying `outputs`, each input signed for
  // this network with its coin's key.
  Transaction spend(const std::vector<Funded>& inputs, std::vector<TxOut> outputs, uint32_t lock_time = 0) const {
    Transaction tx;
    tx.version = 1;
    tx.lock_time = lock_time;
    tx.outputs = std::move(outputs);
    std::vector<TxOut> spent;
    std::vector<uint32_t> keys;
    for (const Funded& f : inputs) {
      tx.inputs.push_back(TxIn{f.outpoint, TxIn::kSequenceFinal});
      spent.push_back(f.coin.output);
      keys.push_back(f.key);
    }
    sign_inputs(tx, params.genesis_hash, spent, keys);
    return tx;
  }
  // Signs `tx` again after a change, with the keys and coins of `inputs` (in input order).
  void resign(Transaction& tx, const std::vector<Funded>& inputs) const {
    std::vector<TxOut> spent;
    std::vector<uint32_t> keys;
    for (const Funded& f : inputs) {
      spent.push_back(f.coin.output);
      keys.push_back(f.key);
    }
    sign_inputs(tx, params.genesis_hash, spent, keys);
  }

  // ML-DSA verifications made so far in this process.
  static uint64_t signature_checks() { return chain::signature_checks(); }

  // --- blocks ---------------------------------------------------------------------------------------------

  // Makes blocks one after another on a parent, which need not have data or be indexed after the first.
  class BlockMaker {
   public:
    BlockMaker(ChainBuilder& builder, const Chain& chain, const Hash256& parent)
        : builder_(&builder), chain_(&chain), headers_(chain, parent) {}

    // The next block at `time` (0: the parent's time + 600): a coinbase with lock time = height and 10
    // data bytes telling blocks apart, paying the subsidy plus the fees of `txs` to `payout` (default: a
    // version-1 output with an empty program, spendable without a signature), then `txs`.
    Block next(std::vector<Transaction> txs = {}, uint64_t time = 0, std::optional<TxOut> payout = std::nullopt) {
      const uint32_t height = headers_.height() + 1;
      Block block;
      Transaction coinbase;
      coinbase.version = 1;
      coinbase.lock_time = height;
      coinbase.inputs.push_back(TxIn{OutPoint::null(), TxIn::kSequenceFinal});
      Bytes data(10, 0);
      const uint64_t serial = builder_->next_block_++;
      for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(serial >> (8 * i));
      coinbase.witnesses.push_back(Witness{{}, data});
      TxOut out = payout ? *payout : TxOut{0, 1, {}};
      out.value = chain_->params().block_subsidy(height) + builder_->fees_of(*chain_, txs);
      coinbase.outputs.push_back(std::move(out));
      block.transactions.push_back(std::move(coinbase));
      for (Transaction& tx : txs) block.transactions.push_back(std::move(tx));
      builder_->remember_outputs(block);
      const Hash256 root = types::merkle_root(block.transactions);
      block.header = headers_.next(time, kVersion, 0, &root);
      return block;
    }
    // `count` coinbase-only blocks.
    std::vector<Block> take(size_t count) {
      std::vector<Block> out;
      for (size_t i = 0; i < count; ++i) out.push_back(next());
      return out;
    }
    const Hash256& last_hash() const { return headers_.last_hash(); }

   private:
    ChainBuilder* builder_;
    const Chain* chain_;
    HeaderMaker headers_;
  };

  BlockMaker blocks_on(const Chain& chain, const Hash256& parent) { return BlockMaker(*this, chain, parent); }
  // One block on the indexed `parent`, as BlockMaker::next makes it.
  Block make_block(const Chain& chain, const Hash256& parent, std::vector<Transaction> txs = {}, uint64_t time = 0,
                   std::optional<TxOut> payout = std::nullopt) {
    return blocks_on(chain, parent).next(std::move(txs), time, payout);
  }

  // The block's header through accept_headers, then its data through process_block.
  static Result<bool, ChainError> submit(Chain& chain, const Block& block) {
    TOLV_TRY(chain.accept_headers({block.header}));
    return chain.process_block(block);
  }
  // submit of each block in order; fails the test at the first error.
  static void submit_all(Chain& chain, const std::vector<Block>& blocks) {
    for (const Block& b : blocks) {
      auto r = submit(chain, b);
      ASSERT_TRUE(r.ok()) << r.error().to_string();
    }
  }

  // A version-1 transaction spending `inputs` with empty witnesses (for outputs that need no signature).
  static Transaction spend_unsigned(const std::vector<OutPoint>& inputs, std::vector<TxOut> outputs,
                                    uint32_t lock_time = 0) {
    Transaction tx;
    tx.version = 1;
    tx.lock_time = lock_time;
    for (const OutPoint& o : inputs) {
      tx.inputs.push_back(TxIn{o, TxIn::kSequenceFinal});
      tx.witnesses.push_back(Witness{});
    }
    tx.outputs = std::move(outputs);
    return tx;
  }

  // Input value minus output value of the transactions, their inputs found among the outputs of blocks
  // this builder made or in "coins"; unknown inputs count as 0 and a negative fee as 0.
  Amount fees_of(const Chain& chain, const std::vector<Transaction>& txs) {
    Amount fees = 0;
    for (const Transaction& tx : txs) {
      Amount in = 0;
      Amount out = 0;
      for (const TxIn& i : tx.inputs) {
        if (const auto it = made_outputs_.find(i.prevout); it != made_outputs_.end()) {
          in += it->second;
        } else if (auto coin = const_cast<Chain&>(chain).read_coin(i.prevout); coin.ok() && *coin) {
          in += (*coin)->output.value;
        }
      }
      for (const TxOut& o : tx.outputs) out += o.value;
      if (in > out) fees += in - out;
      for (uint32_t o = 0; o < tx.outputs.size(); ++o) made_outputs_[OutPoint{tx.txid(), o}] = tx.outputs[o].value;
    }
    return fees;
  }
  void remember_outputs(const Block& block) {
    for (const Transaction& tx : block.transactions) {
      for (uint32_t o = 0; o < tx.outputs.size(); ++o) made_outputs_[OutPoint{tx.txid(), o}] = tx.outputs[o].value;
    }
  }

  // --- the 101-block fixture ---------------------------------------------------------------------------------

  static constexpr uint32_t kFixtureBlocks = 101;

  // Starts this builder (in memory) from a copy of a chain of 101 coinbase-only blocks on genesis, all
  // durable; built once per test process.
  void use_fixture() {
    static const std::vector<uint8_t> image = [] {
      ChainBuilder maker;
      auto chain = maker.open();
      if (!chain) fatal("fixture chain did not open");
      submit_all(*chain, maker.blocks_on(*chain, maker.params.genesis_hash).take(kFixtureBlocks));
      if (!chain->flush().ok()) fatal("fixture chain did not flush");
      chain.reset();
      std::lock_guard<std::mutex> g(maker.disk->mutex);
      return maker.disk->durable;
    }();
    disk = std::make_shared<tolv::testing::MemDisk>(image);
    dir.reset();
    next_block_ = 1'000'000;
  }

  // --- table contents and the replay check ----------------------------------------------------------------

  template <class K>
  static std::map<Bytes, Bytes> rows(Chain& chain, const tolv::TableDefinition<K, tolv::ByteView>& table) {
    std::map<Bytes, Bytes> out;
    auto txn = ChainTestAccess::db(chain).begin_read();
    EXPECT_TRUE(txn.ok());
    if (!txn.ok()) return out;
    auto t = txn->open_table(table);
    EXPECT_TRUE(t.ok());
    if (!t.ok()) return out;
    auto range = t->iter();
    EXPECT_TRUE(range.ok());
    if (!range.ok()) return out;
    for (;;) {
      auto row = range->next();
      EXPECT_TRUE(row.ok());
      if (!row.ok() || !*row) break;
      const auto k = (*row)->first.bytes();
      const auto v = (*row)->second.bytes();
      out.emplace(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
    }
    return out;
  }

  // The active chain from height 1 replayed into a map equals "coins"; one "undo" row per active block but
  // genesis and no other; "meta" tip is the last of `active`; coin_stats gives the replay's count and total.
  static void expect_replay_matches(Chain& chain) {
    std::map<Bytes, Bytes> coins;
    for (size_t h = 1; h < chain.active().size(); ++h) {
      auto block = chain.read_block(chain.active()[h]);
      ASSERT_TRUE(block.ok() && *block) << "height " << h;
      for (const Transaction& tx : (*block)->transactions) {
        if (!tx.is_coinbase()) {
          for (const TxIn& in : tx.inputs) {
            const CoinsKey key = chain::coins_key(in.prevout);
            ASSERT_EQ(coins.erase(Bytes(key.begin(), key.end())), 1u) << "height " << h;
          }
        }
        const Hash256 txid = tx.txid();
        for (uint32_t o = 0; o < tx.outputs.size(); ++o) {
          const CoinsKey key = chain::coins_key(OutPoint{txid, o});
          coins[Bytes(key.begin(), key.end())] =
              Coin{tx.outputs[o], static_cast<uint32_t>(h), tx.is_coinbase()}.to_bytes();
        }
      }
    }
    EXPECT_TRUE(rows(chain, chain::COINS) == coins) << "coins differ from the replay";
    std::set<Bytes> expected_undo;
    for (size_t h = 1; h < chain.active().size(); ++h) expected_undo.insert(Bytes(chain.active()[h].bytes.begin(), chain.active()[h].bytes.end()));
    std::set<Bytes> undo;
    for (const auto& [k, v] : rows(chain, chain::UNDO)) undo.insert(k);
    EXPECT_TRUE(undo == expected_undo) << "undo rows differ from the active chain";
    const auto meta = rows(chain, chain::META);
    const auto tip = meta.find(Bytes{'t', 'i', 'p'});
    ASSERT_NE(tip, meta.end());
    EXPECT_EQ(tip->second, Bytes(chain.tip_hash().bytes.begin(), chain.tip_hash().bytes.end()));
    Amount total = 0;
    for (const auto& [k, v] : coins) total += Coin::from_bytes(v)->output.value;
    auto stats = chain.coin_stats();
    ASSERT_TRUE(stats.ok()) << stats.error().to_string();
    EXPECT_EQ(stats->first, coins.size());
    EXPECT_EQ(stats->second, total);
  }

  // The chain's worker pool when set before opening; else the process pool.
  WorkerPool* workers = nullptr;
  // The lines the chains opened here wrote about invalid blocks.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();

  Params params;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<CommitLog> log;
  std::shared_ptr<tolv::testing::MemDisk> disk;  // set for a chain in memory
  std::optional<TempDir> dir;                    // set for a chain in a file

 private:
  uint32_t next_coin_ = 0;
  uint64_t next_block_ = 0;
  std::map<OutPoint, Amount> made_outputs_;
};

}  // namespace testing_chain
}  // namespace fenk
