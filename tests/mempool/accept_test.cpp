// Acceptance into the memory pool: every refusal with its variant and text, from real signed
// transactions against their own coins; the re-offer pass; expiry by the chain's clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/chain/chain_fixture.h"

namespace fenk {
namespace {

using testing_chain::ChainBuilder;
using testing_chain::pay_to_key;
using Funded = ChainBuilder::Funded;

// Offers signed transactions to accept_to_mempool and checks the outcome, the pool and the
// signature cache. Env opens a chain of a chosen length, funds coins in it and signs spends of
// them. The refusal table holds one setup function per case; the table test runs each in its own
// Env, takes a PoolState after the setup, and then offers the returned transaction. Later tests
// cover fees, the cache limit, worker threads, the re-offer pass and expiry, moving the builder's
// clock where time matters.
constexpr Amount kCoinValue = 10'000'000;
constexpr Amount kFee = 50'000;  // above the size of a spend of up to six inputs

TxOut pay(Amount value) {
  return pay_to_key(value, 9);
}

// The worker pool is set before the chain is opened, because open builds the chain from the
// builder. Opening can fail and leave chain null, so each test asserts it before using fund,
// accept or median_time_past, which dereference it.
struct Env {
  explicit Env(uint32_t active_length, WorkerPool* workers = nullptr) {
    b.workers = workers;
    chain = b.open();
    if (chain) ChainBuilder::set_active_length(*chain, active_length);
  }
  Funded fund(Amount value = kCoinValue, uint32_t height = 1, bool coinbase = false) {
    return b.fund(*chain, value, 0, height, coinbase);
  }
  // A standard spend of the coins paying their sum less kFee to one output.
  Transaction spend(const std::vector<Funded>& coins, uint32_t lock_time = 0) {
    // The coins must be worth more than kFee together, or the output value below would not be a
    // valid payment. Two coins of 10,000,000 give one output of 19,950,000.
    Amount sum = 0;
    for (const Funded& f : coins) sum += f.coin.output.value;
    return b.spend(coins, {pay(sum - kFee)}, lock_time);
  }
  // A refusal is recorded as a test failure but does not stop the caller, which receives a zero
  // hash; the table test looks for such failures after each setup.
  Hash256 accept(const Transaction& tx) {
    Result<Hash256, ChainError> r = chain->accept_to_mempool(tx);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : Hash256{};
  }
  uint64_t median_time_past() const { return chain::median_time(chain->recent_times(chain->tip_hash())); }

  // Declared before chain, so it is destroyed after it.
  ChainBuilder b;
  std::unique_ptr<Chain> chain;
};

// What a refusal must leave as it was.
struct PoolState {
  std::vector<Hash256> txids;
  Mempool::Spent spent;
  uint64_t total_size = 0;
  std::vector<Hash256> cache;

  // Copies the state instead of referring to it, so a later change in the pool shows up as a
  // difference. Txids and cache entries are sorted to keep the comparison independent of the
  // containers' iteration order.
  explicit PoolState(const Chain& c) : spent(c.mempool.spent()), total_size(c.mempool.total_size()) {
    for (const auto& [txid, e] : c.mempool.entries()) txids.push_back(txid);
    cache.assign(c.sig_cache.begin(), c.sig_cache.end());
    std::sort(txids.begin(), txids.end());
    std::sort(cache.begin(), cache.end());
  }
  friend bool operator==(const PoolState&, const PoolState&) = default;
};

struct Row {
  std::string name;
  uint32_t active_length;                  // H
  std::function<Transaction(Env&)> setup;  // builds the row's coins and pool; returns what is offered
  std::optional<ChainError> want;          // none: accepted
};

// The table is only assembled here; a setup runs later, against the Env of its row. Where a
// transaction has more than one fault, the expected error also fixes which check comes first.
std::vector<Row> refusal_rows() {
  using E = ChainError;
  std::vector<Row> rows;
  auto add = [&](std::string name, uint32_t h, std::function<Transaction(Env&)> setup, std::optional<ChainError> want) {
    rows.push_back(Row{std::move(name), h, std::move(setup), std::move(want)});
  };
  add(
      "a standard spend", 10, [](Env& e) { return e.spend({e.fund()}); }, std::nullopt);
  add(
      "already in the pool, though it would now fail the spent check", 10,
      [](Env& e) {
        const Transaction tx = e.spend({e.fund()});
        // The pool now holds this transaction, so its own input counts as spent there. Expecting
        // already_known on the second offer requires the txid lookup to come before the spent
        // check.
        e.accept(tx);
        return tx;
      },
      E::already_known());
  add(
      "a single null input", 10,
      [](Env& e) {
        Transaction tx = e.spend({e.fund()});
        // The edit also spoils the signature, but the structural refusal is the one expected, so
        // the form is judged before signatures.
        tx.inputs[0].prevout = OutPoint::null();
        return tx;
      },
      E::invalid("loose coinbase transaction"));
  add(
      "two inputs, one of them null", 10,
      [](Env& e) {
        Transaction tx = e.spend({e.fund(), e.fund()});
        // With a second, ordinary input this is no longer taken for a coinbase, and the null
        // outpoint is reported as such.
        tx.inputs[1].prevout = OutPoint::null();
        return tx;
      },
      E::invalid("null or duplicate input"));
  add(
      "a malformed output", 10,
      [](Env& e) {
        return e.b.spend({e.fund()}, {TxOut{kCoinValue - kFee, 0, Bytes(27)}});
      },
      E::invalid("malformed output"));
  add(
      "version 2", 10,
      [](Env& e) {
        Transaction tx = e.spend({e.fund()});
        tx.version = 2;
        return tx;
      },
      E::rejected("non-standard transaction version"));
  add(
      "larger than 1,000,000 bytes", 10,
      [](Env& e) { return e.b.spend({e.fund(300'000'000)}, std::vector<TxOut>(26'400, pay(10'000))); },
      E::rejected("transaction too large to relay"));
  add(
      "an output of 9,999 units", 10,
      [](Env& e) {
        // The outputs are 9,940,001 and 9,999, which sum to 9,950,000 and leave the usual fee of
        // 50,000; the small output is the single fault.
        return e.b.spend({e.fund()}, {pay(kCoinValue - kFee - 9'999), pay(9'999)});
      },
      E::rejected("output below the dust limit"));

  // Finality at H = 10, and against the tip's median time past for time locks.
  auto locked = [](uint32_t lock_time, bool all_final, bool lock_is_mtp_offset = false, int64_t offset = 0) {
    // Captures by value, because the closure runs after refusal_rows has returned. With
    // lock_is_mtp_offset set, lock_time is ignored and the lock is computed from the median time
    // past of the row's own chain, which is not known until then.
    return [=](Env& e) {
      const Funded c = e.fund();
      const uint32_t lock =
          lock_is_mtp_offset ? static_cast<uint32_t>(static_cast<int64_t>(e.median_time_past()) + offset) : lock_time;
      Transaction tx = e.spend({c}, lock);
      if (!all_final) {
        // One below the final value 0xFFFFFFFF, which makes the lock time count. The transaction
        // was signed with the old sequence, so it is signed again.
        tx.inputs[0].sequence = 0xFFFFFFFE;
        e.b.resign(tx, {c});
      }
      return tx;
    };
  };
  // The lock must lie strictly below the next height: with H = 10, a lock of 10 is refused and 9
  // passes. The same lock of 10 passes when every sequence is final.
  add("lock time H, a sequence not final", 10, locked(10, false), E::rejected("transaction is not final yet"));
  add("lock time H - 1, a sequence not final", 10, locked(9, false), std::nullopt);
  add("lock time H, every sequence final", 10, locked(10, true), std::nullopt);
  // 499,999,999 is read as a block height, far beyond 10, while 500,000,000 is read as a time
  // already past; the two rows sit on either side of the switch.
  add("lock time 499,999,999 is a height", 10, locked(499'999'999, false), E::rejected("transaction is not final yet"));
  add("lock time 500,000,000 is a time, below the median time past", 10, locked(500'000'000, false), std::nullopt);
  // Times follow the same strict rule as heights: equality is refused, one second less is
  // accepted.
  add("lock time equal to the median time past", 10, locked(0, false, true, 0),
      E::rejected("transaction is not final yet"));
  add("lock time one below the median time past", 10, locked(0, false, true, -1), std::nullopt);

  // Finding the coins.
  add(
      "a second child of one pool output", 10,
      [](Env& e) {
        const Transaction parent = e.b.spend({e.fund()}, {pay(500'000), pay(400'000)});
        e.accept(parent);
        const Funded out0 = ChainBuilder::output_of(parent, 0, 9);
        e.accept(e.spend({out0}));
        // Pays 300,000 where the first child paid 450,000, so the txids differ and the refusal is
        // for the spent output, not for a known transaction.
        return e.b.spend({out0}, {pay(300'000)});
      },
      E::rejected("this Fenk is already being spent by another payment"));
  add(
      "a child of a pool output is accepted", 10,
      [](Env& e) {
        const Transaction parent = e.b.spend({e.fund()}, {pay(500'000), pay(400'000)});
        e.accept(parent);
        return e.spend({ChainBuilder::output_of(parent, 1, 9)});
      },
      std::nullopt);
  add(
      "a confirmed coin a pool transaction spends", 10,
      [](Env& e) {
        const Funded c = e.fund();
        e.accept(e.spend({c}));
        // A different output value from the pooled spend again, so that this is a conflict and not
        // a repeat.
        return e.b.spend({c}, {pay(100'000)});
      },
      E::rejected("this Fenk is already being spent by another payment"));
  add(
      "an absent input before a pool-spent one", 10,
      [](Env& e) {
        const Funded c = e.fund();
        e.accept(e.spend({c}));
        // make_coin does not enter the coin in the chain. The missing coin comes first and the
        // pool-spent one second, and the missing one decides the error.
        return e.spend({e.b.make_coin(kCoinValue), c});
      },
      E::missing_inputs());
  add(
      "an input absent everywhere", 10,
      [](Env& e) {
        return e.spend({e.fund(), e.b.make_coin(kCoinValue)});
      },
      E::missing_inputs());
  add(
      "a pool output beyond the parent's outputs", 10,
      [](Env& e) {
        const Transaction parent = e.spend({e.fund()});
        e.accept(parent);
        Funded beyond = ChainBuilder::output_of(parent, 0, 9);
        // The parent has one output, at index 0, so index 1 names nothing even though its txid is
        // in the pool.
        beyond.outpoint.index = 1;
        return e.spend({beyond});
      },
      E::missing_inputs());
  add(
      "a coins row that does not decode, after a good lookup", 10,
      [](Env& e) {
        const Funded bad = e.b.make_coin(kCoinValue);
        // The row exists but is too short to decode, which must surface as a storage error and not
        // as a missing input. The good coin ahead of it shows that an earlier successful lookup
        // does not hide the failure.
        ChainBuilder::put_coin_rows(*e.chain, {{bad.outpoint, Bytes{1, 2, 3}}});
        return e.spend({e.fund(), bad});
      },
      E::storage("decode error: unexpected end of data"));
  add(
      "a coin of version 1", 10,
      [](Env& e) {
        Funded c = e.b.make_coin(kCoinValue);
        c.coin.output.version = 1;
        // Written directly because fund offers no way to choose an output version.
        ChainBuilder::put_coins(*e.chain, {c});
        return e.spend({c});
      },
      E::rejected("spends an output type this version does not know"));

  // Maturity: a coinbase coin of height 50 unlocks at block 150.
  auto mined = [](Env& e) { return e.spend({e.fund(kCoinValue, 50, true)}); };
  // H is the height of the next block. The coin needs 100 blocks, 50 + 100 = 150, so a spend is
  // refused for block 149 and accepted for block 150.
  add("a coinbase coin of height 50 at H 149", 149, mined, E::rejected("mined Fenk unlocks at block 150"));
  add("a coinbase coin of height 50 at H 150", 150, mined, std::nullopt);
  // 0xFFFFFFF0 is 4,294,967,280, and adding 100 gives 4,294,967,380, which is above 2^32.
  // Arithmetic in 32 bits would wrap and report block 84.
  add(
      "the unlock height is not cut to 32 bits", 10,
      [](Env& e) { return e.spend({e.fund(kCoinValue, 0xFFFFFFF0, true)}); },
      E::rejected("mined Fenk unlocks at block 4294967380"));
  add(
      "a later coin's immaturity is reported by the first immature one", 149,
      [](Env& e) {
        // The coins unlock at 101, 160 and 155. At 149 the first is mature, so the second is
        // reported; input order decides, not the earliest unlock.
        return e.spend({e.fund(kCoinValue, 1, true), e.fund(kCoinValue, 60, true), e.fund(kCoinValue, 55, true)});
      },
      E::rejected("mined Fenk unlocks at block 160"));

  // Values and fees.
  add(
      "outputs above the inputs", 10, [](Env& e) { return e.b.spend({e.fund()}, {pay(kCoinValue + 1)}); },
      E::invalid("spends more than its inputs"));
  auto fee_of_size = [](int64_t delta) {
    return [=](Env& e) {
      const Funded c = e.fund();
      // A first build with an ordinary fee serves to measure the size. The output is then set so
      // that the fee is size + delta, and the transaction is signed again because its value
      // changed.
      Transaction tx = e.b.spend({c}, {pay(kCoinValue - kFee)});
      const Amount size = tx.encoded_size();
      tx.outputs[0].value = kCoinValue - static_cast<Amount>(static_cast<int64_t>(size) + delta);
      e.b.resign(tx, {c});
      // The fee was derived from the first size, so the row would test the wrong boundary if the
      // new value altered the encoding.
      EXPECT_EQ(tx.encoded_size(), size);
      return tx;
    };
  };
  add("fee equal to the size", 10, fee_of_size(0), std::nullopt);
  add("fee one unit below the size", 10, fee_of_size(-1), E::rejected("fee too low"));

  // In-pool ancestors: the end of a chain of 25 is accepted, of 26 refused.
  auto chain_of = [](size_t length) {
    return [=](Env& e) {
      // Each link spends the one before and pays 50,000 less. Even 27 spends take 1,350,000 of the
      // 10,000,000, so value does not run out before the ancestor limit is reached.
      Funded prev = e.fund();
      for (size_t i = 0; i < length; ++i) {
        const Transaction tx = e.b.spend({prev}, {pay(prev.coin.output.value - kFee)});
        e.accept(tx);
        prev = ChainBuilder::output_of(tx, 0, 9);
      }
      EXPECT_EQ(e.chain->mempool.count(), length);
      // The offered transaction has length ancestors in the pool. For 26, the last link accepted
      // above had 25 and was still allowed.
      return e.b.spend({prev}, {pay(prev.coin.output.value - kFee)});
    };
  };
  add("25 unconfirmed ancestors", 10, chain_of(25), std::nullopt);
  add("26 unconfirmed ancestors", 10, chain_of(26), E::rejected("too many unconfirmed ancestors"));

  // Signatures, after every coin was found.
  add(
      "a broken signature on the second input", 10,
      [](Env& e) {
        Transaction tx = e.spend({e.fund(), e.fund()});
        // The first input stays correctly signed, so a check that stopped after one input would
        // let this through.
        tx.witnesses[1].signature[7] ^= 0x20;
        return tx;
      },
      E::invalid("bad signature"));
  add(
      "a key that does not match its coin", 10,
      [](Env& e) {
        Transaction tx = e.spend({e.fund()});
        // The replaced key is reported as a mismatch with the coin, although the signature would
        // not fit it either.
        tx.witnesses[0].public_key = testing_chain::test_public_key(5);
        return tx;
      },
      E::invalid("public key does not match the coin"));
  add(
      "signed for another network", 10,
      [](Env& e) {
        const Funded c = e.fund();
        Transaction tx = e.spend({c});
        // Signs the same spend again with the main network's genesis hash, so the signature is
        // bound to another chain.
        testing_chain::sign_inputs(tx, Params::main().genesis_hash, std::vector<TxOut>{c.coin.output},
                                   std::vector<uint32_t>{0});
        return tx;
      },
      E::invalid("bad signature"));
  return rows;
}

TEST(AcceptToMempool, EveryRefusalWithItsVariantAndText) {
  for (const Row& row : refusal_rows()) {
    SCOPED_TRACE(row.name);
    Env e(row.active_length);
    ASSERT_TRUE(e.chain);
    ASSERT_EQ(e.chain->active().size(), row.active_length);
    const Transaction tx = row.setup(e);
    // A failed accept inside a setup does not stop it; going on would judge the offer against a
    // pool that was not built as intended.
    if (::testing::Test::HasFailure()) return;
    // Taken after the setup, which may itself have filled the pool and the cache.
    const PoolState before(*e.chain);
    // Moves the clock past the setup, so the entry time checked below has to come from the moment
    // of acceptance.
    e.b.clock->set_unix(e.b.clock->unix_seconds() + 17);
    Result<Hash256, ChainError> r = e.chain->accept_to_mempool(tx);
    if (row.want) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *row.want) << r.error().to_string();
      EXPECT_TRUE(PoolState(*e.chain) == before) << "the refusal changed the pool or the signature cache";
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, tx.txid());
      const MempoolEntry* entry = e.chain->mempool.find(tx.txid());
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->tx, tx);
      EXPECT_EQ(entry->size, tx.to_bytes().size());
      EXPECT_EQ(entry->time, e.b.clock->unix_seconds());
      EXPECT_EQ(e.chain->mempool.total_size(), before.total_size + entry->size);
      EXPECT_TRUE(e.chain->sig_cache.contains(tx.wtxid()));
      // One entry per transaction, keyed by wtxid, however many inputs it has.
      EXPECT_EQ(e.chain->sig_cache.size(), before.cache.size() + 1);
    }
  }
}

TEST(AcceptToMempool, FeeIsTheInputsLessTheOutputsAndPoolCoinsCountAtTheNextHeight) {
  Env e(10);
  ASSERT_TRUE(e.chain);
  const Transaction parent = e.b.spend({e.fund(), e.fund()}, {pay(7'000'000), pay(12'900'000)});
  e.accept(parent);
  // Two coins of 10,000,000 less outputs of 7,000,000 and 12,900,000 leave 100,000.
  EXPECT_EQ(e.chain->mempool.find(parent.txid())->fee, 100'000u);
  // The child spends a pool output: no coinbase, so maturity never refuses it.
  const Transaction child = e.spend({ChainBuilder::output_of(parent, 1, 9)});
  e.accept(child);
  EXPECT_EQ(e.chain->mempool.find(child.txid())->fee, kFee);
  EXPECT_EQ(e.chain->mempool.count(), 2u);
}

TEST(AcceptToMempool, SignatureCacheIsEmptiedAboveItsLimit) {
  for (size_t filled : {chain::kSigCacheLimit, chain::kSigCacheLimit + 1}) {
    Env e(10);
    ASSERT_TRUE(e.chain);
    e.chain->sig_cache.reserve(filled + 1);
    for (size_t i = 0; i < filled; ++i) {
      Hash256 h;
      // The counter fills the first eight bytes, so the hashes are distinct and the set holds
      // exactly filled entries.
      for (int k = 0; k < 8; ++k) h.bytes[k] = static_cast<uint8_t>(i >> (8 * k));
      h.bytes[31] = 0xCA;
      e.chain->sig_cache.insert(h);
    }
    const Transaction tx = e.spend({e.fund()});
    e.accept(tx);
    // The cache is emptied when it already holds more than the limit. At the limit the new entry
    // is simply added, giving limit + 1; from limit + 1 it is cleared first and ends with the new
    // entry alone.
    EXPECT_EQ(e.chain->sig_cache.size(), filled == chain::kSigCacheLimit ? filled + 1 : 1u);
    EXPECT_TRUE(e.chain->sig_cache.contains(tx.wtxid()));
  }
}

TEST(AcceptToMempool, SignaturesAreCheckedOnTheChainsWorkerPool) {
  for (unsigned threads : {1u, 8u}) {
    // Declared before Env so that it outlives the chain, which keeps its address.
    WorkerPool pool(threads);
    Env e(10, &pool);
    ASSERT_TRUE(e.chain);
    EXPECT_EQ(&e.chain->workers(), &pool);
    // The counter is shared across chains, so the test uses the difference and not the absolute
    // count.
    const uint64_t before = ChainBuilder::signature_checks();
    e.accept(e.spend({e.fund(), e.fund(), e.fund()}));
    // Every input is checked; the cache is not consulted on the way in.
    EXPECT_EQ(ChainBuilder::signature_checks() - before, 3u);
  }
}

// Runs re-offer passes as chain activation does: until a pass leaves the list empty or as long as it
// was. Returns the number of passes.
int reoffer_until_settled(Chain& chain, std::vector<Transaction>& list) {
  int passes = 0;
  while (!list.empty() && passes < 100) {
    const size_t before = list.size();
    chain.reoffer_pass(list);
    ++passes;
    // A shorter list may mean that a parent got in, which gives its children another chance. An
    // unchanged length means no progress, and a further pass would end the same way.
    if (list.size() == before) break;
  }
  return passes;
}

TEST(ReofferPass, AChildBeforeItsParentEndsEmptyAfterTwoPasses) {
  Env e(10);
  ASSERT_TRUE(e.chain);
  const Transaction parent = e.spend({e.fund()});
  // The parent has not been accepted yet; output_of needs just the transaction itself.
  const Transaction child = e.spend({ChainBuilder::output_of(parent, 0, 9)});
  Transaction refused = e.spend({e.fund()});
  refused.witnesses[0].signature[0] ^= 1;
  std::vector<Transaction> list{child, refused, parent};
  e.chain->reoffer_pass(list);
  // The child waits for its parent; the refused one leaves without a word.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], child);
  EXPECT_TRUE(e.chain->mempool.contains(parent.txid()));
  list = {child, refused, parent};
  // Starts over with an empty pool, since the pass above already admitted the parent. The first
  // pass then drops the refused one and takes the parent, and the second takes the child.
  e.chain->mempool = Mempool{};
  EXPECT_EQ(reoffer_until_settled(*e.chain, list), 2);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(e.chain->mempool.contains(parent.txid()) && e.chain->mempool.contains(child.txid()));
  EXPECT_EQ(e.chain->mempool.count(), 2u);
}

TEST(ReofferPass, CoinsAllGoneKeepEveryTransactionInOrderAfterOnePass) {
  Env e(10);
  ASSERT_TRUE(e.chain);
  std::vector<Transaction> list;
  // These coins are not entered in the chain, so each spend lacks its input; the values differ by
  // i, which keeps the transactions distinct.
  for (int i = 0; i < 4; ++i) list.push_back(e.spend({e.b.make_coin(kCoinValue + i)}));
  const std::vector<Transaction> original = list;
  EXPECT_EQ(reoffer_until_settled(*e.chain, list), 1);
  EXPECT_EQ(list, original);
  EXPECT_TRUE(e.chain->mempool.empty());
}

TEST(ExpireMempool, ByTheChainsClockStrictlyOlderThanFourteenDays) {
  Env e(10);
  ASSERT_TRUE(e.chain);
  const uint64_t t0 = e.b.clock->unix_seconds();
  const Transaction old = e.spend({e.fund()});
  e.accept(old);
  e.b.clock->set_unix(t0 + 1000);
  const Transaction young_child = e.spend({ChainBuilder::output_of(old, 0, 9)});
  e.accept(young_child);
  const Transaction other = e.spend({e.fund()});
  e.accept(other);
  // The oldest entry is now exactly kMaxAge old and must stay; one second more removes it.
  e.b.clock->set_unix(t0 + Mempool::kMaxAge);
  e.chain->expire_mempool();
  EXPECT_EQ(e.chain->mempool.count(), 3u);
  e.b.clock->set_unix(t0 + Mempool::kMaxAge + 1);
  e.chain->expire_mempool();
  EXPECT_FALSE(e.chain->mempool.contains(old.txid()));
  // Its own age is still 1,000 seconds short of the first entry's, so it leaves because it spends
  // that entry's output. The unrelated transaction of the same age stays.
  EXPECT_FALSE(e.chain->mempool.contains(young_child.txid()));
  EXPECT_TRUE(e.chain->mempool.contains(other.txid()));
}

}  // namespace
}  // namespace fenk
