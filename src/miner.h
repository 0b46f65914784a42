// The miner's control block: what the mining threads share with block intake, the RPC commands and
// node assembly. The job sits under a reader-writer lock; the status text and the hash rate each
// under a mutex of their own; everything else is atomic. No two of these locks are held at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "src/lib/u256.h"
#include "src/types.h"

namespace fenk {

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
};

}  // namespace fenk
