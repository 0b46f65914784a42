// A peer connection over loopback in one process, the test as the far end. No maintenance loop
// runs, so nothing is dialled; every wait is bounded by a socket time-out or a deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/net.h"
#include "src/node.h"
#include "tests/wallet/temp_folder.h"

namespace fenk {
namespace {

constexpr uint32_t kSafetyMs = 20'000;
constexpr uint64_t kUnixNow = 1'800'000'000;

class ManualClock : public platform::Clock {
 public:
  uint64_t unix_seconds() const override { return kUnixNow; }
  uint64_t monotonic_nanos() const override { return platform::monotonic_nanos(); }
};

SocketAddress addr(const std::string& text) { return SocketAddress::parse(text).value(); }

std::chrono::steady_clock::time_point deadline() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(kSafetyMs);
}

// What the stand-in handler saw, and commands that steer it.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, size_t>> messages;  // command, payload size
  std::vector<std::string> lines;

  // Waits until `count` messages arrived; false when the deadline came first.
  bool wait_messages(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, deadline(), [&] { return messages.size() >= count; });
  }
};

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto chain = Chain::open(Params::regtest(), dir.path() / "chain.db");
    ASSERT_TRUE(chain.ok()) << chain.error();
    NodeParts parts;
    parts.params = Params::regtest();
    parts.data_dir = dir.path();
    parts.chain = std::move(chain).value();
    parts.clock = std::make_shared<ManualClock>();
    node = std::make_shared<Node>(std::move(parts));
    node->network.error_sink = [this](std::string_view line) {
      std::lock_guard lock(recorder.mutex);
      recorder.lines.emplace_back(line);
    };
    node->network.message_handler = [this](Node&, const PeerRef& peer, const net::Message& m) -> HandleResult {
      HandleResult outcome = Handled::GoOn;
      if (m.command == "score20") outcome = Err{PeerError{"repeated version", 20}};
      if (m.command == "score100") outcome = Err{PeerError{"decode error: trailing data", 100}};
      if (m.command == "quiet") outcome = Handled::EndQuietly;
      if (m.command == "handshake") {
        std::lock_guard lock(peer->mutex);
        peer->state.version_seen = peer->state.verack_seen = true;
      }
      {
        std::lock_guard lock(recorder.mutex);
        recorder.messages.emplace_back(m.command, m.payload.size());
      }
      recorder.changed.notify_all();
      return outcome;
    };
    auto l = platform::listen_tcp(addr("127.0.0.1:0"), 16);
    ASSERT_TRUE(l.ok()) << l.error().to_string();
    listener = std::move(*l);
  }

  void TearDown() override {
    node->stop = true;
    node->network.disconnect_all();
    EXPECT_TRUE(node->wait_threads(deadline()));
    // Each thread lets go of the node as its last act; the node must not outlive the folder.
    std::weak_ptr<Node> weak = node;
    node.reset();
    for (int i = 0; i < 2000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(weak.expired());
  }

  // Connects a far end and hands the near end to start_peer as an inbound peer at `as`.
  bool connect(const std::string& as) {
    auto c = platform::connect_tcp(*listener.local_address(), kSafetyMs);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return false;
    far = std::move(*c);
    (void)far.set_timeouts(kSafetyMs, kSafetyMs);
    auto s = listener.accept();
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return false;
    return net::start_peer(node, std::move(*s), addr(as), true);
  }

  PeerRef only_peer() {
    auto peers = node->network.snapshot();
    EXPECT_EQ(peers.size(), 1u);
    return peers.empty() ? nullptr : peers.front();
  }

  void send(std::string_view command, const Bytes& payload = {}) {
    ASSERT_TRUE(far.send_all(net::frame_message(node->params.magic, command, payload)).ok());
  }

  // For a frame the node refuses from its header: the node may close before all of it is sent.
  void send_refused(std::string_view command, const Bytes& payload) {
    (void)far.send_all(net::frame_message(node->params.magic, command, payload));
  }

  Result<net::Message, net::FrameFault> receive() {
    return net::read_frame(
        [this](std::span<uint8_t> out) -> size_t {
          auto got = far.receive(out);
          return got ? *got : 0;
        },
        node->params.magic, net::kMaxPayload);
  }

  // Waits for the peer's threads to end; true when the far end then sees the stream end, after
  // our "version" at most (the writer may not have sent it before the reader ended).
  bool ends_after_version() {
    EXPECT_TRUE(node->wait_threads(deadline()));
    auto first = receive();
    if (!first.ok()) return true;
    EXPECT_EQ(first->command, "version");
    return !receive().ok();
  }

  testing::TempFolder dir;
  std::shared_ptr<Node> node;
  Recorder recorder;
  platform::Listener listener;
  platform::Socket far;
};

TEST_F(PeerTest, SendsGenesisOnlyVersionFirst) {
  ASSERT_TRUE(connect("203.0.113.7:4000"));
  auto m = receive();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->command, "version");
  auto v = net::decode_version(m->payload);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->protocol, 1u);
  EXPECT_EQ(v->best_height, 0u);
  EXPECT_EQ(v->user_agent, "/fenk:0.5.9/");
  EXPECT_EQ(v->genesis_hash, node->params.genesis_hash);
  EXPECT_EQ(v->nonce, node->network.local_nonce);
  EXPECT_EQ(v->time, kUnixNow);
  EXPECT_EQ(v->listen_port, 0u);
  auto peer = only_peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->id, 1u);
  EXPECT_TRUE(peer->inbound);
  EXPECT_EQ(peer->address, addr("203.0.113.7:4000"));
}

TEST_F(PeerTest, FourScoresOfTwentyStayTheFifthDisconnectsAndBans) {
  ASSERT_TRUE(connect("203.0.113.7:4000"));
  for (int i = 0; i < 4; ++i) send("score20");
  send("probe");
  ASSERT_TRUE(recorder.wait_messages(5));
  {
    std::lock_guard lock(recorder.mutex);
    EXPECT_TRUE(recorder.lines.empty());
  }
  EXPECT_TRUE(only_peer()->connected.load());
  send("score20");
  EXPECT_TRUE(ends_after_version());
  EXPECT_EQ(recorder.lines, (std::vector<std::string>{"disconnecting 203.0.113.7:4000: repeated version\n"}));
  const auto ip = addr("203.0.113.7:1").ip;
  ASSERT_EQ(node->network.bans.count(ip), 1u);
  EXPECT_EQ(node->network.bans.at(ip), kUnixNow + 86'400);
  EXPECT_TRUE(node->network.snapshot().empty());
}

TEST_F(PeerTest, LoopbackPeersAreDisconnectedButNeverBanned) {
  for (const char* as_text : {"127.0.0.5:4000", "[::1]:4000"}) {
    const std::string as = as_text;
    recorder.lines.clear();
    ASSERT_TRUE(connect(as));
    send("score100");
    EXPECT_TRUE(ends_after_version());
    EXPECT_EQ(recorder.lines, (std::vector<std::string>{"disconnecting " + as + ": decode error: trailing data\n"}));
  }
  EXPECT_TRUE(node->network.bans.empty());
}

TEST_F(PeerTest, PayloadLimitsBeforeAndAfterTheHandshake) {
  ASSERT_TRUE(connect("203.0.113.7:4000"));
  send("probe", Bytes(1024, 7));
  ASSERT_TRUE(recorder.wait_messages(1));
  send_refused("probe", Bytes(1025, 7));
  EXPECT_TRUE(ends_after_version());

  recorder.messages.clear();
  ASSERT_TRUE(connect("203.0.113.7:4001"));
  send("handshake");
  send("probe", Bytes(net::kMaxPayload, 7));
  ASSERT_TRUE(recorder.wait_messages(2));
  EXPECT_EQ(recorder.messages.back(), (std::pair<std::string, size_t>{"probe", net::kMaxPayload}));
  send_refused("probe", Bytes(net::kMaxPayload + 1, 7));
  EXPECT_TRUE(ends_after_version());
  EXPECT_EQ(recorder.messages.size(), 2u);
  EXPECT_TRUE(recorder.lines.empty());  // frame faults end the connection silently
}

TEST_F(PeerTest, QuietEndAndFarEndClosing) {
  ASSERT_TRUE(connect("203.0.113.7:4000"));
  send("quiet");
  EXPECT_TRUE(ends_after_version());

  // The far end stops reading, then closes while our writer is deep in a send.
  ASSERT_TRUE(connect("203.0.113.7:4001"));
  auto peer = only_peer();
  ASSERT_TRUE(peer);
  const auto big = std::make_shared<const Bytes>(net::frame_message(node->params.magic, "block", Bytes(2'000'000)));
  for (int i = 0; i < 4; ++i) peer->enqueue(big);
  far.close();
  EXPECT_TRUE(node->wait_threads(deadline()));
  EXPECT_FALSE(peer->connected.load());
  EXPECT_TRUE(node->network.snapshot().empty());
}

TEST_F(PeerTest, DisconnectEndsBothThreadsAndDropsEntries) {
  ASSERT_TRUE(connect("203.0.113.7:4000"));
  auto peer = only_peer();
  ASSERT_TRUE(peer);
  Hash256 mine, other;
  mine.bytes[0] = 1;
  other.bytes[0] = 2;
  node->network.blocks_in_flight[mine] = {peer->id, 0};
  node->network.blocks_in_flight[other] = {peer->id + 100, 0};
  EXPECT_EQ(node->running_threads().size(), 2u);
  peer->disconnect();
  EXPECT_TRUE(node->wait_threads(deadline()));
  EXPECT_TRUE(node->network.snapshot().empty());
  EXPECT_EQ(node->network.blocks_in_flight.size(), 1u);
  EXPECT_EQ(node->network.blocks_in_flight.count(other), 1u);
}

TEST_F(PeerTest, StopSetRefusesAndCloses) {
  node->stop = true;
  EXPECT_FALSE(connect("203.0.113.7:4000"));
  EXPECT_TRUE(node->network.snapshot().empty());
  EXPECT_TRUE(node->running_threads().empty());
  std::array<uint8_t, 16> buffer{};
  auto got = far.receive(buffer);
  EXPECT_TRUE(!got.ok() || *got == 0);  // closed without a word
}

TEST(PeerQueue, ByteAndFrameBounds) {
  Peer peer(1, addr("203.0.113.7:1"), false, 0, nullptr);
  peer.queued_bytes = Peer::kMaxQueuedBytes - 10;
  peer.enqueue(std::make_shared<const Bytes>(Bytes(10)));
  EXPECT_TRUE(peer.connected.load());
  EXPECT_EQ(peer.send_queue.size(), 1u);
  peer.enqueue(std::make_shared<const Bytes>(Bytes(1)));
  EXPECT_FALSE(peer.connected.load());
  EXPECT_EQ(peer.send_queue.size(), 1u);
  EXPECT_EQ(peer.queued_bytes.load(), Peer::kMaxQueuedBytes + 1);  // the refused length stays counted

  Peer second(2, addr("203.0.113.7:1"), false, 0, nullptr);
  const auto frame = std::make_shared<const Bytes>(Bytes(1));
  for (size_t i = 0; i < Peer::kQueueCapacity; ++i) second.enqueue(frame);
  EXPECT_TRUE(second.connected.load());
  second.enqueue(frame);
  EXPECT_FALSE(second.connected.load());
  EXPECT_EQ(second.send_queue.size(), Peer::kQueueCapacity);

  Peer third(3, addr("203.0.113.7:1"), false, 0, nullptr);
  third.send_queue.close_receiver();
  third.enqueue(frame);
  EXPECT_FALSE(third.connected.load());
}

TEST(PeerText, SanitizeNormalizeAndGroups) {
  EXPECT_EQ(net::sanitize_user_agent("/fenk:0.5.9/"), "/fenk:0.5.9/");
  EXPECT_EQ(net::sanitize_user_agent("a\tb\x7f" "c\xef\xbf\xbd" "d~ "), "abcd~ ");
  SocketAddress mapped = addr("[::ffff:198.51.100.9]:9483");
  mapped.flow_label = 5;
  EXPECT_EQ(net::normalize_address(mapped), addr("198.51.100.9:9483"));
  SocketAddress v6 = addr("[2001:db8::1]:1");
  v6.flow_label = 7;
  v6.scope_id = 3;
  EXPECT_EQ(net::normalize_address(v6), addr("[2001:db8::1]:1"));
  EXPECT_EQ(net::normalize_address(addr("192.0.2.1:1")), addr("192.0.2.1:1"));
  std::vector<PeerRef> peers;
  for (const char* a : {"192.0.2.1:1", "192.0.3.1:2", "192.1.2.1:1", "[2001:db8::1]:1", "[2001:db8:1::1]:1"}) {
    peers.push_back(std::make_shared<Peer>(peers.size() + 1, addr(a), false, 0, nullptr));
  }
  EXPECT_EQ(net::address_groups(peers), (net::GroupSet{{192, 0}, {192, 1}, {0x20, 0x01, 0x0d, 0xb8}}));
}

}  // namespace
}  // namespace fenk
