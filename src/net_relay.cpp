// Relay: new tips announced as one header, accepted transactions announced once per peer.
#include <memory>

#include "src/net.h"
#include "src/node.h"

namespace fenk {

// Returns true when the txid was not yet known for this peer. Past the limit the whole set is
// forgotten, which bounds memory at the cost of some repeated announcements.
bool Peer::mark_known(const Hash256& txid) {
  std::lock_guard lock(mutex);
  if (state.known_inventory.size() > net::kKnownInventoryLimit) state.known_inventory.clear();
  return state.known_inventory.insert(txid).second;
}

namespace net {

// Does nothing until the chain is synced. The chain lock is released before the network locks are
// taken, and all peers share one immutable frame.
void announce_tip(Node& node) {
  BlockHeader tip;
  {
    auto chain = node.chain.lock();
    if (!chain->is_synced()) return;
    tip = chain->tip_entry().header;
  }
  {
    // Transactions refused under the old tip get a new chance.
    std::lock_guard lock(node.network.rejects_mutex);
    node.network.recent_rejects.clear();
  }
  const auto frame = std::make_shared<const Bytes>(
      frame_message(node.params.magic, kHeaders, encode_headers(std::span<const BlockHeader>(&tip, 1))));
  for (const PeerRef& peer : node.network.snapshot()) {
    if (peer->handshake_complete()) peer->enqueue(frame);
  }
}

void relay_tx(Node& node, const Hash256& txid, bool force) {
  const auto frame = std::make_shared<const Bytes>(
      frame_message(node.params.magic, kInv, encode_inv(InvItem::kTx, std::span<const Hash256>(&txid, 1))));
  for (const PeerRef& peer : node.network.snapshot()) {
    bool send = false;
    {
      std::lock_guard lock(peer->mutex);
      if (!peer->state.handshake_complete()) continue;
      // Repeats mark_known inline because the peer's mutex is already held and locking it again
      // would deadlock.
      auto& known = peer->state.known_inventory;
      if (known.size() > kKnownInventoryLimit) known.clear();
      // The insert comes first so that a forced send also marks the txid as known.
      send = known.insert(txid).second || force;
    }
    if (send) peer->enqueue(frame);
  }
}

// Splits the list: 2500 txids with a limit of 1000 go out as 1000, 1000 and 500. An empty list
// sends nothing. The limit must be above zero, or the loop would never advance.
void send_inv(Node& node, Peer& peer, std::span<const Hash256> txids, size_t limit) {
  for (size_t at = 0; at < txids.size(); at += limit) {
    const size_t n = std::min(limit, txids.size() - at);
    send_to_peer(node, peer, kInv, encode_inv(InvItem::kTx, txids.subspan(at, n)));
  }
}

}  // namespace net
}  // namespace fenk
