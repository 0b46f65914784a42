// Network start and the inbound listener with its admission rules.
#include <chrono>
#include <map>
#include <thread>

#include "src/net.h"
#include "src/node.h"

namespace fenk::net {

// The tests run from firm to negotiable: a ban, then the limit per IP, then free room, and only
// then an eviction. The caller must hold `bans_mutex`, as the table is read here without a lock.
Admission admit_inbound(const std::vector<PeerRef>& inbound, const IpAddress& ip,
                        const std::unordered_map<IpAddress, uint64_t, crypto::KeyedHash>& bans, uint64_t now) {
  // The stored value is the end of the ban, so an entry whose time has passed no longer counts
  // even while it is in the table.
  if (auto it = bans.find(ip); it != bans.end() && it->second > now) return {Admission::Kind::Refuse, 0};
  size_t same_ip = 0;
  for (const PeerRef& p : inbound) same_ip += p->address.ip == ip ? 1 : 0;
  if (same_ip >= kMaxInboundPerIp && !is_loopback(ip)) return {Admission::Kind::Refuse, 0};
  if (inbound.size() < kInboundEvictAt) return {Admission::Kind::Admit, 0};
  std::map<Bytes, std::vector<const Peer*>> groups;
  for (const PeerRef& p : inbound) groups[network_group(p->address.ip)].push_back(p.get());
  const std::vector<const Peer*>* largest = nullptr;
  for (const auto& [group, members] : groups) {
    // With >= the last of equally large groups wins, in the byte order of the map's keys: sizes 3,
    // 1, 3 select the third.
    if (largest == nullptr || members.size() >= largest->size()) largest = &members;
  }
  // With one peer in each group, an eviction would give up a distinct network for the newcomer, so
  // the newcomer is refused instead.
  if (largest == nullptr || largest->size() < 2) return {Admission::Kind::Refuse, 0};
  uint64_t newest = 0;
  for (const Peer* p : *largest) newest = std::max(newest, p->id);
  return {Admission::Kind::Evict, newest};
}

void listener_thread(const std::shared_ptr<Node>& node, platform::Listener& listener) {
  auto& network = node->network;
  while (true) {
    auto accepted = listener.accept();
    // Tested before the result is used, so a connection accepted during the stop is not turned
    // into a peer.
    if (node->stop.load()) break;
    if (!accepted) {
      // Keeps a lasting error, such as running out of file descriptors, from spinning the loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    auto remote = accepted->remote_address();
    if (!remote) continue;
    const SocketAddress address = normalize_address(*remote);
    std::vector<PeerRef> inbound;
    for (const PeerRef& p : network.snapshot()) {
      if (p->inbound) inbound.push_back(p);
    }
    Admission admission;
    {
      std::lock_guard lock(network.bans_mutex);
      admission = admit_inbound(inbound, address.ip, network.bans, node->clock->unix_seconds());
    }
    if (admission.kind == Admission::Kind::Refuse) continue;  // the socket closes here
    if (admission.kind == Admission::Kind::Evict) {
      PeerRef evicted;
      {
        std::lock_guard lock(network.peers_mutex);
        // The peer may have left since the snapshot was taken; then its place is already free and
        // nobody is dropped.
        if (auto it = network.peers.find(admission.evict); it != network.peers.end()) {
          evicted = it->second;
          network.peers.erase(it);
        }
      }
      // Called after `peers_mutex` is released, on a reference that keeps the peer alive once it
      // is out of the map.
      if (evicted) evicted->disconnect();
    }
    (void)start_peer(node, std::move(*accepted), address, true);
  }
  listener.close();
}

void start(const std::shared_ptr<Node>& node, std::optional<SocketAddress> listen) {
  auto& network = node->network;
  {
    std::lock_guard lock(network.book_mutex);
    // Loaded before the threads below are spawned, so none of them sees an empty book.
    load_peers(node->data_dir, network.addr_book);
  }
  if (listen) {
    auto bound = platform::listen_tcp(*listen, 128);
    if (!bound) {
      // Not fatal: the maintenance thread still starts and the node works with outbound peers
      // alone.
      network.error_sink("Cannot listen on " + listen->to_string() + ": " + bound.error().to_string() +
                         ". Incoming connections are disabled.\n");
    } else {
      auto local = bound->local_address();
      // Read back from the socket because a requested port of 0 lets the system choose one.
      network.listen_port.store(local ? local->port : listen->port);
      // listener_thread takes a plain reference; the shared pointer captured by the lambda keeps
      // the listener alive while it runs.
      auto owned = std::make_shared<platform::Listener>(std::move(*bound));
      node->spawn("network listener", [node, owned] { listener_thread(node, *owned); });
    }
  }
  node->spawn("network maintenance", [node] { maintenance_thread(node); });
}

}  // namespace fenk::net
