// Test surroundings of a running node: a regtest node in its own temporary folder with a real chain
// (and wallet), blocks with real proof of work, and a scripted far end speaking the wire format over
// loopback. Header-only: each tests/ folder is one binary, and the rpc and node tests use it too.
//
// Every wait is bounded: sockets carry receive time-outs, loops a count and a deadline.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "src/net.h"
#include "src/node.h"
#include "src/platform/random.h"
#include "src/pow.h"
#include "tests/chain/chain_fixture.h"
#include "tests/chain/signing_fixture.h"
#include "tests/wallet/temp_folder.h"

namespace fenk::testing_net {

inline constexpr uint32_t kSafetyMs = 20'000;

inline std::chrono::steady_clock::time_point deadline(uint32_t ms = kSafetyMs) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

inline SocketAddress addr(const std::string& text) { return SocketAddress::parse(text).value(); }

// Unix seconds set by the test; the monotonic clock runs, plus whatever the test adds. A test can
// also hold one monotonic read, whoever makes it, until it lets go: a thread stopped at a known point.
class TestClock final : public platform::Clock {
 public:
  uint64_t unix_seconds() const override { return unix_.load(); }
  uint64_t monotonic_nanos() const override {
    std::unique_lock lock(hold_mutex_);
    if (hold_at_ != 0 && ++reads_ == hold_at_) {
      held_ = true;
      hold_cv_.notify_all();
      hold_cv_.wait_until(lock, deadline(), [&] { return released_; });
      hold_at_ = 0;
    }
    return platform::monotonic_nanos() + offset_.load();
  }
  void set_unix(uint64_t s) { unix_.store(s); }
  void advance_nanos(uint64_t n) { offset_.fetch_add(n); }

  // Holds the `n`-th monotonic read from now on (n >= 1) until release().
  void hold_read(uint64_t n) {
    std::lock_guard lock(hold_mutex_);
    reads_ = 0;
    hold_at_ = n;
    held_ = released_ = false;
  }
  // Waits until a read is held; false after the safety deadline.
  bool wait_held() {
    std::unique_lock lock(hold_mutex_);
    return hold_cv_.wait_until(lock, deadline(), [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(hold_mutex_);
    released_ = true;
    hold_cv_.notify_all();
  }

 private:
  std::atomic<uint64_t> unix_{0};
  std::atomic<uint64_t> offset_{0};
  mutable std::mutex hold_mutex_;
  mutable std::condition_variable hold_cv_;
  mutable uint64_t reads_ = 0;    // monotonic reads since hold_read
  mutable uint64_t hold_at_ = 0;  // the read to hold; 0: none
  mutable bool held_ = false;
  bool released_ = false;
};

// The lines a node writes to standard error.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;

  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

struct NodeOptions {
  bool with_wallet = false;
  std::vector<std::string> manual_peers;
  bool connect_only = false;
  std::optional<std::filesystem::path> peers_json;  // copied into the folder before the start
};

// A regtest node in a temporary folder, with no network thread running until the test starts one.
class TestNode {
 public:
  explicit TestNode(NodeOptions options = {}) : clock(std::make_shared<TestClock>()) {
    const Params params = Params::regtest();
    // Far enough past the genesis block that long chains are not dated in the future.
    clock->set_unix(params.genesis.header.time + 100'000'000);
    ChainOptions chain_options;
    chain_options.clock = clock;
    chain_options.invalid_block_sink = [lines = lines](std::string_view line) {
      std::lock_guard lock(lines->mutex);
      lines->lines.emplace_back(line);
    };
    auto chain = Chain::open(params, dir / "chain.db", std::move(chain_options));
    if (!chain.ok()) fatal("test chain did not open");
    NodeParts parts;
    parts.params = params;
    parts.data_dir = dir.path();
    if (options.peers_json) std::filesystem::copy_file(*options.peers_json, dir / "peers.json");
    parts.chain = std::move(chain).value();
    if (options.with_wallet) {
      WalletEnv env;
      env.clock = clock.get();
      auto w = Wallet::open(dir / "wallet.dat", params, env);
      if (!w.ok()) fatal("test wallet did not open");
      parts.wallet = std::make_unique<Wallet>(std::move(w).value());
    }
    parts.manual_peers = std::move(options.manual_peers);
    parts.connect_only = options.connect_only;
    parts.clock = clock;
    parts.solo = true;
    node = std::make_shared<Node>(std::move(parts));
    node->network.error_sink = [lines = lines](std::string_view line) {
      std::lock_guard lock(lines->mutex);
      lines->lines.emplace_back(line);
    };
  }
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;
  ~TestNode() { stop(); }

  // Stops every thread of the node and lets it go; the node must not outlive its folder.
  void stop() {
    if (!node) return;
    node->stop = true;
    node->network.disconnect_all();
    node->network.wake_listener();
    EXPECT_TRUE(node->wait_threads(deadline()));
    std::weak_ptr<Node> weak = node;
    node.reset();
    for (int i = 0; i < 2000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(weak.expired());
  }

  // Starts the network listening on a free loopback port.
  void start_network() { net::start(node, SocketAddress::parse("127.0.0.1:0")); }
  uint16_t port() const { return node->network.listen_port.load(); }

  Hash256 tip() { return node->chain.lock()->tip_hash(); }
  size_t active_length() { return node->chain.lock()->active().size(); }

  testing::TempFolder dir;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::shared_ptr<TestClock> clock;
  std::shared_ptr<Node> node;
};

// Makes blocks with real proof of work, one after another on a parent of a chain's index. The chain
// must outlive the maker.
class PowBlocks {
 public:
  PowBlocks(const Chain& chain, const Hash256& parent) : params_(chain.params()), headers_(chain, parent) {}
  PowBlocks(const PowBlocks& other) : params_(other.params_), headers_(other.headers_) {}

  // The next coinbase-only block (plus `txs`, whose fees it does not claim), its nonce ground until
  // the proof of work passes, or fails when `valid_pow` is false. The coinbase pays the subsidy plus
  // `overpay` to `payout` (default: a version-1 output with an empty program).
  Block next(std::vector<Transaction> txs = {}, bool valid_pow = true, Amount overpay = 0,
             std::optional<TxOut> payout = std::nullopt) {
    Block block;
    const uint32_t height = headers_.height() + 1;
    Transaction coinbase;
    coinbase.version = 1;
    coinbase.lock_time = height;
    coinbase.inputs.push_back(TxIn{OutPoint::null(), TxIn::kSequenceFinal});
    Bytes data(10, 0);
    const uint64_t serial = next_serial_.fetch_add(1);
    for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(serial >> (8 * i));
    coinbase.witnesses.push_back(Witness{{}, data});
    TxOut out = payout ? *payout : TxOut{0, 1, {}};
    out.value = params_.block_subsidy(height) + overpay;
    coinbase.outputs.push_back(std::move(out));
    block.transactions.push_back(std::move(coinbase));
    for (Transaction& tx : txs) block.transactions.push_back(std::move(tx));
    block.header = header(types::merkle_root(block.transactions), valid_pow);
    return block;
  }

  // The next header alone (no block behind it), ground the same way.
  BlockHeader next_header(bool valid_pow = true) {
    Hash256 root;
    const uint64_t serial = next_serial_.fetch_add(1);
    for (int i = 0; i < 8; ++i) root.bytes[i] = static_cast<uint8_t>(serial >> (8 * i));
    return header(root, valid_pow);
  }

  std::vector<Block> take(size_t count) {
    std::vector<Block> out;
    for (size_t i = 0; i < count; ++i) out.push_back(next());
    return out;
  }

  uint32_t height() const { return headers_.height(); }
  const Hash256& last_hash() const { return headers_.last_hash(); }

 private:
  BlockHeader header(const Hash256& root, bool valid_pow) {
    for (uint64_t nonce = 0; nonce < 10'000; ++nonce) {
      testing_chain::HeaderMaker attempt = headers_;
      const BlockHeader h = attempt.next(0, testing_chain::kVersion, nonce, &root);
      if (pow::check_pow(params_, hashers_, h) == valid_pow) {
        headers_ = attempt;
        return h;
      }
    }
    fatal("no nonce found in 10,000 tries");
  }

  Params params_;
  PowHasherPool hashers_;
  testing_chain::HeaderMaker headers_;
  // Shared by every maker of the process, so two branches never make the same block.
  static inline std::atomic<uint64_t> next_serial_{1};
};

// Blocks on the genesis block of a fresh node's chain.
inline PowBlocks blocks_on_genesis(TestNode& t) {
  auto chain = t.node->chain.lock();
  return PowBlocks(*chain, t.node->params.genesis_hash);
}

inline uint64_t random_u64() {
  std::array<uint8_t, 8> b{};
  if (!platform::random_bytes(b)) fatal("random source failed");
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  return v;
}

// A "version" payload from a far end on the node's network.
inline Bytes version_payload(const Node& node, uint64_t nonce, uint32_t height = 0, uint16_t port = 0,
                             std::string agent = "/far:1.0/") {
  VersionMessage v;
  v.protocol = 1;
  v.genesis_hash = node.params.genesis_hash;
  v.nonce = nonce;
  v.best_height = height;
  v.listen_port = port;
  v.user_agent = std::move(agent);
  return net::encode_version(v);
}

// The far end of one connection to a node, driven by the test.
class ScriptedPeer {
 public:
  // Connects over loopback and hands the node's end to start_peer, registered as `as`.
  bool connect(const std::shared_ptr<Node>& node, const std::string& as, bool inbound = true) {
    node_ = node;
    auto l = platform::listen_tcp(addr("127.0.0.1:0"), 4);
    EXPECT_TRUE(l.ok());
    if (!l.ok()) return false;
    auto c = platform::connect_tcp(*l->local_address(), kSafetyMs);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return false;
    socket_ = std::move(*c);
    (void)socket_.set_timeouts(kSafetyMs, kSafetyMs);
    auto s = l->accept();
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return false;
    return net::start_peer(node, std::move(*s), addr(as), inbound);
  }

  // Dials the node's listener at `to` from this machine: the node decides whether to admit it.
  bool dial(const std::shared_ptr<Node>& node, const SocketAddress& to) {
    node_ = node;
    auto c = platform::connect_tcp(to, kSafetyMs);
    EXPECT_TRUE(c.ok()) << c.error().to_string();
    if (!c.ok()) return false;
    socket_ = std::move(*c);
    (void)socket_.set_timeouts(kSafetyMs, kSafetyMs);
    return true;
  }

  void send(std::string_view command, const Bytes& payload = {}) {
    (void)socket_.send_all(net::frame_message(node_->params.magic, command, payload));
  }
  // Sends raw bytes (frames the test builds itself).
  void send_raw(const Bytes& bytes) { (void)socket_.send_all(bytes); }

  // The next message from the node; nothing when the stream ended or a frame was broken.
  std::optional<net::Message> receive() {
    auto m = net::read_frame(
        [this](std::span<uint8_t> out) -> size_t {
          auto got = socket_.receive(out);
          return got ? *got : 0;
        },
        node_->params.magic, net::kMaxPayload);
    if (!m.ok()) return std::nullopt;
    return std::move(m).value();
  }

  // Receives until a message of `command`; what came before it is appended to `before`.
  std::optional<net::Message> expect(std::string_view command, std::vector<net::Message>* before = nullptr) {
    for (int i = 0; i < 10'000; ++i) {
      auto m = receive();
      if (!m) return std::nullopt;
      if (m->command == command) return m;
      if (before != nullptr) before->push_back(std::move(*m));
    }
    return std::nullopt;
  }

  // "version" and "verack" both ways; the node's answers up to its "mempool" are consumed.
  bool handshake(uint32_t height = 0, uint16_t port = 0) {
    send(net::kVersion, version_payload(*node_, random_u64(), height, port));
    if (!expect(net::kVerack)) return false;
    send(net::kVerack);
    return expect(net::kMempool).has_value();
  }

  // A ping answered: every message sent before it has been handled. The node's messages that came
  // before the pong are returned.
  std::optional<std::vector<net::Message>> sync() {
    const uint64_t nonce = random_u64() | 1;
    send(net::kPing, net::encode_nonce(nonce));
    std::vector<net::Message> before;
    for (int i = 0; i < 10'000; ++i) {
      auto pong = expect(net::kPong, &before);
      if (!pong) return std::nullopt;
      if (net::decode_nonce(pong->payload).value() == nonce) return before;
    }
    return std::nullopt;
  }

  // The node's messages of one command among `messages`.
  static std::vector<net::Message> of(const std::vector<net::Message>& messages, std::string_view command) {
    std::vector<net::Message> out;
    for (const auto& m : messages) {
      if (m.command == command) out.push_back(m);
    }
    return out;
  }

  // Whether the node ended the connection: the stream ends (after whatever was still queued).
  bool ended() {
    for (int i = 0; i < 10'000; ++i) {
      if (!receive()) return true;
    }
    return false;
  }

  void close() { socket_.close(); }

 private:
  std::shared_ptr<Node> node_;
  platform::Socket socket_;
};

// A registered peer without a socket or threads: what is sent to it stays in its queue.
inline PeerRef add_fake_peer(Node& node, const std::string& address, bool inbound, bool handshaked,
                             uint32_t height = 0) {
  auto peer = std::make_shared<Peer>(node.network.next_peer_id.fetch_add(1), addr(address), inbound,
                                     node.clock->monotonic_nanos(), nullptr);
  peer->state.version_seen = peer->state.verack_seen = handshaked;
  peer->state.start_height = height;
  std::lock_guard lock(node.network.peers_mutex);
  node.network.peers.emplace(peer->id, peer);
  return peer;
}

// The messages waiting in a peer's queue, taken out.
inline std::vector<net::Message> drain(Node& node, Peer& peer) {
  std::vector<net::Message> out;
  while (net::SharedFrame frame = peer.send_queue.pop_for(0)) {
    peer.queued_bytes.fetch_sub(frame->size());
    size_t at = 0;
    auto m = net::read_frame(
        [&](std::span<uint8_t> dst) -> size_t {
          const size_t n = std::min(dst.size(), frame->size() - at);
          std::copy_n(frame->begin() + static_cast<std::ptrdiff_t>(at), n, dst.begin());
          at += n;
          return n;
        },
        node.params.magic, net::kMaxPayload);
    if (m.ok()) out.push_back(std::move(m).value());
  }
  return out;
}

// A copy of the node's address book, taken under its lock.
inline net::AddrBook book_of(Node& node) {
  std::lock_guard lock(node.network.book_mutex);
  return node.network.addr_book;
}

// The registered peer of the node with this address.
inline PeerRef peer_at(Node& node, const SocketAddress& address) {
  for (const PeerRef& p : node.network.snapshot()) {
    if (p->address == address) return p;
  }
  return nullptr;
}

// Waits until the node's registry holds `count` peers.
inline bool wait_peer_count(Node& node, size_t count) {
  const auto until = deadline();
  while (std::chrono::steady_clock::now() < until) {
    if (node.network.snapshot().size() == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Coins written straight into the chain's table, as blocks would have created them.
inline void put_coin_rows(TestNode& t, const std::vector<std::pair<OutPoint, Bytes>>& rows) {
  auto chain = t.node->chain.lock();
  testing_chain::ChainBuilder::put_coin_rows(*chain, rows);
}

// A coins row that does not decode: reading it is a storage failure.
inline OutPoint damaged_coin(TestNode& t, uint8_t tag) {
  OutPoint at;
  at.txid.bytes[0] = 0xDA;
  at.txid.bytes[1] = tag;
  put_coin_rows(t, {{at, Bytes{1, 2, 3}}});
  return at;
}

// A version-1 spend of `from` (worth kCoin to test key 0), signed, paying all but a fee to key 1.
inline Transaction signed_spend(const Hash256& chain_id, const OutPoint& from, uint32_t version = 1) {
  Transaction tx;
  tx.version = version;
  tx.inputs.push_back(TxIn{from, TxIn::kSequenceFinal});
  tx.outputs.push_back(testing_chain::pay_to_key(kCoin - 1'000'000, 1));
  const std::vector<TxOut> spent = {testing_chain::pay_to_key(kCoin, 0)};
  const std::vector<uint32_t> keys = {0};
  testing_chain::sign_inputs(tx, chain_id, spent, keys);
  return tx;
}

// What reading that row reports.
inline constexpr std::string_view kDamagedRow = "decode error: unexpected end of data";

}  // namespace fenk::testing_net
