// The miner's control block: what the mining threads share with block intake, the RPC commands and
// node assembly; the coordinator and worker threads; regtest generation.
//
// Locks: the job sits under a reader-writer lock; the status text, the hash rate and the queue of
// found blocks each under a mutex of their own; everything else is atomic. No two of these locks
// are held at once, and none is held while the chain lock or the wallet lock is taken: getmininginfo
// reads status and hash_rate under the chain lock. The coordinator never holds the chain lock and
// the wallet lock together, and releases the chain lock before it takes the status mutex.
//
// Priority: workers hash at the lowest priority, which an unprivileged thread cannot raise again, so
// they never submit; a found block goes into the queue, and the coordinator (at normal priority)
// submits it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/lib/u256.h"
#include "src/result.h"
#include "src/types.h"

namespace fenk {

class ChainError;
class Node;
class PowHasher;

// One mining job, immutable once published.
struct MinerJob {
  Block block;          // the template, nonce 0
  uint64_t job_id = 0;  // the job counter's value this job set
  U256 target;          // decoded from the template's bits
};

class Miner {
 public:
  static constexpr std::string_view kOff = "Off";
  static constexpr std::string_view kChecking = "Checking for new blocks";
  static constexpr std::string_view kWaitingConnection = "Waiting for a connection";
  static constexpr std::string_view kWaitingChain = "Waiting for the block chain";
  static constexpr std::string_view kMining = "Mining";

  Miner(uint32_t thread_count, bool enabled_at_start, bool solo_mining)
      : threads(thread_count), enabled(enabled_at_start), solo(solo_mining) {}
  Miner(const Miner&) = delete;
  Miner& operator=(const Miner&) = delete;

  // The smoothed hashes per second.
  double hash_rate() const {
    std::lock_guard lock(hash_rate_mutex_);
    return hash_rate_;
  }
  void set_hash_rate(double rate) {
    std::lock_guard lock(hash_rate_mutex_);
    hash_rate_ = rate;
  }
  // One of the five status texts above.
  std::string status() const {
    std::lock_guard lock(status_mutex_);
    return std::string(status_);
  }
  // Requires: `text` is one of the five status texts (they live as long as the program).
  void set_status(std::string_view text) {
    std::lock_guard lock(status_mutex_);
    status_ = text;
  }

  // Raises job_counter by 1 and gives the new value; an overflow stops the program.
  uint64_t raise_job_counter();

  // Hands a found block to the coordinator and wakes it.
  void hand_over(Block block);
  // The found blocks handed over so far, waiting up to `timeout` for the first when there is none.
  std::vector<Block> take_found(std::chrono::milliseconds timeout);
  // Wakes a coordinator waiting in take_found (at shutdown).
  void wake_coordinator();

  // The current job (null while not mining), under job_mutex.
  mutable std::shared_mutex job_mutex;
  std::shared_ptr<const MinerJob> job;

  std::atomic<uint32_t> threads;             // worker i hashes only while i < threads
  std::atomic<uint64_t> job_counter{1};      // raised for every new job and every tip change
  std::atomic<uint64_t> hash_counter{0};     // hashes since the last hash-rate update
  std::atomic<bool> enabled;                 // mining switched on
  std::atomic<bool> new_tip{false};          // tip changed or a mined block refused since last look
  const bool solo;                           // mine without any peer

 private:
  mutable std::mutex hash_rate_mutex_;
  double hash_rate_ = 0.0;
  mutable std::mutex status_mutex_;
  std::string_view status_ = kOff;
  std::mutex found_mutex_;
  std::condition_variable found_ready_;
  std::deque<Block> found_;
};

namespace miner {

// What the threads do that tests replace: hashing, submitting a found block, and the two output
// streams. Empty members are the real thing.
struct Hooks {
  std::function<Hash256(PowHasher&, const BlockHeader&)> hash;
  std::function<Result<void, ChainError>(Node&, const Block&)> submit;
  std::function<void(std::string_view line)> out;  // "found block" lines; standard output
};

// The coordinator's own memory between cycles (monotonic nanoseconds).
struct CoordinatorState {
  std::optional<uint64_t> connections_seen;  // when connections were first seen since none
  uint64_t job_made = 0;
  uint64_t rate_updated = 0;
};

inline constexpr uint64_t kCheckingNanos = 3'000'000'000;
inline constexpr uint64_t kJobAgeNanos = 30'000'000'000;
inline constexpr uint64_t kRateNanos = 2'000'000'000;

// The status text at `now`. `synced` is asked only when the chain decides (it takes the chain lock).
std::string_view decide_status(bool enabled, size_t connections, bool solo, uint64_t now, CoordinatorState& state,
                               const std::function<bool()>& synced);
// Whether a job made at `made` is too old at `now` (strictly more than 30 s).
bool job_expired(uint64_t made, uint64_t now);
// The stored rate after a sample of `count` hashes over `seconds`; 0.0 when not mining.
double smoothed_rate(double stored, uint64_t count, double seconds, bool mining);

// One coordinator cycle at monotonic time `now`: status, job, hash rate.
void coordinator_cycle(Node& node, CoordinatorState& state, uint64_t now);
// Submits each found block from the queue (its lines, and a fresh job after a refusal).
void submit_found(Node& node, const std::vector<Block>& blocks, const Hooks& hooks = {});
// The coordinator's body: a cycle, then up to 50 ms waiting for found blocks; ends at the stop flag.
void coordinator_thread(Node& node, const Hooks& hooks = {});
// Worker `index`'s body; ends at the stop flag.
void worker_thread(Node& node, uint32_t index, const Hooks& hooks = {});
// Starts the coordinator and one worker per logical processor as the node's long-lived threads.
void start(const std::shared_ptr<Node>& node, const Hooks& hooks = {});

// Mines `count` blocks on the tip in the calling thread, each from nonce 0, and gives their hashes
// in mining order; the first refusal's text otherwise (the blocks before it stay). At the stop flag
// it gives the hashes so far. Requires: no chain or wallet lock held; the node has a wallet.
Result<std::vector<Hash256>, std::string> generate(Node& node, uint64_t count);

}  // namespace miner

}  // namespace fenk
