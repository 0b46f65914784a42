// The peer record, the network manager's registry, bans and queries.
#include <algorithm>
#include <array>
#include <string>

#include "src/net.h"
#include "src/platform/console.h"
#include "src/platform/random.h"

namespace fenk {

// Refuses a frame when the queue is closed or full and never waits for room. The waiter is
// notified after the lock is released, so it does not wake only to block on the mutex.
bool FrameQueue::try_push(net::SharedFrame frame) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || frames_.size() >= capacity_) return false;
    frames_.push_back(std::move(frame));
  }
  ready_.notify_one();
  return true;
}

// Returns an empty pointer when nothing arrives in time, so the caller must test the result. The
// predicate guards against spurious wake-ups.
net::SharedFrame FrameQueue::pop_for(uint32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !frames_.empty(); })) return {};
  net::SharedFrame frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

// Drops whatever is still queued and makes each later try_push fail, so frames cannot pile up once
// nobody reads them.
void FrameQueue::close_receiver() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  frames_.clear();
}

size_t FrameQueue::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

Peer::Peer(uint64_t id_, SocketAddress address_, bool inbound_, uint64_t connected_at_,
           std::shared_ptr<platform::Socket> socket_)
    : id(id_), address(address_), inbound(inbound_), connected_at(connected_at_), socket(std::move(socket_)) {}

// May be called repeatedly and from several threads. It only clears the flag and shuts the socket
// down, which ends blocked reads and writes; leaving the registry is the job of unregister_peer,
// run when the reader ends.
void Peer::disconnect() {
  connected.store(false);
  if (socket) socket->shutdown_both();
}

// The bytes are counted before the push, so concurrent senders see each other's share. Going over
// the byte limit or finding the queue full disconnects the peer instead of blocking the sender.
// The count is not taken back on failure, since the connection is finished by then.
void Peer::enqueue(net::SharedFrame frame) {
  const uint64_t total = queued_bytes.fetch_add(frame->size()) + frame->size();
  if (total > kMaxQueuedBytes || !send_queue.try_push(std::move(frame))) disconnect();
}

PeerInfo Peer::info_row(uint64_t now_ns) {
  PeerInfo row;
  row.addr = address.to_string();
  row.inbound = inbound;
  row.connected_secs = now_ns > connected_at ? (now_ns - connected_at) / 1'000'000'000 : 0;
  std::lock_guard lock(mutex);
  row.agent = state.user_agent;
  row.height = state.start_height;
  row.ping_ms = state.ping_ms;
  return row;
}

bool Peer::handshake_complete() {
  std::lock_guard lock(mutex);
  return state.handshake_complete();
}

namespace {

void write_standard_error(std::string_view line) { platform::write_text(platform::Stream::Error, line); }

}  // namespace

PeerManager::PeerManager(std::vector<std::string> manual, bool connect_only_)
    : manual_peers(std::move(manual)),
      local_nonce(net::random_u64()),
      connect_only(connect_only_),
      error_sink(write_standard_error) {}

// Copies the references so that callers can lock, send to or disconnect peers without holding
// peers_mutex. A peer in the copy may already have left the registry.
std::vector<PeerRef> PeerManager::snapshot() {
  std::lock_guard lock(peers_mutex);
  std::vector<PeerRef> out;
  out.reserve(peers.size());
  for (const auto& [id, peer] : peers) out.push_back(peer);
  return out;
}

size_t PeerManager::connection_count() {
  size_t n = 0;
  for (const auto& peer : snapshot()) n += peer->handshake_complete() ? 1 : 0;
  return n;
}

// The handshake test and info_row each take the peer's mutex in turn, as it cannot be locked twice
// by one thread. Rows are sorted by peer id, giving the order in which ids were handed out.
std::vector<PeerInfo> PeerManager::peer_info(uint64_t now_ns) {
  std::vector<std::pair<uint64_t, PeerInfo>> rows;
  for (const auto& peer : snapshot()) {
    if (peer->handshake_complete()) rows.emplace_back(peer->id, peer->info_row(now_ns));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PeerInfo> out;
  out.reserve(rows.size());
  for (auto& [id, row] : rows) out.push_back(std::move(row));
  return out;
}

void PeerManager::add_node(std::string text) {
  std::lock_guard lock(manual_mutex);
  if (std::find(manual_peers.begin(), manual_peers.end(), text) == manual_peers.end()) {
    manual_peers.push_back(std::move(text));
  }
}

std::vector<std::string> PeerManager::manual_peer_list() {
  std::lock_guard lock(manual_mutex);
  return manual_peers;
}

void PeerManager::disconnect_all() {
  for (const auto& peer : snapshot()) peer->disconnect();
}

// A listen port of zero means there is nothing to wake. Otherwise a short connection to the
// loopback address gives an accept blocked on that port something to return with.
void PeerManager::wake_listener() {
  const uint16_t port = listen_port.load();
  if (port == 0) return;
  SocketAddress local;
  local.ip = *IpAddress::parse("127.0.0.1");
  local.port = port;
  (void)platform::connect_tcp(local, 500);  // the socket closes at once, whatever came of it
}

bool PeerManager::is_banned(const IpAddress& ip, uint64_t now) {
  std::lock_guard lock(bans_mutex);
  auto it = bans.find(ip);
  return it != bans.end() && it->second > now;
}

// Loopback addresses are never banned. A repeated ban overwrites the old expiry, so the term
// restarts: one at 1000 ends at 1000 + kBanSeconds, a second at 1500 at 1500 + kBanSeconds. Times
// are Unix seconds, as in is_banned and expire_bans.
void PeerManager::ban(const IpAddress& ip, uint64_t now) {
  if (net::is_loopback(ip)) return;
  std::lock_guard lock(bans_mutex);
  bans.insert_or_assign(ip, now + kBanSeconds);
}

namespace net {

uint64_t random_u64() {
  std::array<uint8_t, 8> bytes{};
  if (!platform::random_bytes(bytes)) fatal("the system's random source failed");
  uint64_t v = 0;
  // The first byte is the lowest: 01 02 followed by zeros gives 0x0201.
  for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return v;
}

bool is_loopback(const IpAddress& ip) {
  if (ip.is_v4()) return ip.bytes[0] == 127;
  static const IpAddress kV6Loopback = *IpAddress::parse("::1");
  return ip == kV6Loopback;
}

// The complement of the test in is_banned: a ban whose expiry equals now no longer holds there and
// is removed here.
void expire_bans(std::unordered_map<IpAddress, uint64_t, crypto::KeyedHash>& bans, uint64_t now) {
  std::erase_if(bans, [now](const auto& entry) { return entry.second <= now; });
}

// save_mutex is held for the whole call so that two saves cannot overlap in the file, while
// book_mutex covers only the copy, so the address book stays usable during the disk write. Take
// them in this order.
void save_peers(PeerManager& network, const std::filesystem::path& data_dir) {
  std::lock_guard save(network.save_mutex);
  AddrPairs pairs;
  {
    std::lock_guard lock(network.book_mutex);
    pairs.assign(network.addr_book.begin(), network.addr_book.end());
  }
  (void)write_peers_file(data_dir, pairs);
}

}  // namespace net
}  // namespace fenk
