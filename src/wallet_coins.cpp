// The wallet's coins, balances and history, computed on demand from its transactions.
#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "src/wallet.h"

namespace fenk {
namespace {

// Sums across transactions or inputs are not bounded by the per-transaction checks on opening: they
// stop at the largest value instead of wrapping.
Amount saturating_add(Amount a, Amount b) {
  // Compares against the room left above a, since a + b itself could wrap. With a at 2^64 - 3 the
  // room is 2, so adding 5 gives the maximum.
  return b > std::numeric_limits<Amount>::max() - a ? std::numeric_limits<Amount>::max() : a + b;
}

// Heights come from the file, so the sums are taken in 64 bits.
uint64_t confirmations_of(const WalletTx& w, uint32_t tip) {
  // The block holding the transaction counts as the first confirmation: height 100 at tip 100
  // gives 1. A height above the tip gives 0 instead of an underflow.
  if (!w.height) return 0;
  const uint64_t next = uint64_t{tip} + 1;
  return next < *w.height ? 0 : next - *w.height;
}

// Shared by spendable_coins and history_entry, so that a coin leaves Immature at the same tip at
// which its history row turns mature.
constexpr uint64_t kCoinbaseMaturity = 100;

}  // namespace

nlohmann::json HistoryEntry::serialize() const {
  nlohmann::json o = nlohmann::json::object();
  o["txid"] = txid;
  o["time"] = time;
  o["confirmations"] = confirmations;
  o["kind"] = kind;
  o["counterparty"] = counterparty;
  o["note"] = note;
  o["debit"] = debit;
  o["credit"] = credit;
  o["fee"] = fee;
  o["mature"] = mature;
  o["dead"] = dead;
  return o;
}

// The size test must come before the copy, because Program is a fixed array and a longer program
// would be written past its end.
std::optional<uint32_t> Wallet::key_of(const TxOut& out) const {
  if (out.version != 0 || out.program.size() != Address::kProgramSize) return std::nullopt;
  Program program;
  std::copy(out.program.begin(), out.program.end(), program.begin());
  const auto it = key_index.find(program);
  if (it == key_index.end()) return std::nullopt;
  return it->second;
}

// Relies on decoded and record.txs having the same keys. A mismatch stops the program, because the
// standing of the transaction would be unknown.
const WalletTx& Wallet::entry_of(const Hash256& txid) const {
  const auto it = record.txs.find(txid.to_hex());
  if (it == record.txs.end()) fatal("wallet: a decoded transaction has no entry");
  return it->second;
}

// The index is checked because the outpoint comes from an input of some transaction and may name
// an output that does not exist. The result points into decoded, not to a copy.
const TxOut* Wallet::own_output(const OutPoint& outpoint) const {
  const auto it = decoded.find(outpoint.txid);
  if (it == decoded.end() || outpoint.index >= it->second.outputs.size()) return nullptr;
  const TxOut& out = it->second.outputs[outpoint.index];
  return key_of(out) ? &out : nullptr;
}

std::unordered_set<OutPoint, crypto::KeyedHash> Wallet::spent_outpoints() const {
  std::unordered_set<OutPoint, crypto::KeyedHash> spent;
  for (const auto& [txid, tx] : decoded) {
    // A dead transaction releases the coins it named, so they show up in spendable_coins again.
    if (entry_of(txid).dead) continue;
    for (const TxIn& in : tx.inputs) spent.insert(in.prevout);
  }
  return spent;
}

std::vector<WalletCoin> Wallet::spendable_coins(uint32_t tip) const {
  const auto spent = spent_outpoints();
  std::vector<WalletCoin> coins;
  for (const auto& [txid, tx] : decoded) {
    const WalletTx& w = entry_of(txid);
    if (w.dead) continue;
    CoinState state = CoinState::Pending;
    if (w.height && tx.is_coinbase()) {
      // A coinbase at height 50 is immature at tip 148 (149 < 150, 99 confirmations) and available
      // at tip 149 (100 confirmations). The 64-bit sums keep a large height from wrapping.
      state = uint64_t{tip} + 1 < uint64_t{*w.height} + kCoinbaseMaturity ? CoinState::Immature : CoinState::Available;
    } else if (w.height || w.fee) {
      state = CoinState::Available;  // confirmed, or change of the wallet's own payment
    }
    for (uint32_t i = 0; i < tx.outputs.size(); ++i) {
      const std::optional<uint32_t> key = key_of(tx.outputs[i]);
      if (!key) continue;
      const OutPoint outpoint{txid, i};
      if (spent.count(outpoint) != 0) continue;
      coins.push_back(WalletCoin{tx.outputs[i], outpoint, *key, state});
    }
  }
  return coins;
}

Balances Wallet::balances(uint32_t tip) const {
  Balances b;
  for (const WalletCoin& coin : spendable_coins(tip)) {
    Amount& sum = coin.state == CoinState::Available ? b.balance
                  : coin.state == CoinState::Pending ? b.pending
                                                     : b.immature;
    sum = saturating_add(sum, coin.output.value);
  }
  return b;
}

// Works out the direction of a transaction from the wallet's own outputs among its inputs and
// outputs. Spending 100 to pay 60 elsewhere with 38 back as change gives a fee of 2 and a debit of
// 62. The fee is computed here and not taken from the stored entry.
HistoryEntry Wallet::history_entry(const Hash256& txid, const Transaction& tx, uint32_t tip) const {
  const WalletTx& w = entry_of(txid);
  HistoryEntry e;
  e.txid = txid.to_hex();
  e.time = w.time;
  e.confirmations = confirmations_of(w, tip);
  e.note = w.note;
  e.dead = w.dead;

  Amount spent = 0;
  for (const TxIn& in : tx.inputs)
    if (const TxOut* out = own_output(in.prevout)) spent = saturating_add(spent, out->value);
  Amount ours = 0;
  Amount all = 0;
  const TxOut* first_foreign = nullptr;
  std::optional<uint32_t> first_key;
  for (const TxOut& out : tx.outputs) {
    all = saturating_add(all, out.value);
    if (const std::optional<uint32_t> key = key_of(out)) {
      ours = saturating_add(ours, out.value);
      if (!first_key) first_key = key;
    } else if (first_foreign == nullptr) {
      first_foreign = &out;
    }
  }
  const bool coinbase = tx.is_coinbase();
  e.mature = !coinbase || e.confirmations >= kCoinbaseMaturity;

  if (coinbase) {
    e.kind = "mined";
    e.credit = ours;
  } else if (spent > 0) {
    // Inputs that are not the wallet's add nothing to spent, so the outputs can exceed it; the fee
    // then shows 0 instead of wrapping.
    e.fee = spent > all ? spent - all : 0;
    e.debit = spent > ours ? spent - ours : 0;
    // With no foreign output the debit is just the fee: 100 in and 98 back gives 2 for both.
    if (first_foreign == nullptr) {
      e.kind = "to self";
    } else {
      e.kind = "sent";
      // Block rules leave other versions unchecked; one that no address can carry shows nothing.
      if (first_foreign->version < 32) {
        e.counterparty = crypto::encode_address(hrp, first_foreign->version, first_foreign->program);
        // Contacts are keyed by address text, so the address has to be encoded before the lookup
        // and stays as the counterparty when no contact matches.
        if (const auto c = record.contacts.find(e.counterparty); c != record.contacts.end()) e.counterparty = c->second;
      }
    }
  } else {
    e.kind = "received";
    e.credit = ours;
    // Only the first output paying the wallet picks the label; without a label for its key the
    // counterparty stays empty.
    if (first_key) {
      if (const auto l = record.labels.find(*first_key); l != record.labels.end()) e.counterparty = l->second;
    }
  }
  return e;
}

std::vector<HistoryEntry> Wallet::history(uint32_t tip) const {
  std::vector<HistoryEntry> rows;
  rows.reserve(decoded.size());
  for (const auto& [txid, tx] : decoded) rows.push_back(history_entry(txid, tx, tip));
  // Unconfirmed rows have 0 confirmations and so come first. The txid settles the remaining ties,
  // which makes the order independent of the unordered map the rows come from.
  std::sort(rows.begin(), rows.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
    if (a.confirmations != b.confirmations) return a.confirmations < b.confirmations;
    if (a.time != b.time) return a.time > b.time;
    return a.txid < b.txid;
  });
  return rows;
}

}  // namespace fenk
