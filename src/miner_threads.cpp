// The miner's threads: the coordinator deciding the status, keeping the job fresh and the hash rate
// smoothed and submitting found blocks; the workers searching nonces; and regtest generation.
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include "src/miner.h"
#include "src/node.h"
#include "src/platform/console.h"
#include "src/platform/process.h"
#include "src/pow.h"

namespace fenk {

uint64_t Miner::raise_job_counter() {
  const uint64_t before = job_counter.fetch_add(1);
  // The atomic add wraps silently, so the old value is tested: at the maximum, the counter has
  // just become 0 and old ids could come round again.
  if (before == std::numeric_limits<uint64_t>::max()) fatal("miner: job counter overflow");
  return before + 1;
}

void Miner::hand_over(Block block) {
  {
    std::lock_guard lock(found_mutex_);
    found_.push_back(std::move(block));
  }
  found_ready_.notify_all();
}

std::vector<Block> Miner::take_found(std::chrono::milliseconds timeout) {
  std::unique_lock lock(found_mutex_);
  // The predicate is tested before waiting, so blocks queued while the coordinator was busy return
  // at once; a timeout leaves it false and the result is empty.
  found_ready_.wait_for(lock, timeout, [&] { return !found_.empty(); });
  std::vector<Block> out(std::make_move_iterator(found_.begin()), std::make_move_iterator(found_.end()));
  // Moving the elements out leaves moved-from blocks in the deque; without the clear the next call
  // would hand them over again.
  found_.clear();
  return out;
}

void Miner::wake_coordinator() {
  std::lock_guard lock(found_mutex_);
  found_ready_.notify_all();
}

namespace miner {
namespace {

using namespace std::chrono_literals;

// The wallet lock ends with this call, so make_job and generate no longer hold it when they take
// the chain lock.
Program payout_program(Node& node) {
  auto w = node.wallet.lock();
  if (w.get() == nullptr) fatal("miner: the node has no wallet");
  return wallet::program_at(w->record.programs, 0);
}

U256 target_of(uint32_t bits) {
  const std::optional<U256> target = pow::target_from_bits(bits);
  if (!target) fatal("miner: template bits do not decode");
  return *target;
}

// A new job in place of the old one. The raise retires the old job before the template is built.
void make_job(Node& node) {
  Miner& m = node.miner;
  const Program payout = payout_program(node);
  auto job = std::make_shared<MinerJob>();
  // If the counter is raised again while the template is being built, this id is already stale: a
  // job made as 7 under a counter of 8 is published but no worker hashes it.
  job->job_id = m.raise_job_counter();
  {
    auto c = node.chain.lock();
    job->block = c->block_template(payout);
  }
  job->target = target_of(job->block.header.bits);
  std::shared_ptr<const MinerJob> old;  // freed after the lock is released
  std::unique_lock lock(m.job_mutex);
  old = std::move(m.job);
  m.job = std::move(job);
}

void print_out(const Hooks& hooks, const std::string& line) {
  if (hooks.out) {
    hooks.out(line);
    return;
  }
  platform::write_text(platform::Stream::Output, line);
}

}  // namespace

std::string_view decide_status(bool enabled, size_t connections, bool solo, uint64_t now, CoordinatorState& state,
                               const std::function<bool()>& synced) {
  if (!enabled) return Miner::kOff;
  if (connections > 0) {
    // The checking period runs from the first cycle that sees a connection and restarts only after
    // the count was seen at 0: first seen at 10 s, the status stays Checking until 13 s.
    if (!state.connections_seen) state.connections_seen = now;
    if (now - *state.connections_seen < kCheckingNanos) return Miner::kChecking;
  } else {
    state.connections_seen.reset();
    if (!solo) return Miner::kWaitingConnection;
  }
  return synced() ? Miner::kMining : Miner::kWaitingChain;
}

// Requires made <= now, since an unsigned difference below zero wraps to a huge age.
bool job_expired(uint64_t made, uint64_t now) { return now - made > kJobAgeNanos; }

double smoothed_rate(double stored, uint64_t count, double seconds, bool mining) {
  if (!mining) return 0.0;
  const double sample = static_cast<double>(count) / seconds;
  // A stored 0.0 means there is no earlier rate, so the first sample counts in full; later a
  // stored 1000 and a sample of 500 give 700 + 150 = 850.
  return stored != 0.0 ? 0.7 * stored + 0.3 * sample : sample;
}

void coordinator_cycle(Node& node, CoordinatorState& state, uint64_t now) {
  Miner& m = node.miner;
  // The chain lock is taken and released inside, before the status mutex.
  const std::string_view status = decide_status(m.enabled.load(), node.network.connection_count(), m.solo, now, state,
                                                [&] { return node.chain.lock()->is_synced(); });
  m.set_status(status);
  const bool mining = status == Miner::kMining;

  if (!mining) {
    std::shared_ptr<const MinerJob> old;
    {
      std::unique_lock lock(m.job_mutex);
      old = std::move(m.job);
      m.job.reset();
    }
    // Workers look only at the counter: without a raise they would hash the dropped job on.
    if (old) m.raise_job_counter();
  } else {
    // Read and cleared in one step before the build, so a tip change during make_job sets the flag
    // again and the next cycle renews the job.
    bool renew = m.new_tip.exchange(false);
    if (!renew) {
      // This shared lock must end with its block: make_job takes the same mutex exclusively and
      // would deadlock against it.
      std::shared_lock lock(m.job_mutex);
      renew = !m.job || job_expired(state.job_made, now);
    }
    if (renew) {
      make_job(node);
      state.job_made = now;
    }
  }

  if (now - state.rate_updated >= kRateNanos) {
    // Reading and zeroing in one step loses no hash a worker adds meanwhile; it falls into the
    // next sample. The guard above also keeps the divisor at 2 seconds or more.
    const uint64_t count = m.hash_counter.exchange(0);
    const double seconds = static_cast<double>(now - state.rate_updated) / 1e9;
    m.set_hash_rate(smoothed_rate(m.hash_rate(), count, seconds, mining));
    state.rate_updated = now;
  }
}

void submit_found(Node& node, const std::vector<Block>& blocks, const Hooks& hooks) {
  for (const Block& block : blocks) {
    auto submitted = hooks.submit ? hooks.submit(node, block) : node.submit_block(block, true);
    if (submitted) {
      print_out(hooks, "found block " + block.header.block_hash().to_hex() + "\n");
    } else if (submitted.error().kind() == ChainError::Kind::Storage) {
      node.report_storage_failure(submitted.error().message());
    } else {
      node.network.error_sink("mined block rejected: " + submitted.error().to_string() + "\n");
      // The raise stops the workers on the refused job at once; the flag makes the next mining
      // cycle build another, which would otherwise wait until the job is over 30 s old.
      node.miner.raise_job_counter();
      node.miner.new_tip.store(true);
    }
  }
}

void coordinator_thread(Node& node, const Hooks& hooks) {
  CoordinatorState state;
  state.job_made = state.rate_updated = node.clock->monotonic_nanos();
  while (!node.stop) {
    coordinator_cycle(node, state, node.clock->monotonic_nanos());
    submit_found(node, node.miner.take_found(50ms), hooks);
  }
}

void worker_thread(Node& node, uint32_t index, const Hooks& hooks) {
  Miner& m = node.miner;
  std::unique_ptr<PowHasher> hasher;
  bool lowered = false;     // once lowered, never raised: an unprivileged thread could not
  uint64_t handed_job = 0;  // the job whose block this worker handed over; ids start above 1
  while (!node.stop) {
    std::shared_ptr<const MinerJob> job;
    {
      std::shared_lock lock(m.job_mutex);
      // The copied pointer keeps the job alive while this worker hashes it, even after the
      // coordinator has replaced it.
      job = m.job;
    }
    const bool may_hash = m.enabled.load() && index < m.threads.load();
    if (!may_hash || !job || job->job_id != m.job_counter.load() || job->job_id == handed_job) {
      job.reset();
      // The hasher is kept through short gaps between jobs and freed only when this worker may not
      // hash.
      if (!may_hash) hasher.reset();
      std::this_thread::sleep_for(m.enabled.load() ? 10ms : 200ms);
      continue;
    }
    if (!hasher) hasher = std::make_unique<PowHasher>(node.params);
    if (!lowered) {
      platform::lower_thread_priority();
      lowered = true;
    }
    BlockHeader header = job->block.header;
    // Workers share one job, so each starts at a random nonce to avoid repeating the others'
    // search.
    header.nonce = net::random_u64();
    while (m.job_counter.load() == job->job_id) {
      if (!m.enabled.load() || index >= m.threads.load() || node.stop) break;
      const Hash256 hash = hooks.hash ? hooks.hash(*hasher, header) : hasher->hash(header);
      m.hash_counter.fetch_add(1);
      if (pow::meets_target(hash, job->target)) {
        Block block = job->block;
        block.header = header;
        handed_job = job->job_id;
        m.hand_over(std::move(block));
        break;
      }
      ++header.nonce;  // wraps at 2^64
    }
  }
}

void start(const std::shared_ptr<Node>& node, const Hooks& hooks) {
  Node* n = node.get();  // each spawned thread holds the node itself
  node->spawn("miner coordinator", [n, hooks] { coordinator_thread(*n, hooks); });
  const unsigned workers = platform::processor_count();
  // One worker per processor starts whatever the configured count, so raising `threads` later
  // needs no new thread; a count above the processor number adds none.
  for (uint32_t i = 0; i < workers; ++i)
    node->spawn("miner worker " + std::to_string(i), [n, i, hooks] { worker_thread(*n, i, hooks); });
}

Result<std::vector<Hash256>, std::string> generate(Node& node, uint64_t count) {
  PowHasher hasher(node.params);
  std::vector<Hash256> hashes;
  for (uint64_t k = 0; k < count; ++k) {
    if (node.stop) return hashes;
    const Program payout = payout_program(node);
    Block block;
    {
      auto c = node.chain.lock();
      block = c->block_template(payout);
    }
    const U256 target = target_of(block.header.bits);
    while (!pow::meets_target(hasher.hash(block.header), target)) {
      if (node.stop) return hashes;
      if (block.header.nonce == std::numeric_limits<uint64_t>::max()) fatal("generate: nonce overflow");
      ++block.header.nonce;
    }
    // Taken before the block is moved into submit_block.
    const Hash256 hash = block.header.block_hash();
    if (auto submitted = node.submit_block(std::move(block), true); !submitted) return Err{submitted.error().to_string()};
    hashes.push_back(hash);
  }
  return hashes;
}

}  // namespace miner
}  // namespace fenk
