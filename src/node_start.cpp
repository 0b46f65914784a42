// Node assembly, the maintenance loop and the orderly shutdown.
#include <chrono>
#include <thread>

#include "src/lib/worker_pool.h"
#include "src/node.h"
#include "src/node_options.h"
#include "src/platform/console.h"
#include "src/platform/file.h"
#include "src/platform/process.h"

namespace fenk {
namespace {

// Given to each wallet sync of the maintenance loop, which runs with the chain and wallet locks
// held. A sync that is not finished is continued in the next round.
constexpr uint32_t kSyncBudget = 25;
constexpr uint64_t kRebroadcastNanos = 60'000'000'000;
constexpr uint64_t kExpiryNanos = 600'000'000'000;
// One deadline for all threads together at shutdown, not a wait for each.
constexpr auto kThreadWait = std::chrono::seconds(10);

void print_error(const std::string& text) { platform::write_text(platform::Stream::Error, text + "\n"); }

}  // namespace

namespace node {

// The miner's thread count: the option, else half the processors; at least 1, at most all of them.
uint32_t miner_thread_count(std::optional<uint32_t> option, unsigned processors) {
  // With 8 processors, no option gives 4 threads and 16 is cut to 8. With 1 processor the half
  // rounds down to 0 and is raised to 1, as is an explicit 0.
  const uint32_t cap = processors == 0 ? 1 : processors;
  const uint32_t wanted = option ? *option : cap / 2;
  if (wanted == 0) return 1;
  return std::min(wanted, cap);
}

}  // namespace node

// Opens storage first and starts activity last: each error returned here comes before the node
// object exists, so net::start and miner::start run only with an open chain and wallet.
Result<std::shared_ptr<Node>, std::string> Node::start(const Config& config) {
  (void)WorkerPool::process();
  if (auto made = platform::create_directories(config.data_dir); !made)
    return Err{"Cannot create " + platform::path_text(config.data_dir) + ": " + made.error().text};
  TOLV_TRY_ASSIGN(auto chain, Chain::open(config.params, config.data_dir / "chain.db"));
  TOLV_TRY_ASSIGN(auto wallet, Wallet::open(config.data_dir / "wallet.dat", config.params));

  NodeParts parts;
  parts.params = config.params;
  parts.data_dir = config.data_dir;
  parts.chain = std::move(chain);
  parts.wallet = std::make_unique<Wallet>(std::move(wallet));
  parts.manual_peers = config.peers;
  parts.connect_only = config.connect_only;
  parts.miner_threads = node::miner_thread_count(config.threads, platform::processor_count());
  parts.generate = config.gen;
  parts.solo = config.solo;
  auto node = std::make_shared<Node>(std::move(parts));

  net::start(node, config.listen);
  miner::start(node);

  // The closure holds a shared_ptr, so the node outlives the loop; the loop ends only once stop is
  // set.
  node->spawn("maintenance", [node] { maintenance_loop(node); });
  return node;
}

void Node::maintenance_loop(const std::shared_ptr<Node>& node) {
  const platform::Clock& clock = *node->clock;
  uint64_t last_expiry = clock.monotonic_nanos();
  // Empty at first, so the first resubmission happens as soon as wallet and chain are caught up,
  // whereas the first expiry waits a full ten minutes.
  std::optional<uint64_t> last_rebroadcast;
  while (!node->stop) {
    bool caught_up = true;
    // Carries the ids out of the locked block, so relaying happens with neither lock held.
    std::vector<Hash256> to_relay;
    {
      // Chain before wallet, the same order as in the payment methods and shutdown; taking them
      // the other way round could deadlock.
      auto chain = node->chain.lock();
      auto wallet = node->wallet.lock();
      if (auto synced = wallet->sync(*chain, kSyncBudget); synced) {
        caught_up = *synced;
      } else {
        // caught_up stays true after a failed sync, so the next try comes after 200 ms instead of
        // 2.
        print_error(synced.error().to_string());
      }
      wallet->autosave();
      const uint64_t now = clock.monotonic_nanos();
      if (caught_up && chain->is_synced() && (!last_rebroadcast || now - *last_rebroadcast > kRebroadcastNanos)) {
        last_rebroadcast = now;
        to_relay = wallet->resubmit_unconfirmed(*chain);
      }
    }
    // Peers that saw them before are sent them again.
    for (const Hash256& txid : to_relay) net::relay_tx(*node, txid, true);
    if (const uint64_t now = clock.monotonic_nanos(); now - last_expiry > kExpiryNanos) {
      last_expiry = now;
      node->chain.lock()->expire_mempool();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(caught_up ? 200 : 2));
  }
}

bool Node::shutdown() {
  stop = true;
  // Only the first call does the work; a later one returns true at once, even while the first is
  // still running.
  if (shutdown_done.exchange(true)) return true;
  network.wake_listener();
  network.disconnect_all();
  net::save_peers(*this);
  // Threads get the chance to finish before the wallet is saved and the chain closed. Running out
  // of time is reported but neither stops the shutdown nor makes the result false.
  if (!wait_threads(std::chrono::steady_clock::now() + kThreadWait)) {
    std::string names;
    for (const std::string& name : running_threads()) names += (names.empty() ? "" : ", ") + name;
    print_error("still running at shutdown: " + names);
  }
  // Turns false when the wallet save or the chain flush fails; one failure does not keep the other
  // step from being tried, and the chain is closed in either case.
  bool ok = true;
  // Held to the end (released only by the node's destructor): nothing reaches the chain after it
  // is closed.
  closing_chain_.emplace(this->chain.lock());
  auto& chain = *closing_chain_;
  {
    auto wallet = this->wallet.lock();
    if (wallet.get() != nullptr) {
      if (auto saved = wallet->save(); !saved) {
        print_error(saved.error());
        ok = false;
      }
    }
  }
  if (auto flushed = chain->flush(); !flushed) {
    print_error(flushed.error().to_string());
    ok = false;
  }
  chain->close();
  return ok;
}

}  // namespace fenk
