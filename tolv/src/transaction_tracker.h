// The registry of the snapshots in use, shared by one Database and every transaction begun on it.
//
// TransactionTracker keeps the one live write transaction (handing out write ids and making a second
// claim wait), the live readers per snapshot, the holds that non-durable commits keep on their durable
// ancestor, the registered persistent savepoints, and the non-durable commits whose freed pages wait to
// be processed. A commit asks it which snapshots may still be read before it frees pages.
//
// TransactionGuard is one transaction's registration: the transaction and every handle made from it hold
// a share (std::shared_ptr<TransactionGuard>); releasing the last share ends the registration.
//
// Invariant: the count of an id in live_reads = its live read registrations + the non-durable holds
// naming it + the savepoints registered on it.
//
// Lock order: the tracker mutex may be taken while a write transaction's system-table, table or
// removed-savepoint mutex is held; inside it only the page manager's state lock is taken (to read the
// latest commit). No operation calls back into a transaction.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "tolv/src/error.h"
#include "tolv/src/result.h"
#include "tolv/src/tree_store/page_store/header.h"
#include "tolv/src/types.h"

namespace tolv {

class PageManager;
class TransactionTracker;

// Move-only; shared between handles through std::shared_ptr<TransactionGuard>.
class TransactionGuard {
 public:
  // A registration in `tracker`: a read guard deregisters its reader on release, a write guard releases
  // the write slot.
  TransactionGuard(std::shared_ptr<TransactionTracker> tracker, TransactionId transaction_id, bool write)
      : tracker_(std::move(tracker)), transaction_id_(transaction_id), write_(write) {}
  // A guard that records an id but registers nothing (for trees used outside a database).
  TransactionGuard(TransactionId transaction_id, bool write) : transaction_id_(transaction_id), write_(write) {}
  // A guard for reads that are not registered (for example while a database is opened).
  static TransactionGuard unregistered() { return TransactionGuard(); }

  TransactionGuard(TransactionGuard&& other) noexcept
      : tracker_(std::move(other.tracker_)), transaction_id_(other.transaction_id_), write_(other.write_) {}
  TransactionGuard& operator=(TransactionGuard&& other) noexcept;
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;
  ~TransactionGuard() { release(); }

  std::optional<TransactionId> transaction_id() const { return transaction_id_; }
  bool is_write() const { return write_; }

 private:
  TransactionGuard() = default;
  void release();

  std::shared_ptr<TransactionTracker> tracker_;  // null: nothing to release
  std::optional<TransactionId> transaction_id_;
  bool write_ = false;
};

// A registered reader's snapshot: the id it is registered under and the data root of that very commit.
struct ReadSnapshot {
  TransactionId transaction_id = 0;
  std::optional<TreeHeader> data_root;
};

class TransactionTracker {
 public:
  // The tracker's state, copied out for inspection.
  struct State {
    TransactionId last_transaction_id = 0;
    std::optional<TransactionId> live_write;
    std::map<TransactionId, uint64_t> live_reads;  // id -> registrations; no entry has count 0
    std::map<SavepointId, TransactionId> valid_savepoints;
    SavepointId next_savepoint_id;
    std::unordered_map<TransactionId, TransactionId> non_durable_holds;  // commit -> durable ancestor
    std::set<TransactionId> unprocessed_non_durable_commits;
  };

  // A tracker whose first write transaction gets `last_transaction_id` + 1.
  explicit TransactionTracker(TransactionId last_transaction_id);
  TransactionTracker(const TransactionTracker&) = delete;
  TransactionTracker& operator=(const TransactionTracker&) = delete;

  // Waits, without a time limit, until no write transaction is live; then issues the next id and makes it
  // the live write. Requires: the calling thread holds no share of the live write's guard.
  TransactionId claim_write_transaction();
  // Ends the live write transaction `id` and wakes one waiter. Requires: `id` is the live write.
  void release_write_transaction(TransactionId id);
  // Registers one reader on the latest commit's id (read under the tracker mutex) and returns it; the
  // page manager's error (a poisoned lock) and a poisoned tracker give StorageError::LockPoisoned.
  Result<TransactionId, StorageError> register_read_transaction(const PageManager& mem);
  // The same, returning also the data root of that very commit: the id and the root are read together,
  // so that a commit landing meanwhile cannot give the reader a root newer than its registration.
  Result<ReadSnapshot, StorageError> register_read_snapshot(const PageManager& mem);
  // Removes one registration of `id`. Requires: one exists.
  void deregister_read_transaction(TransactionId id);

  // The oldest registered snapshot of any kind.
  std::optional<TransactionId> oldest_live_read_transaction() const;
  // The oldest registered snapshot that a non-durable commit produced.
  std::optional<TransactionId> oldest_non_durable_reader() const;

  // Records a non-durable commit: one registration on its durable ancestor, the hold, and the commit as
  // unprocessed.
  void record_non_durable_commit(TransactionId commit, TransactionId durable_ancestor);
  // Ends every non-durable hold (after a durable commit).
  void release_non_durable_holds();
  std::optional<TransactionId> first_unprocessed_non_durable_commit() const;
  bool contains_unprocessed_non_durable_commit(TransactionId id) const;
  void remove_unprocessed_non_durable_commit(TransactionId id);
  // Forgets every unprocessed non-durable commit below `bound` (a durable commit reclaimed their entries).
  void remove_unprocessed_non_durable_commits_below(TransactionId bound);

  // Requires: no savepoint registered (the program stops otherwise).
  void set_next_savepoint_id(SavepointId id);
  // Registers a persistent savepoint: one registration on `transaction` and the savepoint entry.
  void add_persistent_savepoint(SavepointId savepoint, TransactionId transaction);
  bool has_savepoints() const;
  // Removes the savepoint (nothing when absent), then one registration of `transaction`.
  void release_savepoint(SavepointId savepoint, TransactionId transaction);
  // The registered savepoint with the smallest id.
  std::optional<std::pair<SavepointId, TransactionId>> first_savepoint() const;

  // Whether a write transaction claimed on the calling thread is live.
  bool live_write_on_this_thread() const;

  // A copy of the state, for tests and diagnostics.
  State state() const;
  // Marks the mutex poisoned, as a holder that stopped inside it would, or clears the mark.
  void set_poisoned_for_testing(bool poisoned);

 private:
  // Holds the mutex; marks it poisoned when released by unwinding. Unless told otherwise it stops the
  // program on a poisoned tracker.
  class Lock {
   public:
    explicit Lock(const TransactionTracker& t, bool stop_if_poisoned = true);
    ~Lock();
    std::unique_lock<std::mutex>& inner() { return lock_; }

   private:
    const TransactionTracker& tracker_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  void add_registration(TransactionId id);
  void remove_registration(TransactionId id);

  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;  // guarded by mutex_
  std::condition_variable write_ended_;
  State state_;                        // guarded by mutex_
  std::thread::id live_write_thread_;  // guarded by mutex_; the claimer of state_.live_write
};

}  // namespace tolv
