// Building a payment: coin selection and fees over synthetic coins, the input limit, the change output's
// place and key, refusals that leave the wallet as it was, signatures that the chain's input check
// accepts, and payments from coins on a regtest chain accepted by the memory pool, change spent at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "src/chain.h"
#include "src/chain_checks.h"
#include "src/wallet.h"
#include "tests/chain/chain_fixture.h"
#include "tests/wallet/payment_fixture.h"
#include "tests/wallet/vectors.h"
#include "tests/wallet/wallet_fixture.h"

namespace fenk {
namespace {

using testing_chain::ChainBuilder;

using testing::foreign_address;
using testing::kNext;
using testing::kRealKeys;
using testing::paying_record;
constexpr Amount kFee1 = 2 * (7'265 + 96);  // the fee of one input
constexpr Amount fee_of(uint64_t inputs) { return 2 * (7'265 * inputs + 96); }

struct Paying : testing::MemoryWallet {
  uint32_t made = 0;

  explicit Paying(const Params& params = Params::main()) : MemoryWallet(params, paying_record()) {}

  // One transaction paying `values` to handed-out keys in turn, recorded as confirmed at `height` (none:
  // unconfirmed from others).
  Hash256 receive(const std::vector<Amount>& values, std::optional<uint32_t> height = 5) {
    Transaction t;
    t.version = 1;
    t.inputs.push_back(TxIn{testing_pool_outpoint(made)});
    t.witnesses.resize(1);
    for (size_t i = 0; i < values.size(); ++i) t.outputs.push_back(to_key(static_cast<uint32_t>(i % kNext), values[i]));
    t.lock_time = made++;
    EXPECT_TRUE(wallet.scan_transaction(t, height, 1000));
    return t.txid();
  }
  static OutPoint testing_pool_outpoint(uint32_t n) {
    OutPoint o;
    o.txid.bytes[0] = 0xC1;
    o.txid.bytes[1] = static_cast<uint8_t>(n);
    o.txid.bytes[2] = static_cast<uint8_t>(n >> 8);
    return o;
  }

  Result<Payment, std::string> pay(Amount amount, std::string note = "", uint32_t tip = 200) {
    return wallet.build_payment(tip, foreign_address(wallet.hrp), amount, note, std::nullopt);
  }
};

// Every input's witness passes the chain's own input check against the coin it spends.
void expect_signed(const Wallet& w, const Transaction& tx) {
  std::vector<TxOut> spent;
  for (const TxIn& in : tx.inputs) {
    const TxOut* out = w.own_output(in.prevout);
    ASSERT_NE(out, nullptr);
    spent.push_back(*out);
  }
  const Hash256 base = tx.sighash_base(w.genesis, spent);
  ASSERT_EQ(tx.witnesses.size(), tx.inputs.size());
  for (uint32_t i = 0; i < tx.inputs.size(); ++i) {
    auto r = chain::verify_input(base, i, tx.witnesses[i], spent[i]);
    EXPECT_TRUE(r.ok()) << "input " << i << ": " << r.error().to_string();
  }
}

TEST(WalletPayment, SelectionAndFees) {
  struct Case {
    const char* name;
    std::vector<Amount> coins;
    Amount amount;
    std::string error;  // empty: built
    size_t inputs = 0;
    Amount change = 0;  // 0: no change output
    Amount fee = 0;
  };
  const std::vector<Case> cases = {
      {"below the smallest payment", {1'000'000}, 9'999, "The smallest payment is 0.0001 FENK."},
      {"the smallest payment", {10'000 + kFee1}, 10'000, "", 1, 0, kFee1},
      {"change of exactly 0", {100'000 + kFee1}, 100'000, "", 1, 0, kFee1},
      {"change of 10,000", {100'000 + kFee1}, 90'000, "", 1, 10'000, kFee1},
      {"change of 9,999 left to the fee", {100'000 + kFee1}, 90'001, "", 1, 0, kFee1 + 9'999},
      {"a second coin raises the fee", {50'000, 100'000}, 100'000, "", 2, 150'000 - 100'000 - fee_of(2), fee_of(2)},
      {"not enough", {123'400'000'000, 100'000'000}, 500'000'000'000, "Not enough Fenk available. You have 1,235.00 FENK and this needs 5,000.00 plus a 0.00029252 fee."},
      {"137 inputs", std::vector<Amount>(140, 20'000), 137 * 20'000 - fee_of(137), "", 137, 0, fee_of(137)},
      {"a 138th input", std::vector<Amount>(140, 20'000), 137 * 20'000 - fee_of(137) + 1,
       "This payment is made of too many small amounts. Send it in smaller parts."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Paying f;
    f.receive(c.coins);
    const Data before = f.wallet.record;
    auto r = f.pay(c.amount, "  rent \t\n");
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(f.wallet.record, before);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    const Transaction& tx = r->tx;
    EXPECT_EQ(tx.version, 1u);
    EXPECT_EQ(tx.lock_time, 0u);
    EXPECT_EQ(tx.inputs.size(), c.inputs);
    for (const TxIn& in : tx.inputs) EXPECT_EQ(in.sequence, TxIn::kSequenceFinal);
    EXPECT_EQ(r->fee, c.fee);
    EXPECT_EQ(r->note, "rent");
    ASSERT_EQ(tx.outputs.size(), c.change == 0 ? 1u : 2u);
    const auto payee = std::find_if(tx.outputs.begin(), tx.outputs.end(), [&](const TxOut& o) { return o.value == c.amount; });
    ASSERT_NE(payee, tx.outputs.end());
    EXPECT_EQ(crypto::encode_address(f.wallet.hrp, payee->version, payee->program), foreign_address(f.wallet.hrp));
    Amount in = 0;
    for (const TxIn& i : tx.inputs) in += f.wallet.own_output(i.prevout)->value;
    Amount out = 0;
    for (const TxOut& o : tx.outputs) out += o.value;
    EXPECT_EQ(in - out, c.fee);
    if (c.change != 0) {
      EXPECT_EQ(out - c.amount, c.change);
    }
    EXPECT_EQ(f.wallet.record.next, c.change == 0 ? kNext : kNext + 1);
    expect_signed(f.wallet, tx);
  }
}

// Equal values go by the txid's stored bytes, which here disagree with the display text, then by index.
TEST(WalletPayment, EqualValuesGoByStoredTxidBytesThenIndex) {
  Paying f;
  std::vector<Hash256> txids;
  for (int i = 0; i < 40; ++i) txids.push_back(f.receive({60'000, 60'000}));
  // Two txids whose stored order and display order disagree.
  std::optional<std::pair<Hash256, Hash256>> pair;
  for (const Hash256& a : txids)
    for (const Hash256& b : txids)
      if (a < b && a.to_hex() > b.to_hex()) pair = std::pair(a, b);
  ASSERT_TRUE(pair);
  for (const Hash256& t : txids) {
    if (t == pair->first || t == pair->second) continue;
    f.wallet.decoded.erase(t);
    f.wallet.record.txs.erase(t.to_hex());
  }
  // Three coins are needed: both outputs of the stored-first transaction, then the other's index 0.
  auto r = f.pay(3 * 60'000 - fee_of(3));
  ASSERT_TRUE(r.ok()) << r.error();
  const std::vector<OutPoint> expected = {{pair->first, 0}, {pair->first, 1}, {pair->second, 0}};
  std::vector<OutPoint> taken;
  for (const TxIn& in : r->tx.inputs) taken.push_back(in.prevout);
  EXPECT_EQ(taken, expected);
  expect_signed(f.wallet, r->tx);
}

TEST(WalletPayment, ImmatureAndPendingCoinsAreNeverChosen) {
  Paying f;
  Transaction cb;
  cb.version = 1;
  cb.inputs.push_back(TxIn{OutPoint::null()});
  cb.witnesses.resize(1);
  cb.outputs.push_back(f.to_key(3, 5'000'000'000));
  cb.lock_time = 150;
  ASSERT_TRUE(f.wallet.scan_transaction(cb, 150, 1000));  // 51 confirmations at tip 200
  f.receive({7'000'000'000}, std::nullopt);                 // unconfirmed, from others
  f.receive({200'000});
  auto r = f.pay(1'000'000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not enough Fenk available. You have 0.002 FENK and this needs 0.01 plus a 0.00014722 fee.");
  // At tip 249 the coinbase has 100 confirmations and is taken.
  auto later = f.pay(1'000'000, "", 249);
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(later->tx.inputs[0].prevout, (OutPoint{cb.txid(), 0}));
}

// The change goes before the payee when the drawn byte is even, after it when odd, to the key index
// "next" had; a failed draw refuses.
TEST(WalletPayment, TheChangeIsPlacedByARandomBitAndPaysTheNextIndex) {
  for (const uint8_t byte : {uint8_t{0x10}, uint8_t{0x11}}) {
    SCOPED_TRACE(static_cast<int>(byte));
    Paying f;
    f.receive({1'000'000});
    f.wallet.env.random = [byte](std::span<uint8_t> out) {
      std::fill(out.begin(), out.end(), byte);
      return true;
    };
    auto r = f.pay(100'000);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->tx.outputs.size(), 2u);
    const TxOut& change = r->tx.outputs[(byte & 1) == 0 ? 0 : 1];
    const Program p = wallet::program_at(f.wallet.record.programs, kNext);
    EXPECT_EQ(change, (TxOut{1'000'000 - 100'000 - kFee1, 0, Bytes(p.begin(), p.end())}));
    EXPECT_EQ(f.wallet.record.next, kNext + 1);
  }
  Paying f;
  f.receive({1'000'000});
  f.wallet.env.random = testing::random_giving(testing::seed_of(1), false);
  auto r = f.pay(100'000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The system random source failed.");
}

TEST(WalletPayment, RefusalsBeforeSigning) {
  Paying f;
  f.receive({1'000'000});
  const Data before = f.wallet.record;
  const std::string regtest = foreign_address("rfenk");
  auto wrong_network = f.wallet.build_payment(200, regtest, 100'000, "", std::nullopt);
  ASSERT_FALSE(wrong_network.ok());
  EXPECT_EQ(wrong_network.error(), crypto::decode_address("fenk", regtest).error());
  auto garbage = f.wallet.build_payment(200, "fenk1qqqq", 100'000, "", std::nullopt);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error(), crypto::decode_address("fenk", "fenk1qqqq").error());

  // A sealed seed: locked without a passphrase, refused with a wrong one.
  const auto& v = testing::wallet_vectors().sealed.at(0);
  f.wallet.record.seed = StoredSeed{StoredSeed::Encrypted{v.salt, v.nonce, v.data, v.mem_kib, v.passes}};
  const Data sealed = f.wallet.record;
  auto locked = f.pay(100'000);
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error(), "The wallet is locked. Enter your passphrase.");
  auto wrong = f.wallet.build_payment(200, foreign_address("fenk"), 100'000, "", std::string_view("not it"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "Wrong passphrase.");
  EXPECT_EQ(f.wallet.record, sealed);
  f.wallet.record.seed = before.seed;
  EXPECT_EQ(f.wallet.record, before);
}

// A coin whose program is not the seed's key at its index fails the self-check.
TEST(WalletPayment, AProgramOfAnotherKeyFailsTheSelfCheck) {
  Paying f;
  Transaction t;
  t.version = 1;
  t.inputs.push_back(TxIn{Paying::testing_pool_outpoint(999)});
  t.witnesses.resize(1);
  t.outputs.push_back(f.to_key(kRealKeys + 3, 1'000'000));  // a stand-in program
  ASSERT_TRUE(f.wallet.scan_transaction(t, 5, 1000));
  auto r = f.pay(100'000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Signing failed its self-check. Nothing was sent.");
}

// Coins on a regtest chain: a payment accepted by the pool, recorded, and its unconfirmed change
// spent by the next payment, accepted too.
TEST(WalletPayment, PaymentsFromChainCoinsEnterThePool) {
  ChainBuilder builder;
  builder.use_fixture();
  auto chain = builder.open();
  ASSERT_TRUE(chain);
  Paying f(Params::regtest());
  const auto coinbase_of = [&](uint32_t height) {
    auto block = chain->read_block(chain->active().at(height));
    EXPECT_TRUE(block.ok() && *block);
    return OutPoint{(*block)->transactions[0].txid(), 0};
  };
  const Transaction funding = ChainBuilder::spend_unsigned(
      {coinbase_of(1), coinbase_of(2)}, {f.to_key(0, 1'000'000'000), f.to_key(5, 300'000), f.to_key(6, 300'000)});
  ChainBuilder::submit_all(*chain, {builder.make_block(*chain, chain->tip_hash(), {funding})});
  auto synced = f.wallet.sync(*chain, 500);
  ASSERT_TRUE(synced.ok() && *synced);
  const uint32_t tip = chain->tip_height();

  // The second spends the first's unconfirmed change, the largest coin by then; the third spends the
  // second's change and a confirmed coin.
  struct Step {
    Amount amount;
    size_t inputs;
  };
  std::optional<Hash256> previous;
  for (const Step& step : {Step{100'000'000, 1}, Step{500'000'000, 1}, Step{400'000'000, 2}}) {
    SCOPED_TRACE(step.amount);
    auto payment = f.wallet.build_payment(tip, foreign_address("rfenk"), step.amount, "", std::nullopt);
    ASSERT_TRUE(payment.ok()) << payment.error();
    ASSERT_EQ(payment->tx.inputs.size(), step.inputs);
    if (previous) {
      EXPECT_EQ(payment->tx.inputs[0].prevout.txid, *previous);
    }
    auto accepted = chain->accept_to_mempool(payment->tx);
    ASSERT_TRUE(accepted.ok()) << accepted.error().to_string();
    ASSERT_TRUE(f.wallet.record_sent(*payment).ok());
    previous = payment->tx.txid();
  }
  EXPECT_EQ(chain->mempool.count(), 3u);
}

// --- rebroadcast -------------------------------------------------------------------------------------

// A regtest chain whose tip pays the wallet's key 0 and key 5, and the wallet caught up with it.
struct Rebroadcast {
  ChainBuilder builder;
  std::unique_ptr<Chain> chain;
  Paying f{Params::regtest()};
  uint32_t tip = 0;

  Rebroadcast() {
    builder.use_fixture();
    chain = builder.open();
    auto block = chain->read_block(chain->active().at(1));
    const OutPoint coinbase{(*block)->transactions[0].txid(), 0};
    const Transaction funding =
        ChainBuilder::spend_unsigned({coinbase}, {f.to_key(0, 1'000'000'000), f.to_key(5, 300'000)});
    ChainBuilder::submit_all(*chain, {builder.make_block(*chain, chain->tip_hash(), {funding})});
    auto synced = f.wallet.sync(*chain, 500);
    EXPECT_TRUE(synced.ok() && *synced);
    tip = chain->tip_height();
  }

  Payment pay(Amount amount) {
    auto payment = f.wallet.build_payment(tip, foreign_address("rfenk"), amount, "", std::nullopt);
    EXPECT_TRUE(payment.ok()) << payment.error();
    return std::move(payment).value();
  }
  void send(const Payment& payment) {
    auto accepted = chain->accept_to_mempool(payment.tx);
    ASSERT_TRUE(accepted.ok()) << accepted.error().to_string();
    ASSERT_TRUE(f.wallet.record_sent(payment).ok());
  }
  WalletTx& entry(const Hash256& txid) { return f.wallet.record.txs.at(txid.to_hex()); }
};

// A child recorded in its parent's second whose txid sorts below the parent's is still offered after
// it: after the pool lost both, one round brings both back, live.
TEST(WalletRebroadcast, AChildOfTheSameSecondFollowsItsParent) {
  Rebroadcast r;
  const Payment parent = r.pay(100'000'000);
  r.send(parent);
  std::optional<Payment> child;
  for (Amount amount = 200'000'000; !child && amount < 200'000'000 + 64 * 10'000; amount += 10'000) {
    Payment candidate = r.pay(amount);
    ASSERT_EQ(candidate.tx.inputs[0].prevout.txid, parent.tx.txid());  // the parent's change
    if (candidate.tx.txid() < parent.tx.txid()) child = std::move(candidate);
  }
  ASSERT_TRUE(child) << "no amount gave a child txid below the parent's";
  r.send(*child);
  ASSERT_EQ(r.entry(parent.tx.txid()).time, r.entry(child->tx.txid()).time);

  r.chain->mempool.remove_with_descendants(parent.tx.txid());
  ASSERT_TRUE(r.chain->mempool.empty());
  r.f.wallet.dirty = false;
  EXPECT_EQ(r.f.wallet.resubmit_unconfirmed(*r.chain), (std::vector<Hash256>{parent.tx.txid(), child->tx.txid()}));
  EXPECT_EQ(r.chain->mempool.count(), 2u);
  EXPECT_FALSE(r.entry(parent.tx.txid()).dead);
  EXPECT_FALSE(r.entry(child->tx.txid()).dead);
  EXPECT_FALSE(r.f.wallet.dirty);

  // Still in the pool: already known, announced again, live.
  EXPECT_EQ(r.f.wallet.resubmit_unconfirmed(*r.chain).size(), 2u);
  EXPECT_FALSE(r.entry(child->tx.txid()).dead);
}

// Refused: dead and not announced, its coins spendable again; a dead one the pool takes later: live.
TEST(WalletRebroadcast, RefusedBecomesDeadAndAcceptedBecomesLive) {
  Rebroadcast r;
  const Payment payment = r.pay(100'000'000);
  r.send(payment);
  // Pays the wallet but spends nothing that exists.
  Transaction orphan = ChainBuilder::spend_unsigned({OutPoint{Hash256{}, 3}}, {r.f.to_key(7, 50'000)});
  ASSERT_TRUE(r.f.wallet.scan_transaction(orphan, std::nullopt, testing::kClockStart + 10));

  r.chain->mempool.remove_with_descendants(payment.tx.txid());
  r.entry(payment.tx.txid()).dead = true;
  r.f.wallet.dirty = false;
  EXPECT_EQ(r.f.wallet.resubmit_unconfirmed(*r.chain), std::vector<Hash256>{payment.tx.txid()});
  EXPECT_FALSE(r.entry(payment.tx.txid()).dead);
  EXPECT_TRUE(r.entry(orphan.txid()).dead);
  EXPECT_TRUE(r.f.wallet.dirty);
  EXPECT_TRUE(r.chain->mempool.contains(payment.tx.txid()));

  // The payment refused as well (its input now spent by a conflicting pool entry is as good as
  // missing once the pool holds another spender): dead, and the coin it spent counts again.
  r.chain->mempool.remove_with_descendants(payment.tx.txid());
  const Payment rival = [&] {
    r.entry(payment.tx.txid()).dead = true;  // frees its coin for the rival
    Payment p = r.pay(100'000'000);
    r.entry(payment.tx.txid()).dead = false;
    return p;
  }();
  ASSERT_EQ(rival.tx.inputs[0].prevout, payment.tx.inputs[0].prevout);
  ASSERT_TRUE(r.chain->accept_to_mempool(rival.tx).ok());
  std::vector<Hash256> announced = r.f.wallet.resubmit_unconfirmed(*r.chain);
  EXPECT_EQ(std::count(announced.begin(), announced.end(), payment.tx.txid()), 0);
  EXPECT_TRUE(r.entry(payment.tx.txid()).dead);
  const auto spent = r.f.wallet.spent_outpoints();
  EXPECT_EQ(spent.count(payment.tx.inputs[0].prevout), 0u);
}

}  // namespace
}  // namespace fenk
