// A regtest node for the miner's tests: a chain in memory at its genesis block, the saved wallet of
// the wallet tests, and the lines the node writes to standard error caught.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/node.h"
#include "tests/chain/chain_fixture.h"
#include "tests/wallet/wallet_fixture.h"

namespace fenk::testing_miner {

// Thread-safe list of lines.
class Lines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> get() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct MinerNode {
  testing_chain::ChainBuilder builder;
  testing::MemoryWallet wallet{Params::regtest()};
  Lines errors;
  std::shared_ptr<Node> node;

  explicit MinerNode(uint32_t threads = 1, bool enabled = false, bool solo = true) {
    NodeParts parts;
    parts.params = Params::regtest();
    parts.chain = builder.open();
    parts.wallet = std::make_unique<Wallet>(std::move(wallet.wallet));
    parts.miner_threads = threads;
    parts.generate = enabled;
    parts.solo = solo;
    node = std::make_shared<Node>(std::move(parts));
    node->network.error_sink = [this](std::string_view line) { errors.add(line); };
  }
  ~MinerNode() {
    if (node) stop();
  }

  // Sets the stop flag and waits for the node's threads; false when one still runs after 10 s.
  bool stop() {
    node->stop = true;
    return node->wait_threads(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }

  uint32_t height() { return node->chain.lock()->tip_height(); }
  Hash256 tip() { return node->chain.lock()->tip_hash(); }
};

// Polls `done` every 5 ms for at most `limit`; gives its last answer.
inline bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace fenk::testing_miner
