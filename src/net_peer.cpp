// One peer connection: set-up, the writer and reader threads, and the send queue's back-pressure.
#include <chrono>
#include <string>
#include <thread>

#include "src/net.h"
#include "src/node.h"

namespace fenk::net {

// Keeps printable ASCII only, so control characters and line breaks from a peer cannot reach a
// terminal or a log. Bytes from 0x80 up are dropped whether char is signed (negative, failing the
// first test) or unsigned (above 0x7E).
std::string sanitize_user_agent(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 0x20 && c <= 0x7E) out += c;
  }
  return out;
}

SocketAddress normalize_address(const SocketAddress& address) {
  SocketAddress out = address;
  if (address.ip.is_v4()) return out;
  if (address.ip.is_v4_mapped()) {
    out.ip = IpAddress::v4(std::span<const uint8_t, 4>(address.ip.bytes.data() + 12, 4));
  }
  out.flow_label = 0;
  out.scope_id = 0;
  return out;
}

GroupSet address_groups(const std::vector<PeerRef>& peers) {
  GroupSet groups;
  for (const auto& peer : peers) groups.insert(network_group(peer->address.ip));
  return groups;
}

// Builds a fresh frame on each call; to send the same message to many peers, build one frame and
// enqueue it for each, as relay_tx does.
void send_to_peer(Node& node, Peer& peer, std::string_view command, ByteSpan payload) {
  peer.enqueue(std::make_shared<const Bytes>(frame_message(node.params.magic, command, payload)));
}

// Polls until the backlog falls to the high-water mark. False means that the peer is gone or the
// node is stopping, so the caller should give up sending. It must not run on the peer's own writer
// thread, which is what drains the backlog.
bool wait_send_queue(Node& node, Peer& peer) {
  while (peer.queued_bytes.load() > kSendQueueHighWater) {
    if (!peer.connected.load() || node.stop.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return peer.connected.load() && !node.stop.load();
}

// The registry entry is erased only if it still holds this very peer. Dropping the peer's entries
// in blocks_in_flight frees those blocks to be requested elsewhere. The two mutexes are taken one
// after the other, never nested.
void unregister_peer(Node& node, const PeerRef& peer) {
  peer->disconnect();
  {
    std::lock_guard lock(node.network.peers_mutex);
    auto it = node.network.peers.find(peer->id);
    if (it != node.network.peers.end() && it->second == peer) node.network.peers.erase(it);
  }
  std::lock_guard lock(node.network.in_flight_mutex);
  std::erase_if(node.network.blocks_in_flight, [&](const auto& entry) { return entry.second.first == peer->id; });
}

// The wait ends after at most a second, so a disconnect is noticed even when nothing is queued. A
// frame's bytes are subtracted only after it is sent, so queued_bytes includes the one being
// written. Disconnecting on the way out also ends the reader's blocked receive.
void writer_thread(const std::shared_ptr<Node>& node, const PeerRef& peer) {
  while (peer->connected.load()) {
    net::SharedFrame frame = peer->send_queue.pop_for(1000);
    if (!frame) continue;
    // One deadline for the whole frame: a peer that reads a byte now and then cannot hold a slot.
    if (!peer->socket->send_all(*frame, node->network.send_timeout_ms.load())) break;
    peer->queued_bytes.fetch_sub(frame->size());
  }
  peer->disconnect();
  peer->send_queue.close_receiver();
}

namespace {

// Runs unregister_peer once when the reader ends, whatever way it ends.
class UnregisterOnExit {
 public:
  UnregisterOnExit(Node& node, const PeerRef& peer) : node_(node), peer_(peer) {}
  UnregisterOnExit(const UnregisterOnExit&) = delete;
  UnregisterOnExit& operator=(const UnregisterOnExit&) = delete;
  ~UnregisterOnExit() { unregister_peer(node_, peer_); }

 private:
  Node& node_;
  // A reference to the caller's pointer, not a share of it, so the guard must not outlive that
  // pointer.
  const PeerRef& peer_;
};

// Adds the offence to the peer's score; true when the peer must go (banned unless loopback).
bool punish(Node& node, Peer& peer, const PeerError& error) {
  std::lock_guard lock(peer.mutex);
  peer.state.misbehaviour += error.score;
  // Offences add up over the connection and 100 is the limit: with two of score 50, the first
  // returns false and the second true. The peer's mutex is still held when ban takes bans_mutex,
  // so the two must not be taken in the opposite order elsewhere.
  if (peer.state.misbehaviour <= 99) return false;
  node.network.error_sink("disconnecting " + peer.address.to_string() + ": " + error.reason + "\n");
  node.network.ban(peer.address.ip, node.clock->unix_seconds());
  return true;
}

}  // namespace

void reader_thread(const std::shared_ptr<Node>& node, const PeerRef& peer) {
  UnregisterOnExit guard(*node, peer);
  // A failed receive is reported as zero bytes, the same as a closed connection.
  const ReadSome read = [&peer](std::span<uint8_t> out) -> size_t {
    auto got = peer->socket->receive(out);
    return got ? *got : 0;
  };
  while (peer->connected.load() && !node->stop.load()) {
    // Read again for each frame, so the larger payload limit applies from the first frame after
    // the handshake completes.
    const uint32_t limit = peer->handshake_complete() ? kMaxPayload : kMaxHandshakePayload;
    auto message = read_frame(read, node->params.magic, limit);
    if (!message) return;
    const HandleResult outcome = handle_message(*node, peer, *message);
    if (!outcome) {
      if (punish(*node, *peer, outcome.error())) return;
      continue;
    }
    if (*outcome == Handled::EndQuietly) return;
  }
}

bool start_peer(const std::shared_ptr<Node>& node, platform::Socket socket, const SocketAddress& address,
                bool inbound) {
  (void)socket.set_no_delay(true);
  (void)socket.set_timeouts(kReceiveTimeoutMs, kSendTimeoutMs);
  auto shared_socket = std::make_shared<platform::Socket>(std::move(socket));
  auto& network = node->network;
  auto peer = std::make_shared<Peer>(network.next_peer_id.fetch_add(1), address, inbound,
                                     node->clock->monotonic_nanos(), std::move(shared_socket));
  {
    std::lock_guard lock(network.peers_mutex);
    // Tested under peers_mutex to close a race with shutdown: maintenance_thread calls
    // disconnect_all after seeing the stop flag, and its snapshot takes the same mutex. A new peer
    // is therefore either in that snapshot or turned away here.
    if (node->stop.load()) {
      peer->socket->close();
      return false;
    }
    network.peers.emplace(peer->id, peer);
  }
  node->spawn("peer writer", [node, peer] { writer_thread(node, peer); });

  uint32_t best_height = 0;
  {
    auto chain = node->chain.lock();
    best_height = chain->tip_height();
  }
  VersionMessage version;
  version.protocol = kProtocolVersion;
  version.genesis_hash = node->params.genesis_hash;
  version.time = node->clock->unix_seconds();
  version.nonce = network.local_nonce;
  version.best_height = best_height;
  version.listen_port = network.listen_port.load();
  version.user_agent = user_agent();
  // Queued before the reader starts, so no reply to the peer's messages can get ahead of our
  // version message.
  send_to_peer(*node, *peer, kVersion, encode_version(version));

  node->spawn("peer reader", [node, peer] { reader_thread(node, peer); });
  return true;
}

}  // namespace fenk::net
