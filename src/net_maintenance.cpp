// The network maintenance loop: one pass every 250 ms keeps the peers alive and the download going.
#include <chrono>
#include <thread>

#include "src/net.h"
#include "src/node.h"

namespace fenk::net {
namespace {

// Clamps at zero because the values are unsigned: with now = 5 and then = 7, a plain subtraction
// would wrap to a huge number and set off the timeouts below.
uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// Decides under the peer's mutex and acts after releasing it. The nonce and the send time are
// stored before the ping is queued, so even a very quick answer finds them in place.
void pings_and_time_outs(Node& node, const Tick& tick) {
  for (const PeerRef& peer : tick.snapshot) {
    uint64_t nonce = 0;
    PingAction action = PingAction::Nothing;
    {
      std::lock_guard lock(peer->mutex);
      action = ping_action(peer->state, peer->connected_at, tick.now);
      if (action == PingAction::Ping) {
        nonce = random_u64();
        // Zero is how ping_action recognises that no ping is outstanding, so a random zero is
        // replaced; otherwise this ping could never time out.
        if (nonce == 0) nonce = 1;
        peer->state.ping_nonce = nonce;
        peer->state.ping_sent = tick.now;
      }
    }
    if (action == PingAction::Disconnect) peer->disconnect();
    if (action == PingAction::Ping) send_to_peer(node, *peer, kPing, encode_nonce(nonce));
  }
}

void drop_stalled_downloads(Node& node, const Tick& tick) {
  std::set<uint64_t> stalled;
  {
    std::lock_guard lock(node.network.in_flight_mutex);
    stalled = expired_requests(node.network.blocks_in_flight, tick.now);
  }
  for (const PeerRef& peer : tick.snapshot) {
    if (stalled.contains(peer->id)) peer->disconnect();
  }
}

void ask_mempools(Node& node, const Tick& tick) {
  if (!node.network.want_mempool.load()) return;
  {
    auto chain = node.chain.lock();
    if (!chain->is_synced()) return;
  }
  // Cleared only once the chain is synced, so an earlier request stays pending until a later tick.
  // Clearing before the sends keeps a request raised during them for the next pass.
  node.network.want_mempool.store(false);
  for (const PeerRef& peer : tick.snapshot) {
    if (peer->handshake_complete()) send_to_peer(node, *peer, kMempool, {});
  }
}

void periodic_work(Node& node, const Tick& tick) {
  save_peers(node);
  {
    std::lock_guard lock(node.network.bans_mutex);
    expire_bans(node.network.bans, node.clock->unix_seconds());
  }
  const std::vector<PeerRef> ready = handshaked_peers(tick.snapshot);
  // The test for an empty list also guards the modulo against a division by zero.
  if (!ready.empty()) send_getheaders(node, *ready[random_u64() % ready.size()]);
}

}  // namespace

// Without a handshake only the timeout since connecting counts. After it there are three cases: no
// ping sent yet, a ping outstanding (nonce not zero), or the last one answered, when the next is
// sent once the interval has passed.
PingAction ping_action(const PeerState& state, uint64_t connected_at, uint64_t now) {
  if (!state.handshake_complete()) {
    return since(now, connected_at) > kHandshakeTimeoutNanos ? PingAction::Disconnect : PingAction::Nothing;
  }
  if (!state.ping_sent) {
    const bool due = since(now, connected_at) / kNanosPerSecond >= kFirstPingSeconds;
    return due && !state.ping_ms ? PingAction::Ping : PingAction::Nothing;
  }
  if (state.ping_nonce != 0) {
    return since(now, *state.ping_sent) > kPingTimeoutNanos ? PingAction::Disconnect : PingAction::Nothing;
  }
  return since(now, *state.ping_sent) > kPingIntervalNanos ? PingAction::Ping : PingAction::Nothing;
}

// Returns true when at least one entry was dropped, which makes maintenance_thread ask the peers
// for their memory pools again. The age is cut to whole seconds, so an entry goes on reaching
// kAskedTxSeconds, not before.
bool expire_asked(std::unordered_map<Hash256, uint64_t, crypto::KeyedHash>& asked, uint64_t now) {
  return std::erase_if(asked, [now](const auto& entry) {
           return since(now, entry.second) / kNanosPerSecond >= kAskedTxSeconds;
         }) != 0;
}

void maintenance_thread(const std::shared_ptr<Node>& node) {
  Node& n = *node;
  uint64_t last_save = n.clock->monotonic_nanos();
  Tick tick;
  while (!n.stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
    tick.snapshot = n.network.snapshot();
    tick.now = n.clock->monotonic_nanos();
    pings_and_time_outs(n, tick);
    drop_stalled_downloads(n, tick);
    request_blocks(n);
    {
      std::lock_guard lock(n.network.asked_mutex);
      if (expire_asked(n.network.asked_txs, tick.now)) n.network.want_mempool.store(true);
    }
    ask_mempools(n, tick);
    connect_manual_peers(node, tick);
    if (!n.network.connect_only) {
      seed_if_needed(node, tick);
      top_up_outbound(node, tick);
    }
    if (since(tick.now, last_save) > kPeriodicNanos) {
      last_save = tick.now;
      periodic_work(n, tick);
    }
    // The snapshot holds shared references; without this, peers that have already gone would be
    // kept alive through the next sleep.
    tick.snapshot.clear();
  }
  save_peers(n);
  n.network.disconnect_all();
}

}  // namespace fenk::net
