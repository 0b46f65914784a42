/*
 * Runs the node's threads and takes headers, blocks and transactions into the chain. A block's
 * header is stored first, then its data is processed under the chain lock; a transaction enters
 * the memory pool and is then shown to the wallet. Announcements to peers follow once those locks
 * are released, because the relay code takes locks of its own. The mutexes are not recursive, so a
 * caller already holding the chain or wallet lock would deadlock.
 */
#include "src/node.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

namespace fenk {
namespace {

std::shared_ptr<const platform::Clock> clock_or_system(std::shared_ptr<const platform::Clock> clock) {
  if (clock) return clock;
  // The system clock lives as long as the process: share it without owning it.
  return std::shared_ptr<const platform::Clock>(&platform::system_clock(), [](const platform::Clock*) {});
}

}  // namespace

Node::Node(NodeParts parts)
    : params(std::move(parts.params)),
      data_dir(std::move(parts.data_dir)),
      clock(clock_or_system(std::move(parts.clock))),
      miner(parts.miner_threads, parts.generate, parts.solo),
      network(std::move(parts.manual_peers), parts.connect_only),
      chain(std::move(parts.chain)),
      wallet(std::move(parts.wallet)) {}

Node::~Node() = default;

// The name is recorded before the thread starts, so a wait_threads call right after this one
// already counts it. The node must be owned by a shared_ptr, or shared_from_this throws; that
// rules out calling this from the constructor. An exception that leaves `body` ends the process.
void Node::spawn(std::string_view name, std::function<void()> body, ThreadKind kind) {
  const bool counted = kind == ThreadKind::LongLived;
  const std::string own_name(name);
  if (counted) {
    std::lock_guard lock(threads_mutex_);
    running_.push_back(own_name);
  }
  auto self = shared_from_this();
  try {
    std::thread([self, body = std::move(body), counted, own_name] {
      body();
      if (counted) {
        std::lock_guard lock(self->threads_mutex_);
        auto& names = self->running_;
        // Names can repeat, as with one "peer reader" per connection, so exactly one entry is
        // removed.
        names.erase(std::find(names.begin(), names.end(), own_name));
        self->threads_done_.notify_all();
      }
    }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

// Must not be called from a long-lived thread: its own name stays listed until its body returns,
// so the wait would always run to the deadline.
bool Node::wait_threads(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(threads_mutex_);
  return threads_done_.wait_until(lock, deadline, [&] { return running_.empty(); });
}

std::vector<std::string> Node::running_threads() {
  std::lock_guard lock(threads_mutex_);
  return running_;
}

Balances Node::wallet_balances() {
  uint32_t tip = 0;
  {
    auto c = chain.lock();
    tip = c->tip_height();
  }
  // The tip may move between the two locks; the sums are then those for the height read above.
  auto w = wallet.lock();
  return w.get() == nullptr ? Balances{} : w->balances(tip);
}

std::optional<std::string> Node::last_error() {
  std::lock_guard lock(last_error_mutex_);
  return last_error_;
}

void Node::set_last_error(std::string text) {
  std::lock_guard lock(last_error_mutex_);
  last_error_ = std::move(text);
}

// The chain lock is dropped during the slow hashing and retaken to store each batch. With 100 new
// headers the batches are 1, 32, 32, 32 and 3. A failure in a later batch leaves the earlier ones
// stored, and a list with nothing new succeeds without hashing.
Result<void, ChainError> Node::accept_headers(const std::vector<BlockHeader>& headers) {
  std::vector<std::pair<Hash256, BlockHeader>> fresh;
  WorkerPool* workers = nullptr;
  {
    auto c = chain.lock();
    auto checked = c->check_headers(headers);
    if (!checked) return Err{checked.error()};
    fresh = std::move(checked).value();
    workers = &c->workers();  // lives as long as the chain
  }
  size_t done = 0;
  size_t batch = 1;  // the first header alone: a peer sending junk costs one hash
  while (done < fresh.size()) {
    const size_t n = std::min(batch, fresh.size() - done);
    const bool passed = workers->parallel_for(
        n, [&](size_t i) { return pow::check_pow(params, pow_hashers, fresh[done + i].second); });
    if (!passed) return Err{ChainError::invalid("insufficient proof of work")};
    std::vector<BlockHeader> part;
    part.reserve(n);
    for (size_t i = 0; i < n; ++i) part.push_back(fresh[done + i].second);
    {
      auto c = chain.lock();
      auto stored = c->accept_headers(part);
      if (!stored) return Err{stored.error()};
    }
    done += n;
    batch = 32;
  }
  return {};
}

Result<void, ChainError> Node::submit_block(Block block, bool requested) {
  // Encoded before the block is moved away; the buffer lives until the inner call returns.
  const Bytes encoding = block.to_bytes();
  return submit_block(std::move(block), encoding, requested);
}

Result<void, ChainError> Node::submit_block(Block block, ByteSpan encoding, bool requested) {
  if (auto headers = accept_headers({block.header}); !headers) return headers;
  bool tip_changed = false;
  std::optional<ChainError> failure;
  {
    auto c = chain.lock();
    // The header was stored just above, so its work can be looked up by hash. A requested block
    // skips this test.
    if (!requested && !c->has_tip_work(block.header.block_hash())) {
      return Err{ChainError::rejected("unrequested block on a weaker branch")};
    }
    const Hash256 before = c->tip_hash();
    auto processed = c->process_block(std::move(block), encoding);
    if (processed) {
      tip_changed = *processed;
    } else {
      // Activation may have committed steps before it failed.
      failure = processed.error();
      tip_changed = c->tip_hash() != before;
    }
  }
  // Runs after the chain lock is released, since announce_tip takes it again. It also comes before
  // the failure is returned, so the miner and the peers hear of a tip that moved despite the
  // error.
  if (tip_changed) {
    miner.raise_job_counter();
    miner.new_tip.store(true);
    net::announce_tip(*this);
  }
  if (failure) return Err{std::move(*failure)};
  return {};
}

// The chain and wallet locks are taken in turn, not together. Once the pool has accepted the
// transaction the call succeeds, even if saving the wallet fails. It is relayed without force, so
// peers already known to have it are skipped.
Result<Hash256, ChainError> Node::submit_transaction(const Transaction& tx) {
  Hash256 txid;
  {
    auto c = chain.lock();
    auto accepted = c->accept_to_mempool(tx);
    if (!accepted) return Err{accepted.error()};
    txid = *accepted;
  }
  {
    auto w = wallet.lock();
    // A failed save leaves the wallet dirty; the next autosave tries again.
    if (w.get() != nullptr && w->scan_transaction(tx, std::nullopt, clock->unix_seconds())) (void)w->save();
  }
  net::relay_tx(*this, txid, false);
  return txid;
}

// Mining stops, but the stop flag is left alone, so the node's threads keep running and the stored
// text can still be queried.
void Node::report_storage_failure(std::string_view message) {
  network.error_sink("storage failure: " + std::string(message) + "\n");
  miner.enabled.store(false);
  set_last_error("Storage problem: " + std::string(message) + ". Check that the disk is not full, then restart.");
}

namespace net {
void save_peers(Node& node) { save_peers(node.network, node.data_dir); }
}  // namespace net

}  // namespace fenk
