// Message handling: what each of the fourteen messages does, run on the peer's reader thread.
#include <algorithm>
#include <string>
#include <utility>

#include "src/net.h"
#include "src/node.h"

namespace fenk::net {

// Takes the first `count` matches in the book's own order, not the most recent ones. An entry seen
// exactly at the cutoff is left out.
std::vector<AddrEntry> recent_addresses(const AddrBook& book, uint64_t cutoff, size_t count) {
  std::vector<AddrEntry> out;
  for (const auto& [address, info] : book) {
    if (out.size() >= count) break;
    if (info.seen > cutoff) out.push_back(AddrEntry{info.seen, address});
  }
  return out;
}

// The list holds the texts as entered, so each is parsed for the comparison; one that does not
// parse, such as a host name, stays.
void remove_manual_peer(std::vector<std::string>& manual, const SocketAddress& address) {
  std::erase_if(manual, [&](const std::string& text) {
    const auto parsed = SocketAddress::parse(text);
    return parsed && *parsed == address;
  });
}

namespace {

bool on_regtest(const Node& node) { return node.params.name == "regtest"; }

HandleResult on_version(Node& node, const PeerRef& peer, ByteSpan payload) {
  auto version = decode_version(payload);
  if (!version) return Err{version.error()};
  // A node on another chain is of no use but has done nothing wrong, so the connection ends
  // without an error against it.
  if (version->genesis_hash != node.params.genesis_hash) return Handled::EndQuietly;
  auto& network = node.network;
  if (version->nonce == network.local_nonce) {
    // A connection to ourselves: never dial this address again.
    {
      std::lock_guard lock(network.book_mutex);
      network.addr_book.erase(peer->address);
    }
    std::lock_guard lock(network.manual_mutex);
    remove_manual_peer(network.manual_peers, peer->address);
    return Handled::EndQuietly;
  }
  SocketAddress announced = peer->address;
  announced.port = version->listen_port;
  {
    std::lock_guard lock(peer->mutex);
    // Checked before any field is written, so a second version message cannot replace the height,
    // address or user agent.
    if (peer->state.version_seen) return Err{PeerError{"repeated version", 20}};
    peer->state.version_seen = true;
    peer->state.start_height = version->best_height;
    // Port 0 means the peer takes no connections. For an outbound peer `address` is already the
    // one it listens on, so no separate one is kept.
    if (peer->inbound && version->listen_port != 0) {
      peer->state.listen_address = announced;
    } else {
      peer->state.listen_address.reset();
    }
    // Every byte outside printable ASCII goes, so invalid UTF-8 needs no separate replacement.
    peer->state.user_agent = sanitize_user_agent(version->user_agent);
  }
  const uint64_t now = node.clock->unix_seconds();
  {
    std::lock_guard lock(network.book_mutex);
    if (peer->inbound) {
      // Regtest also accepts addresses that are not routable, so that nodes on one machine or
      // private network can learn of each other.
      if (version->listen_port != 0 && (is_routable(announced.ip) || on_regtest(node))) {
        add_address(network.addr_book, announced, now);
      }
    } else {
      add_address(network.addr_book, peer->address, now);
      // The handshake has shown that the dialled address works, so its failures are cleared. `ok`
      // becomes nonzero, which puts it among the addresses top_up_outbound prefers.
      if (auto it = network.addr_book.find(peer->address); it != network.addr_book.end()) {
        it->second.ok = now;
        it->second.fails = 0;
      }
    }
  }
  send_to_peer(node, *peer, kVerack, {});
  return Handled::GoOn;
}

HandleResult on_verack(Node& node, const PeerRef& peer) {
  {
    std::lock_guard lock(peer->mutex);
    peer->state.verack_seen = true;
  }
  // With the handshake complete, the peer is asked for the headers and transactions we may lack.
  send_getheaders(node, *peer);
  send_to_peer(node, *peer, kMempool, {});
  if (!peer->inbound) {
    {
      std::lock_guard lock(peer->mutex);
      // Allows one addr message in reply to the getaddr below. Inbound peers are not asked, so an
      // addr from them is ignored by on_addr.
      peer->state.addr_expected = true;
    }
    send_to_peer(node, *peer, kGetaddr, {});
  }
  return Handled::GoOn;
}

HandleResult on_ping(Node& node, const PeerRef& peer, ByteSpan payload) {
  auto nonce = decode_nonce(payload);
  if (!nonce) return Err{nonce.error()};
  // The nonce goes back as the bytes that came, without being encoded again.
  send_to_peer(node, *peer, kPong, payload.first(8));
  return Handled::GoOn;
}

HandleResult on_pong(Node& node, const PeerRef& peer, ByteSpan payload) {
  auto nonce = decode_nonce(payload);
  if (!nonce) return Err{nonce.error()};
  const uint64_t now = node.clock->monotonic_nanos();
  std::lock_guard lock(peer->mutex);
  auto& s = peer->state;
  // A nonce of 0 marks that no ping is open. It is cleared after the first match, so a repeated
  // pong does not change the measured time.
  if (s.ping_sent && *nonce != 0 && *nonce == s.ping_nonce) {
    // Whole milliseconds, rounded down: 2,500,000 ns gives 2. If the clock has not advanced the
    // result is 0 rather than a wrapped number.
    s.ping_ms = now > *s.ping_sent ? (now - *s.ping_sent) / 1'000'000 : 0;
    s.ping_nonce = 0;
    s.ping_sent = now;
  }
  return Handled::GoOn;
}

HandleResult on_getaddr(Node& node, const PeerRef& peer) {
  // Only peers that dialled us get an answer, and only once per connection, so asking again does
  // not reveal how the book changes.
  if (!peer->inbound) return Handled::GoOn;
  {
    std::lock_guard lock(peer->mutex);
    if (peer->state.getaddr_answered) return Handled::GoOn;
    peer->state.getaddr_answered = true;
  }
  const uint64_t now = node.clock->unix_seconds();
  // Guards the unsigned subtraction: a clock that reads less than the horizon gives a cutoff of 0.
  const uint64_t cutoff = now > kAddrHorizonSeconds ? now - kAddrHorizonSeconds : 0;
  std::vector<AddrEntry> entries;
  {
    std::lock_guard lock(node.network.book_mutex);
    entries = recent_addresses(node.network.addr_book, cutoff, kMaxAddrReply);
  }
  send_to_peer(node, *peer, kAddr, encode_addr(entries));
  return Handled::GoOn;
}

HandleResult on_addr(Node& node, const PeerRef& peer, ByteSpan payload) {
  {
    std::lock_guard lock(peer->mutex);
    const bool expected = peer->state.addr_expected;
    // The permission is used up before the payload is decoded, so one getaddr lets in one message
    // at most, and an unrequested one costs no decoding.
    peer->state.addr_expected = false;
    if (!expected) return Handled::GoOn;
  }
  auto entries = decode_addr(payload);
  if (!entries) return Err{entries.error()};
  const uint64_t now = node.clock->unix_seconds();
  for (const AddrEntry& e : *entries) {
    if (e.address.port == 0) continue;
    if (!is_routable(e.address.ip) && !on_regtest(node)) continue;
    std::lock_guard lock(node.network.book_mutex);
    // The time is the peer's claim, so one in the future is cut to the present: with now = 1000, a
    // claimed 5000 is stored as 1000.
    add_address(node.network.addr_book, e.address, std::min(e.time, now));
  }
  return Handled::GoOn;
}

HandleResult on_inv(Node& node, const PeerRef& peer, ByteSpan payload) {
  auto items = decode_inv(payload);
  if (!items) return Err{items.error()};
  auto& network = node.network;
  std::vector<Hash256> wanted;
  {
    auto chain = node.chain.lock();
    if (!chain->is_synced()) {
      // Transactions are not fetched during the sync; the flag records that announcements were
      // passed over.
      network.want_mempool.store(true);
      return Handled::GoOn;
    }
    const uint64_t now = node.clock->monotonic_nanos();
    // Both locks are held with the chain lock over the whole loop, so checking a hash and marking
    // it as asked is one step. Two peers announcing the same transaction do not both get a
    // request.
    std::lock_guard asked_lock(network.asked_mutex);
    std::lock_guard rejects_lock(network.rejects_mutex);
    for (const InvItem& item : *items) {
      if (item.type != InvItem::kTx) continue;
      peer->mark_known(item.hash);
      // Another peer's request blocks this one only for kTxReaskNanos. After that an announcement
      // leads to a new request, so a peer that does not deliver cannot hold a transaction back for
      // good.
      if (auto it = network.asked_txs.find(item.hash);
          it != network.asked_txs.end() && now >= it->second && now - it->second < kTxReaskNanos) {
        continue;
      }
      // At the cap nothing more is requested, not even a listed hash whose wait has run out.
      if (network.asked_txs.size() >= kMaxAskedTxs) continue;
      if (network.recent_rejects.contains(item.hash)) continue;
      if (chain->mempool.contains(item.hash)) continue;
      network.asked_txs.insert_or_assign(item.hash, now);
      wanted.push_back(item.hash);
    }
  }
  if (!wanted.empty()) send_to_peer(node, *peer, kGetdata, encode_inv(InvItem::kTx, wanted));
  return Handled::GoOn;
}

HandleResult on_getdata(Node& node, const PeerRef& peer, ByteSpan payload) {
  auto items = decode_inv(payload);
  if (!items) return Err{items.error()};
  std::vector<Hash256> not_found;
  for (const InvItem& item : *items) {
    // Checked before each item, because a short getdata can name many blocks and their replies
    // would otherwise pile up in the send queue.
    if (!wait_send_queue(node, *peer)) return Handled::EndQuietly;
    if (item.type == InvItem::kBlock) {
      std::optional<Bytes> bytes;
      {
        // The bytes are copied out under the chain lock and sent after its release, so sending
        // does not hold up the chain.
        auto chain = node.chain.lock();
        auto read = chain->read_block_bytes(item.hash);
        if (read) bytes = std::move(read).value();  // a storage error is answered as not found
      }
      if (bytes) {
        send_to_peer(node, *peer, kBlock, *bytes);
      } else {
        not_found.push_back(item.hash);
      }
    } else if (item.type == InvItem::kTx) {
      std::optional<Bytes> bytes;
      {
        auto chain = node.chain.lock();
        if (const MempoolEntry* e = chain->mempool.find(item.hash)) bytes = e->tx.to_bytes();
      }
      // A transaction no longer in the pool is passed over in silence; the notfound reply lists
      // blocks only.
      if (bytes) send_to_peer(node, *peer, kTx, *bytes);
    }
  }
  if (!not_found.empty()) send_to_peer(node, *peer, kNotfound, encode_inv(InvItem::kBlock, not_found));
  return Handled::GoOn;
}

HandleResult on_notfound(Node& node, const PeerRef& peer, ByteSpan payload) {
  auto items = decode_inv(payload);
  if (!items) return Err{items.error()};
  std::lock_guard lock(node.network.in_flight_mutex);
  auto& table = node.network.blocks_in_flight;
  for (const InvItem& item : *items) {
    auto it = table.find(item.hash);
    // Only the peer that was asked can give up a request; otherwise one peer could cancel
    // downloads assigned to another.
    if (it == table.end() || it->second.first != peer->id) continue;
    table.erase(it);
    // Not asked for blocks again until its height rises.
    std::lock_guard peer_lock(peer->mutex);
    peer->state.start_height = 0;
  }
  return Handled::GoOn;
}

HandleResult on_tx(Node& node, const PeerRef& peer, ByteSpan payload) {
  auto tx = decode_tx(payload);
  if (!tx) return Err{tx.error()};
  const Hash256 txid = tx->txid();
  // The sender has the transaction, so it is marked as known to it, just as an announcement is in
  // on_inv.
  peer->mark_known(txid);
  {
    std::lock_guard lock(node.network.asked_mutex);
    // Cleared before the submission, whatever its outcome: the request has been answered and frees
    // its place under kMaxAskedTxs.
    node.network.asked_txs.erase(txid);
  }
  auto submitted = node.submit_transaction(*tx);
  if (submitted) return Handled::GoOn;
  const ChainError& e = submitted.error();
  switch (e.kind()) {
    case ChainError::Kind::Invalid:
      return Err{PeerError{e.message(), 100}};
    // The fault lies with our own disk, so the peer is neither blamed nor dropped.
    case ChainError::Kind::Storage:
      node.report_storage_failure(e.message());
      return Handled::GoOn;
    case ChainError::Kind::Rejected:
    case ChainError::Kind::UnknownParent: {
      std::lock_guard lock(node.network.rejects_mutex);
      // Remembered so that on_inv does not fetch it again from the next peer announcing it. These
      // kinds are no offence, since the sender's pool may differ from ours. At the cap the set
      // stops growing, and further rejects may be fetched again.
      if (node.network.recent_rejects.size() < kMaxAskedTxs) node.network.recent_rejects.insert(txid);
      return Handled::GoOn;
    }
    default:
      return Handled::GoOn;
  }
}

HandleResult on_block(Node& node, const PeerRef& peer, ByteSpan payload) {
  auto block = decode_block(payload);
  if (!block) return Err{block.error()};
  const Hash256 hash = block->header.block_hash();
  bool requested = false;
  {
    std::lock_guard lock(node.network.in_flight_mutex);
    auto& table = node.network.blocks_in_flight;
    // The block counts as requested only if this very peer was asked for it. One sent unasked is
    // still submitted, with `requested` false, and leaves another peer's request in place.
    if (auto it = table.find(hash); it != table.end() && it->second.first == peer->id) {
      table.erase(it);
      // The delivery shows the peer is working, so its remaining requests get a new start time.
      refresh_requests(table, peer->id, node.clock->monotonic_nanos());
      requested = true;
    }
  }
  // The strict decoder took the payload as the block's one encoding: it is stored as it came.
  if (auto submitted = node.submit_block(std::move(*block), payload, requested); !submitted) {
    const ChainError& e = submitted.error();
    if (e.kind() == ChainError::Kind::Invalid) return Err{PeerError{e.message(), 100}};
    // The block may belong to a branch whose headers we lack; the getheaders asks for those that
    // link it.
    if (e.kind() == ChainError::Kind::UnknownParent) send_getheaders(node, *peer);
    if (e.kind() == ChainError::Kind::Storage) node.report_storage_failure(e.message());
  }
  // Runs after errors too, apart from an invalid block: the slot just freed is filled at once,
  // which keeps the download going from block to block.
  request_blocks(node);
  return Handled::GoOn;
}

HandleResult on_headers(Node& node, const PeerRef& peer, ByteSpan payload) {
  auto headers = decode_headers(payload);
  if (!headers) return Err{headers.error()};
  return process_headers(node, peer, *headers);
}

HandleResult on_getheaders(Node& node, const PeerRef& peer, ByteSpan payload) {
  auto locator = decode_getheaders(payload);
  if (!locator) return Err{locator.error()};
  std::vector<BlockHeader> headers;
  {
    auto chain = node.chain.lock();
    headers = chain->headers_after_locator(*locator, kMaxHeaders);
  }
  // No reply is sent when there is nothing to add.
  if (!headers.empty()) send_to_peer(node, *peer, kHeaders, encode_headers(headers));
  return Handled::GoOn;
}

HandleResult on_mempool(Node& node, const PeerRef& peer) {
  const uint64_t now = node.clock->monotonic_nanos();
  {
    std::lock_guard lock(peer->mutex);
    auto& last = peer->state.last_mempool_request;
    // A request too soon after the last answered one is dropped without an error, since listing
    // the pool means walking the ancestors of all its entries under the chain lock.
    if (last && now >= *last && now - *last < kMempoolRequestGapNanos) return Handled::GoOn;
    last = now;
  }
  std::vector<std::pair<size_t, Hash256>> order;
  {
    auto chain = node.chain.lock();
    for (const auto& [txid, entry] : chain->mempool.entries()) {
      order.emplace_back(chain->mempool.ancestors(entry.tx).size(), txid);
    }
  }
  // Parents before their children: fewer in-pool ancestors first.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    // If B spends A and C spends B, the counts are 0, 1 and 2, which gives A, B, C. A child always
    // has more ancestors than its parent. Equal counts are ordered by txid, so the result does not
    // depend on the pool's own order.
    return a.first != b.first ? a.first < b.first : a.second.bytes < b.second.bytes;
  });
  // Cutting after the sort drops the entries with the most ancestors, so a transaction that stays
  // keeps its parents in the list.
  if (order.size() > kMaxMempoolInv) order.resize(kMaxMempoolInv);
  std::vector<Hash256> txids;
  txids.reserve(order.size());
  for (const auto& [count, txid] : order) txids.push_back(txid);
  send_inv(node, *peer, txids, kMempoolInvPerMessage);
  return Handled::GoOn;
}

}  // namespace

// Enforces the order of the handshake. Until version has arrived any other message ends the
// connection, and until verack has arrived only version and verack are handled. The wait comes
// first, so a peer that does not read our replies cannot make us queue more of them.
HandleResult handle_message(Node& node, const PeerRef& peer, const Message& message) {
  if (!wait_send_queue(node, *peer)) return Handled::EndQuietly;
  const std::string& c = message.command;
  const ByteSpan payload(message.payload);
  // Dispatched before the flags are read, as it is the one message allowed with none set;
  // on_version itself refuses a repeat.
  if (c == kVersion) return on_version(node, peer, payload);
  bool version_seen = false;
  bool verack_seen = false;
  {
    std::lock_guard lock(peer->mutex);
    version_seen = peer->state.version_seen;
    verack_seen = peer->state.verack_seen;
  }
  if (!version_seen) return Handled::EndQuietly;
  if (c == kVerack) return on_verack(node, peer);
  if (!verack_seen) return Handled::EndQuietly;
  if (c == kPing) return on_ping(node, peer, payload);
  if (c == kPong) return on_pong(node, peer, payload);
  if (c == kGetaddr) return on_getaddr(node, peer);
  if (c == kAddr) return on_addr(node, peer, payload);
  if (c == kInv) return on_inv(node, peer, payload);
  if (c == kGetdata) return on_getdata(node, peer, payload);
  if (c == kNotfound) return on_notfound(node, peer, payload);
  if (c == kTx) return on_tx(node, peer, payload);
  if (c == kBlock) return on_block(node, peer, payload);
  if (c == kHeaders) return on_headers(node, peer, payload);
  if (c == kGetheaders) return on_getheaders(node, peer, payload);
  if (c == kMempool) return on_mempool(node, peer);
  // Unknown commands are ignored, so peers with newer messages stay connected.
  return Handled::GoOn;
}

}  // namespace fenk::net
