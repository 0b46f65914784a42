// Coins, balances and history over small unsigned transactions recorded with scan_transaction and
// record_sent: coin states, spending by live and dead transactions, kinds and counterparties, the
// row order, sums that saturate, and the JSON form.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/wallet.h"
#include "tests/wallet/wallet_fixture.h"

namespace fenk {
namespace {

using testing::MemoryFiles;
using testing::wallet_path;

constexpr Amount kMax = std::numeric_limits<Amount>::max();

struct Fixture : testing::MemoryWallet {
  uint32_t made = 0;  // makes every transaction distinct

  Transaction tx(std::vector<OutPoint> spends, std::vector<TxOut> outputs) {
    Transaction t;
    t.version = 1;
    for (const OutPoint& o : spends) t.inputs.push_back(TxIn{o});
    t.witnesses.resize(t.inputs.size());
    t.outputs = std::move(outputs);
    t.lock_time = made++;
    return t;
  }

  Transaction coinbase(std::vector<TxOut> outputs) { return tx({OutPoint::null()}, std::move(outputs)); }

  // Records `t` (as the scan of a block at `height`, or unconfirmed) and gives its txid.
  Hash256 scan(const Transaction& t, std::optional<uint32_t> height, uint64_t time = 1000) {
    EXPECT_TRUE(wallet.scan_transaction(t, height, time));
    return t.txid();
  }

  WalletTx& entry(const Hash256& txid) { return wallet.record.txs.at(txid.to_hex()); }

  HistoryEntry row(const Hash256& txid, uint32_t tip) const {
    return wallet.history_entry(txid, wallet.decoded.at(txid), tip);
  }
};

TxOut foreign(Amount value, uint8_t version = 0) { return TxOut{value, version, Bytes(28, 0x70)}; }

TEST(WalletCoins, OwnChangeIsAvailableAtOnceAndReceivedCoinsWaitForTheirBlock) {
  Fixture f;
  const Hash256 funding = f.scan(f.tx({}, {f.to_key(1, 5000)}), 7);
  EXPECT_EQ(f.wallet.balances(10), (Balances{5000, 0, 0}));

  Payment pay{f.tx({{funding, 0}}, {foreign(3000), f.to_key(300, 1900)}), "rent", 100};
  f.clock.set_unix(1'800'000'000);
  ASSERT_TRUE(f.wallet.record_sent(pay).ok());
  EXPECT_FALSE(f.wallet.dirty);
  const WalletTx& sent = f.entry(pay.tx.txid());
  EXPECT_EQ(sent.fee, 100u);
  EXPECT_EQ(sent.note, "rent");
  EXPECT_EQ(sent.time, 1'800'000'000u);
  EXPECT_FALSE(sent.height);
  // The funding output is spent by a live unconfirmed transaction; the change counts at once.
  EXPECT_EQ(f.wallet.balances(10), (Balances{1900, 0, 0}));

  const Transaction incoming = f.tx({}, {f.to_key(2, 700)});
  f.scan(incoming, std::nullopt, 2000);
  EXPECT_EQ(f.wallet.balances(10), (Balances{1900, 700, 0}));
  f.scan(incoming, 11, 3000);
  EXPECT_EQ(f.wallet.balances(11), (Balances{2600, 0, 0}));
  EXPECT_EQ(f.entry(incoming.txid()).time, 2000u);  // the first sighting's
  EXPECT_EQ(f.wallet.spendable_coins(11).size(), 2u);

  // A dead payment frees what it spent; its own outputs vanish.
  f.entry(pay.tx.txid()).dead = true;
  EXPECT_EQ(f.wallet.balances(11), (Balances{5700, 0, 0}));
  EXPECT_EQ(f.wallet.spent_outpoints().count(OutPoint{funding, 0}), 0u);
  // A sighting by the intake brings it back as unconfirmed.
  f.scan(pay.tx, std::nullopt, 4000);
  EXPECT_FALSE(f.entry(pay.tx.txid()).dead);
  EXPECT_EQ(f.wallet.balances(11), (Balances{2600, 0, 0}));
}

TEST(WalletCoins, CoinbaseMaturityCountsIn64Bits) {
  Fixture f;
  const Hash256 at_10 = f.scan(f.coinbase({f.to_key(0, 50)}), 10);
  EXPECT_EQ(f.wallet.balances(108), (Balances{0, 0, 50}));
  EXPECT_EQ(f.row(at_10, 108).confirmations, 99u);
  EXPECT_FALSE(f.row(at_10, 108).mature);
  EXPECT_EQ(f.row(at_10, 108).kind, "mined");
  EXPECT_EQ(f.row(at_10, 108).credit, 50u);
  EXPECT_EQ(f.wallet.balances(109), (Balances{50, 0, 0}));
  EXPECT_TRUE(f.row(at_10, 109).mature);
  // A height below the tip by more than it has: no confirmations, never negative.
  EXPECT_EQ(f.row(at_10, 5).confirmations, 0u);

  Fixture g;
  constexpr uint32_t kTop = std::numeric_limits<uint32_t>::max();
  const Hash256 top = g.scan(g.coinbase({g.to_key(0, 50)}), kTop);
  EXPECT_EQ(g.wallet.balances(kTop), (Balances{0, 0, 50}));  // 32-bit sums would wrap to mature
  EXPECT_EQ(g.row(top, kTop).confirmations, 1u);
  const Hash256 old = g.scan(g.tx({}, {g.to_key(1, 1)}), 0);
  EXPECT_EQ(g.row(old, kTop).confirmations, uint64_t{kTop} + 1);
}

TEST(WalletCoins, KindsAndCounterparties) {
  Fixture f;
  f.wallet.record.labels[5] = "savings";
  const Hash256 in1 = f.scan(f.tx({}, {foreign(1), f.to_key(1, 10'000)}), 3);
  const Hash256 change = f.scan(f.tx({}, {f.to_key(400, 20'000)}), 3);
  const Hash256 to_five = f.scan(f.tx({}, {foreign(2), f.to_key(5, 1), f.to_key(1, 2)}), 3);
  EXPECT_EQ(f.row(in1, 5).counterparty, "Your address");
  EXPECT_EQ(f.row(in1, 5).kind, "received");
  EXPECT_EQ(f.row(in1, 5).credit, 10'000u);
  EXPECT_EQ(f.row(change, 5).counterparty, "");
  EXPECT_EQ(f.row(to_five, 5).counterparty, "savings");  // the first wallet output's label

  const Hash256 self = f.scan(f.tx({{in1, 1}}, {f.to_key(7, 9'000), f.to_key(8, 900)}), std::nullopt);
  const HistoryEntry s = f.row(self, 5);
  EXPECT_EQ(s.kind, "to self");
  EXPECT_EQ(s.counterparty, "");
  EXPECT_EQ(s.debit, 100u);
  EXPECT_EQ(s.fee, 100u);
  EXPECT_EQ(s.credit, 0u);

  const TxOut named = foreign(16'001);
  const std::string address = crypto::encode_address(f.wallet.hrp, 0, named.program);
  f.wallet.record.contacts[address] = "Alice";
  const Hash256 paid = f.scan(f.tx({{change, 0}}, {f.to_key(9, 4'000), named, foreign(1)}), std::nullopt);
  const HistoryEntry p = f.row(paid, 5);
  EXPECT_EQ(p.kind, "sent");
  EXPECT_EQ(p.counterparty, "Alice");
  EXPECT_EQ(p.debit, 16'000u);
  EXPECT_EQ(p.fee, 0u);  // outputs beyond the spent value: no negative fee
  f.wallet.record.contacts.clear();
  EXPECT_EQ(f.row(paid, 5).counterparty, address);

  // No address can carry version 200: an empty counterparty instead of stopping the program.
  const Hash256 odd = f.scan(f.tx({{to_five, 1}}, {foreign(1, 200), foreign(0)}), std::nullopt);
  EXPECT_EQ(f.row(odd, 5).kind, "sent");
  EXPECT_EQ(f.row(odd, 5).counterparty, "");
  // A foreign output of another small version gets its own address.
  const Hash256 v1 = f.scan(f.tx({{to_five, 2}}, {foreign(1, 1)}), std::nullopt);
  EXPECT_EQ(f.row(v1, 5).counterparty, crypto::encode_address(f.wallet.hrp, 1, Bytes(28, 0x70)));
}

TEST(WalletCoins, HistoryOrderAndTheJsonForm) {
  Fixture f;
  const Hash256 deep = f.scan(f.tx({}, {f.to_key(1, 1)}), 1, 5000);
  const Hash256 older = f.scan(f.tx({}, {f.to_key(1, 2)}), std::nullopt, 100);
  const Hash256 newer = f.scan(f.tx({}, {f.to_key(1, 3)}), std::nullopt, 200);
  const Hash256 tie_a = f.scan(f.tx({}, {f.to_key(1, 4)}), 2, 300);
  const Hash256 tie_b = f.scan(f.tx({}, {f.to_key(1, 5)}), 2, 300);
  const auto rows = f.wallet.history(2);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].txid, newer.to_hex());
  EXPECT_EQ(rows[1].txid, older.to_hex());
  EXPECT_EQ(rows[2].txid, std::min(tie_a.to_hex(), tie_b.to_hex()));
  EXPECT_EQ(rows[3].txid, std::max(tie_a.to_hex(), tie_b.to_hex()));
  EXPECT_EQ(rows[4].txid, deep.to_hex());

  HistoryEntry e = rows[4];
  e.note = "n";
  e.dead = true;
  EXPECT_EQ(e.serialize().dump(),
            R"({"confirmations":2,"counterparty":"Your address","credit":1,"dead":true,"debit":0,"fee":0,)"
            R"("kind":"received","mature":true,"note":"n","time":5000,"txid":")" +
                deep.to_hex() + R"("})");
  e.credit = kMax;
  EXPECT_EQ(e.serialize()["credit"].get<uint64_t>(), kMax);
}

TEST(WalletCoins, SumsSaturateInsteadOfStopping) {
  constexpr int kCount = 18'500;
  constexpr Amount kEach = 1'000'000'000'000'000;  // 18,500 of them pass 2^64
  Fixture f;
  Hash256 first;
  for (int i = 0; i < kCount; ++i) {
    const Hash256 id = f.scan(f.tx({}, {f.to_key(1, kEach)}), 1);
    if (i == 0) first = id;
  }
  EXPECT_EQ(f.wallet.balances(1).balance, kMax);

  const Hash256 spender = f.scan(f.tx(std::vector<OutPoint>(kCount, OutPoint{first, 0}), {foreign(5)}), std::nullopt);
  const HistoryEntry e = f.row(spender, 1);
  EXPECT_EQ(e.kind, "sent");
  EXPECT_EQ(e.debit, kMax);
  EXPECT_EQ(e.fee, kMax - 5);
}

TEST(WalletScan, OnlyWalletTransactionsAreRecordedAndNextMovesPastAPaidIndex) {
  Fixture f;
  EXPECT_FALSE(f.wallet.scan_transaction(f.tx({}, {foreign(1)}), 1, 1));
  EXPECT_FALSE(f.wallet.scan_transaction(f.tx({{Hash256{}, 0}}, {foreign(1)}), 1, 1));
  EXPECT_FALSE(f.wallet.scan_transaction(f.tx({}, {TxOut{1, 1, f.to_key(1, 1).program}}), 1, 1));
  EXPECT_TRUE(f.wallet.record.txs.empty());
  EXPECT_FALSE(f.wallet.dirty);

  f.wallet.record.next = 500;
  f.scan(f.tx({}, {f.to_key(499, 1)}), 1);
  EXPECT_EQ(f.wallet.record.next, 500u);
  EXPECT_EQ(f.wallet.record.programs.size(), 1002u);
  const Hash256 paid = f.scan(f.tx({}, {f.to_key(3, 1), f.to_key(500, 1)}), 1);
  EXPECT_EQ(f.wallet.record.next, 501u);
  ASSERT_EQ(f.wallet.record.programs.size(), 1501u);  // derived up to index 500 + 1000
  EXPECT_EQ(f.wallet.record.programs[1500], ser::hex_string(wallet::derive_program(testing::seed_of(1), 1500)));
  EXPECT_EQ(f.wallet.key_index.size(), 1501u);

  // Spending a wallet output is enough.
  EXPECT_TRUE(f.wallet.scan_transaction(f.tx({{paid, 1}}, {foreign(1)}), std::nullopt, 9));
  EXPECT_EQ(f.wallet.record.txs.size(), 3u);
  EXPECT_EQ(f.wallet.decoded.size(), 3u);
  ASSERT_TRUE(f.wallet.save().ok());
  // What was recorded opens again.
  auto again = Wallet::open(wallet_path(), Params::main(), f.wallet.env);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->record, f.wallet.record);
}

}  // namespace
}  // namespace fenk
