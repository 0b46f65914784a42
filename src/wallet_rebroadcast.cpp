// Offering the wallet's unconfirmed transactions to the memory pool again.
#include <algorithm>
#include <unordered_set>

#include "src/chain.h"
#include "src/wallet.h"

namespace fenk {
namespace {

struct Unconfirmed {
  uint64_t time = 0;
  Hash256 txid;
  WalletTx* entry = nullptr;
};

// The entries in (time, txid) order, moved so that each follows the collected entries its inputs
// name: repeatedly the first whose collected parents are all placed. Entries left in a cycle keep
// their order at the end.
std::vector<Unconfirmed> parents_first(std::vector<Unconfirmed> sorted,
                                       const std::unordered_map<Hash256, Transaction, crypto::KeyedHash>& decoded) {
  std::unordered_set<Hash256, crypto::KeyedHash> waiting;
  for (const Unconfirmed& u : sorted) waiting.insert(u.txid);
  const auto ready = [&](const Unconfirmed& u) {
    for (const TxIn& in : decoded.at(u.txid).inputs)
      if (in.prevout.txid != u.txid && waiting.count(in.prevout.txid) != 0) return false;
    return true;
  };
  std::vector<Unconfirmed> out;
  out.reserve(sorted.size());
  while (!sorted.empty()) {
    auto next = std::find_if(sorted.begin(), sorted.end(), ready);
    if (next == sorted.end()) {
      out.insert(out.end(), sorted.begin(), sorted.end());
      break;
    }
    waiting.erase(next->txid);
    out.push_back(*next);
    sorted.erase(next);
  }
  return out;
}

}  // namespace

std::vector<Hash256> Wallet::resubmit_unconfirmed(Chain& chain) {
  std::vector<Unconfirmed> pending;
  for (auto& [key, entry] : record.txs) {
    if (entry.height) continue;
    const std::optional<Hash256> txid = Hash256::from_hex(key);
    if (!txid) fatal("wallet: a transaction key that is not a txid");
    if (decoded.find(*txid) == decoded.end()) fatal("wallet: an unconfirmed transaction without its decoding");
    pending.push_back(Unconfirmed{entry.time, *txid, &entry});
  }
  std::sort(pending.begin(), pending.end(), [](const Unconfirmed& a, const Unconfirmed& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.txid < b.txid;  // the stored bytes
  });

  std::vector<Hash256> announce;
  for (const Unconfirmed& u : parents_first(std::move(pending), decoded)) {
    auto accepted = chain.accept_to_mempool(decoded.at(u.txid));
    bool dead = false;
    if (accepted) {
      announce.push_back(u.txid);
    } else {
      switch (accepted.error().kind()) {
        case ChainError::Kind::AlreadyKnown:
          announce.push_back(u.txid);
          break;
        case ChainError::Kind::Storage:
          continue;  // the chain's problem, not the transaction's
        default:
          dead = true;
      }
    }
    if (u.entry->dead != dead) {
      u.entry->dead = dead;
      dirty = true;
    }
  }
  return announce;
}

}  // namespace fenk
