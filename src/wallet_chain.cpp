// How transactions reach the wallet: scanned in blocks, seen by the node's intake, or sent by the
// wallet itself.
#include <algorithm>
#include <iostream>
#include <limits>

#include "src/wallet.h"

namespace fenk {

bool Wallet::scan_transaction(const Transaction& tx, std::optional<uint32_t> height, uint64_t time) {
  std::optional<uint32_t> highest;
  for (const TxOut& out : tx.outputs)
    if (const std::optional<uint32_t> key = key_of(out)) highest = std::max(highest.value_or(0), *key);
  if (!highest) {
    const bool spends_ours =
        std::any_of(tx.inputs.begin(), tx.inputs.end(), [&](const TxIn& in) { return own_output(in.prevout); });
    if (!spends_ours) return false;
  }
  if (highest && *highest >= record.next) {
    record.next = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{*highest} + 1, std::numeric_limits<uint32_t>::max()));
    if (auto r = top_up_keys(nullptr); !r) std::cerr << r.error() << '\n';
  }

  const Hash256 txid = tx.txid();
  const std::string key = txid.to_hex();
  auto [it, inserted] = record.txs.try_emplace(key);
  WalletTx& w = it->second;
  if (inserted) {
    w.raw = ser::hex_string(tx.to_bytes());
    w.height = height;
    w.time = time;
  } else if (height || w.dead) {
    w.raw = ser::hex_string(tx.to_bytes());
    w.height = height;
    w.dead = false;
  }
  decoded[txid] = tx;
  dirty = true;
  return true;
}

Result<void, std::string> Wallet::record_sent(const Payment& payment) {
  const uint64_t now = env.clock->unix_seconds();
  if (!scan_transaction(payment.tx, std::nullopt, now)) fatal("wallet: a payment that spends no wallet output");
  WalletTx& w = record.txs.at(payment.tx.txid().to_hex());
  w.fee = payment.fee;
  w.note = payment.note;
  dirty = true;
  return save();
}

}  // namespace fenk
