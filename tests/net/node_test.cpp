// The node object: counted threads, the guarded chain, the miner's control block, the shared
// proof-of-work hashers and the send queue's back-pressure wait.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "src/net.h"
#include "src/node.h"
#include "src/pow.h"
#include "tests/wallet/temp_folder.h"

namespace fenk {
namespace {

// Builds a node on a fresh regtest chain stored in the test's folder, so the folder has to be
// declared before the node and outlive it. A failed open is recorded and gives null, because an
// ASSERT cannot return from a helper that yields a value; callers therefore ASSERT on the result.
std::shared_ptr<Node> make_node(const testing::TempFolder& dir) {
  auto chain = Chain::open(Params::regtest(), dir.path() / "chain.db");
  EXPECT_TRUE(chain.ok());
  if (!chain.ok()) return nullptr;
  NodeParts parts;
  parts.params = Params::regtest();
  parts.data_dir = dir.path();
  parts.chain = std::move(chain).value();
  parts.miner_threads = 3;
  parts.solo = true;
  return std::make_shared<Node>(std::move(parts));
}

std::chrono::steady_clock::time_point later() { return std::chrono::steady_clock::now() + std::chrono::seconds(20); }

// Threads wait here until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;
  // The flag is tested under the mutex before sleeping, so an open() that came first is not
  // missed. A time-out returns without any report, which lets a held thread end even when a test
  // fails before opening the gate.
  void wait() {
    std::unique_lock lock(mutex);
    opened_cv.wait_until(lock, later(), [&] { return opened; });
  }
  void open() {
    {
      std::lock_guard lock(mutex);
      opened = true;
    }
    opened_cv.notify_all();
  }
};

TEST(NodeThreads, OnlyLongLivedThreadsAreCounted) {
  testing::TempFolder dir;
  auto node = make_node(dir);
  ASSERT_TRUE(node);
  auto gate = std::make_shared<Gate>();
  // The gate is captured by shared pointer, so it stays valid for a thread that outlasts the test
  // body.
  node->spawn("network listener", [gate] { gate->wait(); });
  node->spawn("connect", [gate] { gate->wait(); }, ThreadKind::ShortLived);
  EXPECT_EQ(node->running_threads(), (std::vector<std::string>{"network listener"}));
  // A deadline of now turns the wait into a poll; it fails because the listener is still held at
  // the gate.
  EXPECT_FALSE(node->wait_threads(std::chrono::steady_clock::now()));
  gate->open();
  EXPECT_TRUE(node->wait_threads(later()));
  EXPECT_TRUE(node->running_threads().empty());
}

TEST(NodeThreads, ThreadKeepsTheNodeAlive) {
  testing::TempFolder dir;
  auto node = make_node(dir);
  ASSERT_TRUE(node);
  std::weak_ptr<Node> weak = node;
  auto gate = std::make_shared<Gate>();
  auto done = std::make_shared<Gate>();
  // The body captures only the gates, so whatever keeps the node alive after the reset below has
  // to come from spawn itself.
  node->spawn("maintenance", [gate, done] {
    gate->wait();
    done->open();
  });
  node.reset();
  EXPECT_FALSE(weak.expired());
  gate->open();
  // This gate opens inside the thread's body, before the thread releases the node, so expiry still
  // has to be polled for: 2000 steps of 10 ms, about 20 seconds.
  done->wait();
  // The thread lets go of the node as its last act; the node must not outlive the test's folder.
  for (int i = 0; i < 2000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(weak.expired());
}

TEST(NodeFields, StartValuesAndGuards) {
  testing::TempFolder dir;
  auto node = make_node(dir);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->miner.status(), "Off");
  EXPECT_EQ(node->miner.hash_rate(), 0.0);
  EXPECT_EQ(node->miner.job_counter.load(), 1u);
  EXPECT_EQ(node->miner.threads.load(), 3u);
  EXPECT_FALSE(node->miner.enabled.load());
  EXPECT_TRUE(node->miner.solo);
  node->miner.set_status(Miner::kMining);
  node->miner.set_hash_rate(12.5);
  EXPECT_EQ(node->miner.status(), "Mining");
  EXPECT_EQ(node->miner.hash_rate(), 12.5);
  EXPECT_FALSE(node->last_error().has_value());
  node->set_last_error("Storage problem: x. Check that the disk is not full, then restart.");
  EXPECT_EQ(node->last_error(), "Storage problem: x. Check that the disk is not full, then restart.");
  EXPECT_FALSE(node->stop.load());
  {
    auto chain = node->chain.lock();
    EXPECT_EQ(chain->active().size(), 1u);
  }
  EXPECT_EQ(node->wallet.lock().get(), nullptr);
  // After one check the pool holds one idle hasher, so the check gives back what it used.
  EXPECT_TRUE(pow::check_pow(node->params, node->pow_hashers, node->params.genesis.header));
  EXPECT_EQ(node->pow_hashers.idle_count(), 1u);
}

TEST(NodeFields, SendQueueWait) {
  testing::TempFolder dir;
  auto node = make_node(dir);
  ASSERT_TRUE(node);
  Peer peer(1, *SocketAddress::parse("203.0.113.7:1"), false, 0, nullptr);
  // Exactly at the mark does not wait; one byte more would, and nothing here drains the queue, so
  // only stop or a disconnect can end it.
  peer.queued_bytes = net::kSendQueueHighWater;
  EXPECT_TRUE(net::wait_send_queue(*node, peer));
  peer.queued_bytes = net::kSendQueueHighWater + 1;
  node->stop = true;
  EXPECT_FALSE(net::wait_send_queue(*node, peer));
  // Cleared so that the last refusal can come only from the disconnect.
  node->stop = false;
  peer.disconnect();
  EXPECT_FALSE(net::wait_send_queue(*node, peer));
}

}  // namespace
}  // namespace fenk
