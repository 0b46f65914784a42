// How transactions reach the wallet: scanned in blocks, seen by the node's intake, or sent by the
// wallet itself.
#include <algorithm>
#include <limits>

#include "src/chain.h"
#include "src/platform/console.h"
#include "src/wallet.h"

namespace fenk {

// Finds the highest wallet key the outputs pay before touching the record, so a transaction that
// neither pays nor spends the wallet returns false with nothing changed. A repeat sighting without
// a height leaves a live entry's height and first-seen time alone. A block, or a sighting of a
// dead entry, rewrites raw and height and makes the entry live, while time, fee and note stay.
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
    // With "next" at 7 and outputs to keys 5 and 9, "next" becomes 10. The sum is taken in 64 bits
    // and capped, so index 4294967295 cannot wrap it to 0. It moves before top_up_keys, which
    // measures the pool from "next".
    record.next = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{*highest} + 1, std::numeric_limits<uint32_t>::max()));
    if (auto r = top_up_keys(nullptr); !r) platform::write_text(platform::Stream::Error, r.error() + "\n");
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

namespace {
constexpr size_t kTrailMax = 300;
}  // namespace

// Pops trail entries from the newest until one is in the active chain; a hash that does not parse
// counts as inactive. If blocks 99 and 100 were replaced, 98 becomes the fork. An emptied trail
// gives no fork, so all confirmations are undone and sync starts again at height 0.
void Wallet::rewind(const Chain& chain) {
  bool removed = false;
  while (!record.trail.empty()) {
    const std::optional<Hash256> hash = Hash256::from_hex(record.trail.back().second);
    if (hash && chain.is_in_active_chain(*hash)) break;
    record.trail.pop_back();
    removed = true;
  }
  if (!removed) return;
  undo_confirmations_above(record.trail.empty() ? std::nullopt : std::optional(record.trail.back().first));
}

void Wallet::undo_confirmations_above(std::optional<uint32_t> fork) {
  // Gathered first, because erasing from record.txs inside the loop over it would invalidate the
  // iterator in use.
  std::vector<Hash256> unconfirmed;
  for (auto& [key, w] : record.txs) {
    if (!w.height || (fork && *w.height <= *fork)) continue;
    w.height.reset();
    const std::optional<Hash256> txid = Hash256::from_hex(key);
    if (!txid) fatal("wallet: a transaction key is not a txid");
    unconfirmed.push_back(*txid);
  }
  // A coinbase lives only in its block.
  for (const Hash256& txid : unconfirmed) {
    const auto it = decoded.find(txid);
    if (it == decoded.end() || !it->second.is_coinbase()) continue;
    decoded.erase(it);
    record.txs.erase(txid.to_hex());
  }
  dirty = true;
}

Result<bool, ChainError> Wallet::sync(Chain& chain, uint32_t limit) {
  rewind(chain);
  // Heights from the file are taken in 64 bits.
  uint64_t height = record.trail.empty() ? 0 : uint64_t{record.trail.back().first} + 1;
  const std::vector<Hash256>& active = chain.active();
  for (uint32_t n = 0; n < limit && height < active.size(); ++n) {
    const Hash256 hash = active[height];
    TOLV_TRY_ASSIGN(const std::optional<Block> block, chain.read_block(hash));
    if (!block) break;
    for (const Transaction& tx : block->transactions)
      scan_transaction(tx, static_cast<uint32_t>(height), block->header.time);
    // Recorded even for a block without wallet transactions, since the next call resumes one above
    // the last entry.
    record.trail.emplace_back(static_cast<uint32_t>(height), hash.to_hex());
    if (record.trail.size() > kTrailMax) record.trail.erase(record.trail.begin());
    dirty = true;
    ++height;
  }
  return height >= active.size();
}

Result<void, std::string> Wallet::record_sent(const Payment& payment) {
  const uint64_t now = env.clock->unix_seconds();
  if (!scan_transaction(payment.tx, std::nullopt, now)) fatal("wallet: a payment that spends no wallet output");
  WalletTx& w = record.txs.at(payment.tx.txid().to_hex());
  // A fee being present is what lets spendable_coins count the change of this payment as available
  // before it confirms.
  w.fee = payment.fee;
  w.note = payment.note;
  dirty = true;
  return save();
}

}  // namespace fenk
