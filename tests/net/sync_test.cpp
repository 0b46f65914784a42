// Two regtest nodes in one process, each with its own folder and loopback port, finding each other
// and synchronising over the real network threads. Every wait is bounded by a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "src/net.h"
#include "src/node.h"
#include "tests/net/node_fixture.h"

namespace fenk {
namespace {

using testing_net::NodeOptions;
using testing_net::PowBlocks;
using testing_net::TestNode;

// Polls every 20 ms until `done` holds or `seconds` pass (a bound for slow sanitizer builds, not a
// measure of speed).
bool eventually(const std::function<bool()>& done, int seconds = 600) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A 2,100-block chain on genesis, made once per run and submitted to each node that needs it.
const std::vector<Block>& long_chain(TestNode& t) {
  static const std::vector<Block> blocks = testing_net::blocks_on_genesis(t).take(2100);
  return blocks;
}

void give_chain(TestNode& t) {
  for (const Block& b : long_chain(t)) ASSERT_TRUE(t.node->submit_block(b, true).ok());
}

std::string manual_text(const TestNode& t) { return "127.0.0.1:" + std::to_string(t.port()); }

TEST(TwoNodes, SyncListEachOtherAndRedialFromThePeersFile) {
  TestNode a;
  give_chain(a);
  ASSERT_EQ(a.active_length(), 2101u);
  a.start_network();
  ASSERT_NE(a.port(), 0);

  std::filesystem::path saved;
  {
    TestNode b(NodeOptions{false, {manual_text(a)}, true});
    b.start_network();
    ASSERT_TRUE(eventually([&] { return b.tip() == a.tip(); })) << b.active_length();
    {
      auto ca = a.node->chain.lock();
      auto cb = b.node->chain.lock();
      EXPECT_EQ(ca->active(), cb->active());
    }
    ASSERT_TRUE(eventually([&] {
      const auto pa = a.node->network.peer_info(a.clock->monotonic_nanos());
      const auto pb = b.node->network.peer_info(b.clock->monotonic_nanos());
      return pa.size() == 1 && pb.size() == 1 && pa[0].ping_ms && pb[0].ping_ms;
    }, 30));
    const auto pa = a.node->network.peer_info(a.clock->monotonic_nanos());
    const auto pb = b.node->network.peer_info(b.clock->monotonic_nanos());
    EXPECT_TRUE(pa[0].inbound);
    EXPECT_FALSE(pb[0].inbound);
    EXPECT_EQ(pb[0].addr, manual_text(a));
    EXPECT_EQ(pa[0].agent, "/fenk:0.5.9/");
    EXPECT_EQ(pb[0].height, 2100u);
    const uint64_t later = b.clock->unix_seconds() + 100;  // past the book's back-off
    b.stop();
    saved = a.dir / "b-peers.json";
    std::filesystem::copy_file(b.dir / "peers.json", saved);
    ASSERT_TRUE(eventually([&] { return a.node->network.peer_info(0).empty(); }, 30));

    // Restarted without manual peers: the book leads it back to the node it reached.
    TestNode again(NodeOptions{false, {}, false, saved});
    again.clock->set_unix(later);
    again.start_network();
    ASSERT_TRUE(eventually([&] { return again.tip() == a.tip(); })) << again.active_length();
    EXPECT_EQ(testing_net::book_of(*again.node).at(testing_net::addr(manual_text(a))).fails, 0u);
  }
}

TEST(TwoNodes, ConnectFinishingWhileStoppingIsClosedAndCounted) {
  TestNode a;
  a.start_network();
  TestNode b;
  const SocketAddress target = testing_net::addr(manual_text(a));
  {
    std::lock_guard lock(b.node->network.book_mutex);
    b.node->network.addr_book[target] = AddrInfo{1, 0, 0, 0};
  }
  b.node->stop = true;
  net::connect_to(b.node, target);
  ASSERT_TRUE(eventually([&] { return b.node->network.pending_connects.load() == 0; }, 30));
  EXPECT_TRUE(b.node->network.snapshot().empty());
  EXPECT_EQ(b.node->network.addr_book.at(target).fails, 1u);
  EXPECT_EQ(b.node->network.addr_book.at(target).tried, b.clock->unix_seconds());
}

}  // namespace
}  // namespace fenk

namespace fenk {
namespace {

TEST(NetworkStart, NoListenerPortInUseAndPortZero) {
  TestNode quiet;
  net::start(quiet.node, std::nullopt);
  EXPECT_EQ(quiet.port(), 0);
  EXPECT_EQ(quiet.node->running_threads(), std::vector<std::string>{"network maintenance"});

  TestNode first;
  first.start_network();
  ASSERT_NE(first.port(), 0);  // port 0: the system's choice is announced
  TestNode second;
  const SocketAddress taken = testing_net::addr(manual_text(first));
  net::start(second.node, taken);
  EXPECT_EQ(second.port(), 0);
  const auto lines = second.lines->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Cannot listen on " + taken.to_string() + ": ", 0), 0u) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(". Incoming connections are disabled.\n")) << lines[0];
  EXPECT_EQ(second.node->running_threads(), std::vector<std::string>{"network maintenance"});
}

}  // namespace
}  // namespace fenk

namespace fenk {
namespace {

bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return done();
}

TEST(MaintenanceLoop, MempoolRequestsWaitForSyncThenGoOncePerHandshakedPeer) {
  TestNode t(NodeOptions{false, {}, true});
  auto ready = testing_net::add_fake_peer(*t.node, "203.0.113.7:1", true, true);
  auto halfway = testing_net::add_fake_peer(*t.node, "203.0.113.8:1", true, false);
  {
    PowBlocks maker = testing_net::blocks_on_genesis(t);
    std::vector<BlockHeader> headers;
    for (int i = 0; i < 5; ++i) headers.push_back(maker.next_header());
    ASSERT_TRUE(t.node->accept_headers(headers).ok());  // far ahead of the tip: not synced
  }
  t.node->network.want_mempool = true;
  net::start(t.node, std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // three ticks or so
  EXPECT_TRUE(t.node->network.want_mempool.load());
  EXPECT_TRUE(testing_net::drain(*t.node, *ready).empty());
  // More than 180 s without block data: synced. The handshake time-out drops the other peer.
  t.clock->advance_nanos(181 * net::kNanosPerSecond);
  ASSERT_TRUE(wait_for([&] { return !t.node->network.want_mempool.load(); }));
  std::vector<net::Message> got;
  ASSERT_TRUE(wait_for([&] {
    for (auto& m : testing_net::drain(*t.node, *ready)) got.push_back(std::move(m));
    size_t mempools = 0;
    for (const auto& m : got) mempools += m.command == net::kMempool ? 1 : 0;
    return mempools == 1;
  }));
  EXPECT_FALSE(halfway->connected.load());
  EXPECT_TRUE(testing_net::drain(*t.node, *halfway).empty());
  // The periodic work ran too: the book was saved and the one handshaked peer asked for headers.
  ASSERT_TRUE(wait_for([&] {
    for (auto& m : testing_net::drain(*t.node, *ready)) got.push_back(std::move(m));
    for (const auto& m : got) {
      if (m.command == net::kGetheaders) return true;
    }
    return false;
  }));
  EXPECT_TRUE(std::filesystem::exists(t.dir / "peers.json"));
}

}  // namespace
}  // namespace fenk
