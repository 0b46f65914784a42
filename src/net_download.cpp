// Header-first download: header intake from peers, and the scheduler that spreads the missing blocks
// of the best header chain over the handshaked peers.
#include <algorithm>
#include <unordered_map>

#include "src/net.h"
#include "src/node.h"

namespace fenk::net {

// Picks the peer with the fewest requests among those that reach the height and are under the cap.
// Equal loads go to the earlier one: loads of 3, 1 and 1 give index 1. Nothing is returned when no
// peer qualifies.
std::optional<size_t> pick_download_peer(std::span<const DownloadCandidate> candidates, uint32_t height) {
  std::optional<size_t> best;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const DownloadCandidate& c = candidates[i];
    if (c.height < height || c.in_flight >= kMaxInFlightPerPeer) continue;
    if (!best || c.in_flight < candidates[*best].in_flight) best = i;
  }
  return best;
}

// Returns peer ids, not block hashes; the set names a peer once however many of its requests are
// overdue.
std::set<uint64_t> expired_requests(const InFlight& table, uint64_t now_ns) {
  std::set<uint64_t> out;
  for (const auto& [hash, entry] : table) {
    // The first test keeps the unsigned subtraction from wrapping when an entry was stamped after
    // `now_ns` was read.
    if (now_ns > entry.second && now_ns - entry.second > kBlockStallNanos) out.insert(entry.first);
  }
  return out;
}

// on_block calls this after a delivery, so the stall limit measures how long a peer has delivered
// nothing, not the age of each request. A slow peer working through a long list is therefore not
// taken as stalled.
void refresh_requests(InFlight& table, uint64_t peer_id, uint64_t now_ns) {
  for (auto& [hash, entry] : table) {
    if (entry.first == peer_id) entry.second = now_ns;
  }
}

// The answer holds only while the caller keeps `in_flight_mutex`, which must also cover the
// record_requests call that follows.
std::vector<Hash256> not_in_flight(const InFlight& table, const std::vector<Hash256>& hashes) {
  std::vector<Hash256> out;
  for (const Hash256& h : hashes) {
    if (!table.contains(h)) out.push_back(h);
  }
  return out;
}

// An existing entry is overwritten, so the request then belongs to the new peer with a new time.
void record_requests(InFlight& table, uint64_t peer_id, const std::vector<Hash256>& hashes, uint64_t now_ns) {
  for (const Hash256& h : hashes) table.insert_or_assign(h, std::make_pair(peer_id, now_ns));
}

std::vector<PeerRef> handshaked_peers(const std::vector<PeerRef>& peers) {
  std::vector<PeerRef> out;
  for (const PeerRef& p : peers) {
    if (p->handshake_complete()) out.push_back(p);
  }
  return out;
}

void send_getheaders(Node& node, Peer& peer, const Hash256* extra) {
  std::vector<Hash256> locator;
  // Placed ahead of our own hashes: process_headers passes the last header of a full batch, so the
  // peer can go on from there instead of from our chain.
  if (extra != nullptr) locator.push_back(*extra);
  {
    auto chain = node.chain.lock();
    const std::vector<Hash256> own = chain->locator();
    locator.insert(locator.end(), own.begin(), own.end());
  }
  send_to_peer(node, peer, kGetheaders, encode_getheaders(locator));
}

namespace {

// What a connecting batch changes on the peer; the height the last header has in the index.
void note_connecting_headers(Node& node, Peer& peer, const Hash256& last) {
  // Stays 0 if the header is not in the index, and the std::max below then leaves the peer's
  // height unchanged.
  uint32_t height = 0;
  {
    auto chain = node.chain.lock();
    if (const HeaderEntry* e = chain->header_entry(last)) height = e->height;
  }
  std::lock_guard lock(peer.mutex);
  peer.state.headers_not_connecting = 0;
  // The height can only rise here. This is also how a peer set to 0 by on_notfound becomes
  // eligible again: a batch ending at height 120 lifts it from 0 to 120.
  peer.state.start_height = std::max(peer.state.start_height, height);
}

// Asks the peer for the blocks between the active chain and `last` that nobody was asked for yet.
void fetch_announced_blocks(Node& node, Peer& peer, const Hash256& last) {
  std::vector<Hash256> wanted;
  {
    auto chain = node.chain.lock();
    wanted = chain->blocks_to_fetch(last);
  }
  if (wanted.empty()) return;
  {
    // Filtering and recording share one lock, so two reader threads given the same announcement
    // cannot both request its blocks. Recording comes before the send because on_block counts a
    // block as requested only if its entry is in the table.
    std::lock_guard lock(node.network.in_flight_mutex);
    wanted = not_in_flight(node.network.blocks_in_flight, wanted);
    record_requests(node.network.blocks_in_flight, peer.id, wanted, node.clock->monotonic_nanos());
  }
  if (!wanted.empty()) send_to_peer(node, peer, kGetdata, encode_inv(InvItem::kBlock, wanted));
}

}  // namespace

HandleResult process_headers(Node& node, const PeerRef& peer, const std::vector<BlockHeader>& headers) {
  if (headers.empty()) return Handled::GoOn;
  // On success the whole batch is in; on failure only the unconnected case below counts against
  // the peer over time, since an honest peer may announce a header whose parent we lack.
  if (auto accepted = node.accept_headers(headers); !accepted) {
    const ChainError& e = accepted.error();
    switch (e.kind()) {
      case ChainError::Kind::Invalid:
        return Err{PeerError{e.message(), 100}};
      case ChainError::Kind::Storage:
        node.report_storage_failure(e.message());
        return Handled::EndQuietly;
      case ChainError::Kind::UnknownParent: {
        uint32_t before = 0;
        {
          std::lock_guard lock(peer->mutex);
          // `before` is the count without this batch. Were the limit 10, the first ten would each
          // be answered with a getheaders and the eleventh would end in the error. A connecting
          // batch sets the count back to 0.
          before = peer->state.headers_not_connecting++;
        }
        if (before >= kMaxHeadersNotConnecting) return Err{PeerError{"headers never connect", 100}};
        send_getheaders(node, *peer);
        return Handled::GoOn;
      }
      default:
        return Handled::GoOn;
    }
  }
  const Hash256 last = headers.back().block_hash();
  note_connecting_headers(node, *peer, last);
  // A full batch suggests that the peer has more, so the next one is requested at once; a shorter
  // one ends the exchange.
  if (headers.size() == kMaxHeaders) send_getheaders(node, *peer, &last);
  // The announcing peer is asked first, as it should have these blocks; request_blocks then
  // spreads what is still unclaimed over all peers.
  fetch_announced_blocks(node, *peer, last);
  request_blocks(node);
  return Handled::GoOn;
}

namespace {

// The first height at which the best header chain leaves the active chain.
uint32_t fork_height(const Chain& chain) {
  const auto& best = chain.best_headers();
  const auto& active = chain.active();
  // Walks back from the end of the shorter chain. With 10 best headers and 8 active blocks that
  // differ at heights 6 and 7, h goes from 8 to 6, the first height to download. Stopping at the
  // first match is enough, since a header commits to its parent and so to all before it.
  size_t h = std::min(best.size(), active.size());
  while (h > 0 && best[h - 1] != active[h - 1]) --h;
  return static_cast<uint32_t>(h);
}

}  // namespace

void request_blocks(Node& node) {
  std::vector<std::pair<uint32_t, Hash256>> missing;
  {
    auto chain = node.chain.lock();
    missing = chain->blocks_missing_data(fork_height(*chain), kMissingDataWindow);
  }
  if (missing.empty()) return;
  const std::vector<PeerRef> peers = handshaked_peers(node.network.snapshot());
  if (peers.empty()) return;
  // `peers`, `candidates` and `asks` share one index, so the position that pick_download_peer
  // returns fits all three.
  std::vector<std::vector<Hash256>> asks(peers.size());
  {
    std::lock_guard lock(node.network.in_flight_mutex);
    auto& table = node.network.blocks_in_flight;
    std::unordered_map<uint64_t, uint32_t> counts;
    // Peers without a request have no entry here; the `counts[p->id]` below then yields 0.
    for (const auto& [hash, entry] : table) ++counts[entry.first];
    std::vector<DownloadCandidate> candidates;
    candidates.reserve(peers.size());
    for (const PeerRef& p : peers) {
      // The peer's mutex is taken inside `in_flight_mutex`, as in on_notfound. Taking the two in
      // the opposite order elsewhere could deadlock.
      std::lock_guard peer_lock(p->mutex);
      candidates.push_back(DownloadCandidate{p->id, p->state.start_height, counts[p->id]});
    }
    // Slots left over all peers: once none is left the rest of the list can only be skipped, which
    // during a sync (one slot freed per block received) is nearly all of its 256 entries.
    uint64_t free_slots = 0;
    for (const DownloadCandidate& c : candidates) {
      // A peer can be over the cap, because fetch_announced_blocks records requests without
      // checking it. Without this test the unsigned subtraction would wrap to a huge number of
      // free slots.
      if (c.in_flight < kMaxInFlightPerPeer) free_slots += kMaxInFlightPerPeer - c.in_flight;
    }
    const uint64_t now = node.clock->monotonic_nanos();
    for (const auto& [height, hash] : missing) {
      if (free_slots == 0) break;
      if (table.contains(hash)) continue;
      const auto chosen = pick_download_peer(candidates, height);
      // Slots may still be free, but only at peers whose height is below this block.
      if (!chosen) continue;
      // Raised in the local copy at once, so the next pick sees the new load and the blocks spread
      // evenly instead of all going to one peer.
      candidates[*chosen].in_flight += 1;
      free_slots -= 1;
      table.insert_or_assign(hash, std::make_pair(candidates[*chosen].id, now));
      asks[*chosen].push_back(hash);
    }
  }
  // Sent after the lock is released, with all the blocks for one peer in a single getdata.
  for (size_t i = 0; i < peers.size(); ++i) {
    if (!asks[i].empty()) send_to_peer(node, *peers[i], kGetdata, encode_inv(InvItem::kBlock, asks[i]));
  }
}

}  // namespace fenk::net
