// The node object: everything the long-lived threads share. Built once, shared by std::shared_ptr
// among the main thread and every thread it starts, released when the last lets go.
//
// Lock order: the chain lock before the wallet lock whenever both are held (the wallet lock is
// released first). No network lock is held while either is taken, except where src/net.h says.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/chain.h"
#include "src/miner.h"
#include "src/net.h"
#include "src/params.h"
#include "src/platform/clock.h"
#include "src/pow.h"
#include "src/wallet.h"

namespace fenk {

struct Config;

// A value reachable only through a guard that holds its mutex.
template <class T>
class Guarded {
 public:
  // Holds the lock while it lives; gives access to the value. Move-only.
  class Guard {
   public:
    Guard(std::mutex& mutex, T* value) : lock_(mutex), value_(value) {}
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }
    T* get() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  explicit Guarded(std::unique_ptr<T> value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks until the lock is free.
  Guard lock() { return Guard(mutex_, value_.get()); }

 private:
  std::mutex mutex_;
  std::unique_ptr<T> value_;
};

// Whether a thread counts as long-lived: those are waited for at shutdown.
enum class ThreadKind : uint8_t { LongLived, ShortLived };

struct NodeParts {
  Params params;
  std::filesystem::path data_dir;
  std::unique_ptr<Chain> chain;
  std::unique_ptr<Wallet> wallet;  // null only where no wallet is needed (tests of other parts)
  std::vector<std::string> manual_peers;
  bool connect_only = false;
  uint32_t miner_threads = 1;
  bool generate = false;
  bool solo = false;
  std::shared_ptr<const platform::Clock> clock;  // null: the system's clocks
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  explicit Node(NodeParts parts);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  // Assembles the node from the options and starts its threads; the failure text otherwise, with
  // nothing left running. Called once, by the program's main thread.
  static Result<std::shared_ptr<Node>, std::string> start(const Config& config);
  // The body of the maintenance thread: wallet catch-up, autosave, rebroadcast, memory pool expiry;
  // returns once the stop flag is seen.
  static void maintenance_loop(const std::shared_ptr<Node>& node);
  // Stops the node in order: the network, then (after waiting up to 10 s for the long-lived
  // threads) the wallet saved and chain.db flushed and closed, the chain lock kept to the end so no
  // thread touches the chain after it. Effective once; false when the save or the flush failed.
  // Requires: the process ends right after it, without running static destructors.
  bool shutdown();

  // Starts a detached thread running `body`; a long-lived one is counted until it ends. The thread
  // holds the node, so the node outlives it. A thread that cannot be created stops the program.
  void spawn(std::string_view name, std::function<void()> body, ThreadKind kind = ThreadKind::LongLived);
  // Waits until no long-lived thread runs or the deadline passes; true when none runs.
  bool wait_threads(std::chrono::steady_clock::time_point deadline);
  // The names of the long-lived threads still running.
  std::vector<std::string> running_threads();

  // The wallet's balances at the active tip: the tip read under the chain lock, the sums under the
  // wallet lock, never both held. Zero without a wallet.
  Balances wallet_balances();

  // --- intake: the only way blocks, headers and transactions reach the chain. Each takes the chain
  // lock (and the wallet lock) itself. Requires of every caller: no chain, wallet or network lock held.

  // The block's header through accept_headers, then its data: whether requested or not, a block
  // with less work than the tip is refused. A new tip (even one reached before an error) raises the
  // miner's job counter and is announced. `encoding` is what is stored of the block. Requires: it is
  // the block's encoding (what Block::to_bytes gives), such as the payload the block was decoded from.
  Result<void, ChainError> submit_block(Block block, ByteSpan encoding, bool requested);
  // The same for a block at hand without its bytes (the miner's): it is encoded once here.
  Result<void, ChainError> submit_block(Block block, bool requested);
  // The headers' contextual checks, their proof of work on the worker pool with no lock held (the
  // first header alone, then batches of 32), each batch stored as it passes.
  Result<void, ChainError> accept_headers(const std::vector<BlockHeader>& headers);
  // Into the memory pool, then recorded by the wallet (saved when it changed), then relayed.
  Result<Hash256, ChainError> submit_transaction(const Transaction& tx);
  // A "storage failure" line, mining switched off, and the last error set for getinfo. `message` is
  // the Storage error's message, without its prefix.
  void report_storage_failure(std::string_view message);

  // --- payments, in two calls with no lock held between them. Requires: no chain or wallet lock held.

  // A signed payment of `amount` to `address` once the chain and the wallet are up to date (the
  // wallet catching up by at most 500 blocks here); a text for the user otherwise. Signing holds
  // only the wallet lock.
  Result<Payment, std::string> create_payment(std::string_view address, Amount amount, std::string_view note,
                                              std::optional<std::string_view> passphrase);
  // Into the memory pool and the wallet's record under both locks, then relayed; the txid, or
  // "Payment not sent: {}" with the refusal. A failed wallet save is a storage failure, not a
  // refusal: the payment is sent.
  Result<Hash256, std::string> send_payment(const Payment& payment);

  // The last storage problem, shown by getinfo.
  std::optional<std::string> last_error();
  void set_last_error(std::string text);

  const Params params;
  const std::filesystem::path data_dir;
  const std::shared_ptr<const platform::Clock> clock;
  Miner miner;
  PeerManager network;
  Guarded<Chain> chain;
  Guarded<Wallet> wallet;
  // Hashers for proof-of-work tests, shared by every thread.
  PowHasherPool pow_hashers;
  std::atomic<bool> stop{false};           // set once, never cleared
  std::atomic<bool> shutdown_done{false};  // set by the first shutdown

 private:
  std::mutex last_error_mutex_;
  std::optional<std::string> last_error_;

  std::mutex threads_mutex_;
  std::condition_variable threads_done_;
  std::vector<std::string> running_;  // names of live long-lived threads

  // The chain lock from the shutdown on; declared after `chain`, so released before it goes.
  std::optional<Guarded<Chain>::Guard> closing_chain_;
};

namespace net {
// Writes the node's address book to its data folder (see the PeerManager overload).
void save_peers(Node& node);
}  // namespace net

}  // namespace fenk
