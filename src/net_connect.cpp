// Outbound connections: the manual peers, the top-up from the address book and the DNS seeds.
#include <charconv>
#include <string>

#include "src/net.h"
#include "src/node.h"

namespace fenk::net {
namespace {

// Lowers pending_connects when the attempt's thread ends, whichever way: one missed decrement
// would stop the top-up for good.
class PendingGuard {
 public:
  // The matching increment is in connect_to, made before the thread is spawned, so the constructor
  // adds nothing itself. A guard created without that increment would lower the count for an
  // attempt that was not counted.
  explicit PendingGuard(PeerManager& network) : network_(network) {}
  // A copy would run the destructor a second time and take one attempt off the count twice.
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard() { network_.pending_connects.fetch_sub(1); }

 private:
  PeerManager& network_;
};

// Host and port of "host:port" (the last colon splits them); nothing without a valid port.
std::optional<std::pair<std::string, uint16_t>> split_host_port(std::string_view text) {
  // Searching from the right leaves earlier colons in the host, so "a:b:80" gives host "a:b" and
  // port 80.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  const std::string_view digits = text.substr(colon + 1);
  uint32_t port = 0;
  // from_chars stops at the first character that is no digit, so the end pointer must be compared
  // as well, or "80x" would pass as 80. Parsing into 32 bits lets 70000 be seen and refused
  // instead of being cut down to 16 bits.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, colon)), static_cast<uint16_t>(port));
}

// Resolves one manual text off the maintenance thread and dials its first address.
void resolve_and_connect(const std::shared_ptr<Node>& node, const std::string& text) {
  auto& network = node->network;
  {
    std::lock_guard lock(network.resolving_mutex);
    // The insert is also the test, under one lock, so two passes cannot both start a lookup for
    // the same text.
    if (!network.resolving.insert(text).second) return;  // a lookup of this text still runs
  }
  node->spawn(
      "resolver",
      [node, text] {
        auto& net = node->network;
        std::optional<SocketAddress> first;
        if (const auto hp = split_host_port(text)) {
          auto found = platform::resolve_host(hp->first, hp->second);
          if (found && !found->empty()) first = normalize_address(found->front());
        }
        // The lookup may have taken long, so the stop flag and a fresh snapshot are checked now
        // rather than before it.
        if (first && !node->stop.load() && !is_connected(net.snapshot(), *first)) connect_to(node, *first);
        std::lock_guard lock(net.resolving_mutex);
        // Erased whether or not the lookup gave an address, so that a later manual pass can try
        // the text again.
        net.resolving.erase(text);
      },
      ThreadKind::ShortLived);
}

}  // namespace

// An inbound peer's `address` carries the port it dialled from, which differs from the one it
// listens on. Comparing `listen_address` too keeps us from dialling a node that has already
// connected to us. That field changes when the version message arrives, hence the peer's mutex.
bool is_connected(const std::vector<PeerRef>& snapshot, const SocketAddress& address) {
  for (const PeerRef& p : snapshot) {
    if (p->address == address) return true;
    std::lock_guard lock(p->mutex);
    if (p->state.listen_address == address) return true;
  }
  return false;
}

// The order of the tests matters. Text that is already a full address stays as it is, and
// "example.org" with default port 9000 becomes "example.org:9000". A bare IPv6 address has colons
// of its own, so it is tested as an IP and bracketed before anything else with a colon is taken to
// be host and port.
std::string manual_peer_text(std::string_view text, uint16_t p2p_port) {
  if (SocketAddress::parse(text)) return std::string(text);
  if (text.find(':') == std::string_view::npos) return std::string(text) + ":" + std::to_string(p2p_port);
  if (IpAddress::parse(text)) return "[" + std::string(text) + "]:" + std::to_string(p2p_port);
  return std::string(text);
}

// With no peers the size of the book is ignored and only the interval counts; with peers, a book
// at the threshold rules a lookup out. The first lookup is due at once, and `now > *last_lookup`
// keeps the unsigned subtraction from wrapping.
bool seed_due(size_t peer_count, size_t book_size, std::optional<uint64_t> last_lookup, uint64_t now) {
  uint64_t interval = kSeedIntervalAloneNanos;
  if (peer_count != 0) {
    if (book_size >= kSeedBookThreshold) return false;
    interval = kSeedIntervalNanos;
  }
  return !last_lookup || (now > *last_lookup && now - *last_lookup > interval);
}

// Attempts under way count like peers, otherwise each tick during a slow connect would dial one
// more and overshoot the target.
bool wants_outbound(size_t outbound_peers, uint32_t pending) { return outbound_peers + pending < kOutboundTarget; }

void connect_to(const std::shared_ptr<Node>& node, const SocketAddress& address) {
  auto& network = node->network;
  // Counted on the caller's thread, before the spawn, so the next top-up sees this attempt even if
  // its thread has not run yet.
  network.pending_connects.fetch_add(1);
  {
    std::lock_guard lock(network.book_mutex);
    // Looked up without inserting: a manual address that is not in the book is dialled but not
    // added here.
    if (auto it = network.addr_book.find(address); it != network.addr_book.end()) {
      it->second.tried = node->clock->unix_seconds();
    }
  }
  node->spawn("connect", [node, address] { connect_thread(node, address); }, ThreadKind::ShortLived);
}

void connect_thread(const std::shared_ptr<Node>& node, const SocketAddress& address) {
  PendingGuard pending(node->network);
  auto socket = platform::connect_tcp(address, kConnectTimeoutMs);
  // Stays false when the connect fails, when the node is stopping and when start_peer declines; in
  // each case the attempt goes to record_failure.
  bool started = false;
  if (socket && !node->stop.load()) started = start_peer(node, std::move(*socket), address, false);
  if (!started) {
    std::lock_guard lock(node->network.book_mutex);
    record_failure(node->network.addr_book, address);
  }
}

void seed_thread(const std::shared_ptr<Node>& node) {
  for (const std::string& seed : node->params.dns_seeds) {
    auto found = platform::resolve_host(seed, node->params.p2p_port);
    if (!found) continue;
    for (const SocketAddress& a : *found) {
      // Locked per address and not across the lookups, so a slow DNS answer does not block the
      // other users of the book.
      std::lock_guard lock(node->network.book_mutex);
      add_address(node->network.addr_book, normalize_address(a), node->clock->unix_seconds());
    }
  }
}

// The last pass of a stopping node would dial the peers the stop itself just dropped. Such an attempt
// is abandoned, and its `tried` time, saved a moment later, would hold the next start back from its
// best peers for a whole back-off; so a stopping node starts none.
void connect_manual_peers(const std::shared_ptr<Node>& node, Tick& tick) {
  if (node->stop.load()) return;
  if (tick.last_manual_pass && tick.now - *tick.last_manual_pass <= kManualPassNanos) return;
  tick.last_manual_pass = tick.now;
  for (const std::string& text : node->network.manual_peer_list()) {
    const std::string dialled = manual_peer_text(text, node->params.p2p_port);
    // A text that parses is dialled directly; a host name needs a lookup that can block, so it
    // goes to a thread of its own.
    if (const auto address = SocketAddress::parse(dialled)) {
      if (!is_connected(tick.snapshot, *address)) connect_to(node, *address);
    } else {
      resolve_and_connect(node, dialled);
    }
  }
}

void seed_if_needed(const std::shared_ptr<Node>& node, Tick& tick) {
  size_t book_size = 0;
  // seed_due does not look at the book size when there are no peers, so the lock is taken only
  // when the size matters.
  if (!tick.snapshot.empty()) {
    std::lock_guard lock(node->network.book_mutex);
    book_size = node->network.addr_book.size();
  }
  if (!seed_due(tick.snapshot.size(), book_size, tick.last_seed_lookup, tick.now)) return;
  // Set when the lookup starts, not when it ends, so that the following ticks do not start another
  // beside it.
  tick.last_seed_lookup = tick.now;
  node->spawn("seed lookup", [node] { seed_thread(node); }, ThreadKind::ShortLived);
}

void top_up_outbound(const std::shared_ptr<Node>& node, Tick& tick) {
  if (node->stop.load()) return;  // as in the manual pass
  std::vector<PeerRef> outbound;
  for (const PeerRef& p : tick.snapshot) {
    if (!p->inbound) outbound.push_back(p);
  }
  auto& network = node->network;
  // Manual dials also go through connect_to, so they count in `pending_connects` and can hold the
  // top-up back.
  if (!wants_outbound(outbound.size(), network.pending_connects.load())) return;
  const bool test_groups = node->params.name != "regtest";
  const GroupSet groups = address_groups(outbound);
  std::optional<SocketAddress> picked;
  {
    std::lock_guard lock(network.book_mutex);
    const uint64_t now = node->clock->unix_seconds();
    std::vector<SocketAddress> candidates;
    std::vector<SocketAddress> good;
    for (const auto& [address, info] : network.addr_book) {
      if (!is_candidate(address, info, now, test_groups, groups)) continue;
      candidates.push_back(address);
      if (info.ok != 0) good.push_back(address);
    }
    // One random number makes both choices: the lowest bit picks the list and the remaining bits
    // the entry. With r = 13 the bit is odd, so all candidates are used, and 13 >> 1 = 6 over 4
    // candidates gives index 2. An even r prefers addresses that worked before, and falls back to
    // all candidates when there are none.
    const uint64_t r = random_u64();
    if (r % 2 == 0 && !good.empty()) {
      picked = good[(r >> 1) % good.size()];
    } else if (!candidates.empty()) {
      picked = candidates[(r >> 1) % candidates.size()];
    }
  }
  // Dialled after the block above has ended, because connect_to locks `book_mutex` itself.
  if (picked && !is_connected(tick.snapshot, *picked)) connect_to(node, *picked);
}

}  // namespace fenk::net
