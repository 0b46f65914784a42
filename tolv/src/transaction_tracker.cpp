/*
 * Keeps count of the snapshots in use and admits one write transaction at a time. A write claims
 * the slot or waits for it, and its release wakes a waiter. Readers, non-durable commits and
 * savepoints share the counts in live_reads, so an id leaves that map only when its last
 * registration of any kind ends. After construction the state is used under one mutex, taken
 * through Lock; the two private registration helpers expect their caller to hold it.
 */
#include "tolv/src/transaction_tracker.h"

#include <exception>
#include <limits>
#include <string>

#include "tolv/src/fatal.h"
#include "tolv/src/poison_mutex.h"
#include "tolv/src/tree_store/page_store/page_manager.h"

namespace tolv {

// --- TransactionGuard --------------------------------------------------------------------------------------

TransactionGuard& TransactionGuard::operator=(TransactionGuard&& other) noexcept {
  if (this != &other) {
    // Ends the registration held so far; on self-assignment this would end the very one being
    // kept.
    release();
    tracker_ = std::move(other.tracker_);
    transaction_id_ = other.transaction_id_;
    write_ = other.write_;
  }
  return *this;
}

void TransactionGuard::release() {
  // Moving the pointer out leaves the member null, so a second release does nothing.
  std::shared_ptr<TransactionTracker> tracker = std::move(tracker_);
  if (!tracker || !transaction_id_) return;
  if (write_) {
    tracker->release_write_transaction(*transaction_id_);
  } else {
    tracker->deregister_read_transaction(*transaction_id_);
  }
}

// --- TransactionTracker ------------------------------------------------------------------------------------

TransactionTracker::Lock::Lock(const TransactionTracker& t, bool stop_if_poisoned)
    : tracker_(t), lock_(t.mutex_), exceptions_(std::uncaught_exceptions()) {
  if (stop_if_poisoned && t.poisoned_) fatal("the transaction tracker's lock is poisoned");
}

TransactionTracker::Lock::~Lock() {
  // Runs before lock_ is destroyed, so the flag is set while the mutex is still held. An unwinding
  // already under way at construction does not count: 1 then and 1 now leaves the flag alone.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) tracker_.poisoned_ = true;
}

TransactionTracker::TransactionTracker(TransactionId last_transaction_id) {
  state_.last_transaction_id = last_transaction_id;
}

TransactionId TransactionTracker::claim_write_transaction() {
  Lock l(*this);
  // A wake may be spurious, or another claimer may have taken the slot first, so the condition is
  // tested again.
  while (state_.live_write) {
    write_ended_.wait(l.inner());
    // The wait gave up the mutex, so the test made by Lock no longer covers this point.
    if (poisoned_) fatal("the transaction tracker's lock is poisoned");
  }
  if (state_.last_transaction_id == std::numeric_limits<TransactionId>::max()) fatal("transaction ids exhausted");
  // A release never lowers this counter, so an abandoned write's id is not issued again.
  const TransactionId id = ++state_.last_transaction_id;
  state_.live_write = id;
  live_write_thread_ = std::this_thread::get_id();
  return id;
}

void TransactionTracker::release_write_transaction(TransactionId id) {
  Lock l(*this);
  if (!state_.live_write) fatal("releasing write transaction " + std::to_string(id) + " while none is live");
  if (*state_.live_write != id) {
    fatal("releasing write transaction " + std::to_string(id) + " while " + std::to_string(*state_.live_write) +
          " is live");
  }
  state_.live_write.reset();
  live_write_thread_ = std::thread::id();
  // One wake is enough: a single waiter can take the slot, and its own release wakes the next.
  write_ended_.notify_one();
}

void TransactionTracker::add_registration(TransactionId id) {
  // An absent id starts at 0, so its first registration makes the count 1.
  uint64_t& count = state_.live_reads[id];
  if (count == std::numeric_limits<uint64_t>::max()) fatal("read registration count overflows");
  ++count;
}

void TransactionTracker::remove_registration(TransactionId id) {
  const auto it = state_.live_reads.find(id);
  if (it == state_.live_reads.end()) fatal("no read registration of transaction " + std::to_string(id));
  if (it->second == 0) fatal("read registration count of transaction " + std::to_string(id) + " is zero");
  // Erasing at 0 keeps the map's first key the oldest id in use, which
  // oldest_live_read_transaction returns.
  if (--it->second == 0) state_.live_reads.erase(it);
}

Result<TransactionId, StorageError> TransactionTracker::register_read_transaction(const PageManager& mem) {
  Lock l(*this, false);
  if (poisoned_) return err(lock_poisoned_error());
  // Read and registered under one hold of the mutex, so no query for the oldest reader can run
  // between the two.
  TOLV_TRY_ASSIGN(const TransactionId id, mem.get_last_committed_transaction_id());
  add_registration(id);
  return id;
}

Result<ReadSnapshot, StorageError> TransactionTracker::register_read_snapshot(const PageManager& mem) {
  Lock l(*this, false);
  if (poisoned_) return err(lock_poisoned_error());
  // Every commit raises the id, so an id read before and after the root proves the root is that commit's.
  ReadSnapshot snapshot;
  // Reading 5 before and 6 after means a commit landed in between and the root may belong to
  // either, so the round is repeated.
  for (;;) {
    TOLV_TRY_ASSIGN(const TransactionId before, mem.get_last_committed_transaction_id());
    snapshot.data_root = mem.get_data_root();
    TOLV_TRY_ASSIGN(const TransactionId after, mem.get_last_committed_transaction_id());
    if (before == after) {
      snapshot.transaction_id = before;
      break;
    }
  }
  add_registration(snapshot.transaction_id);
  return snapshot;
}

void TransactionTracker::deregister_read_transaction(TransactionId id) {
  Lock l(*this);
  remove_registration(id);
}

std::optional<TransactionId> TransactionTracker::oldest_live_read_transaction() const {
  Lock l(*this);
  if (state_.live_reads.empty()) return std::nullopt;
  return state_.live_reads.begin()->first;
}

std::optional<TransactionId> TransactionTracker::oldest_non_durable_reader() const {
  Lock l(*this);
  // Ids ascend, so the first hit is the oldest. The holds are keyed by the non-durable commit, not
  // by its ancestor.
  for (const auto& [id, count] : state_.live_reads) {
    if (state_.non_durable_holds.count(id) != 0) return id;
  }
  return std::nullopt;
}

void TransactionTracker::record_non_durable_commit(TransactionId commit, TransactionId durable_ancestor) {
  Lock l(*this);
  add_registration(durable_ancestor);
  // Each commit is to be recorded once: a repeat would add a registration but overwrite the hold,
  // and the release removes one per hold.
  state_.non_durable_holds[commit] = durable_ancestor;
  state_.unprocessed_non_durable_commits.insert(commit);
}

void TransactionTracker::release_non_durable_holds() {
  Lock l(*this);
  std::unordered_map<TransactionId, TransactionId> holds = std::move(state_.non_durable_holds);
  state_.non_durable_holds.clear();
  // Two commits held on ancestor 4 take two registrations off it; a reader on 4 still keeps it
  // listed.
  for (const auto& [commit, ancestor] : holds) remove_registration(ancestor);
}

std::optional<TransactionId> TransactionTracker::first_unprocessed_non_durable_commit() const {
  Lock l(*this);
  if (state_.unprocessed_non_durable_commits.empty()) return std::nullopt;
  return *state_.unprocessed_non_durable_commits.begin();
}

bool TransactionTracker::contains_unprocessed_non_durable_commit(TransactionId id) const {
  Lock l(*this);
  return state_.unprocessed_non_durable_commits.count(id) != 0;
}

void TransactionTracker::remove_unprocessed_non_durable_commit(TransactionId id) {
  Lock l(*this);
  state_.unprocessed_non_durable_commits.erase(id);
}

void TransactionTracker::remove_unprocessed_non_durable_commits_below(TransactionId bound) {
  Lock l(*this);
  auto& set = state_.unprocessed_non_durable_commits;
  // The bound itself stays: {3, 5, 8} with bound 5 becomes {5, 8}.
  set.erase(set.begin(), set.lower_bound(bound));
}

void TransactionTracker::set_next_savepoint_id(SavepointId id) {
  Lock l(*this);
  if (!state_.valid_savepoints.empty()) fatal("assertion failed: state.valid_savepoints.is_empty()");
  state_.next_savepoint_id = id;
}

void TransactionTracker::add_persistent_savepoint(SavepointId savepoint, TransactionId transaction) {
  Lock l(*this);
  add_registration(transaction);
  state_.valid_savepoints[savepoint] = transaction;
}

bool TransactionTracker::has_savepoints() const {
  Lock l(*this);
  return !state_.valid_savepoints.empty();
}

void TransactionTracker::release_savepoint(SavepointId savepoint, TransactionId transaction) {
  {
    // This scope gives up the mutex before the call below takes it again; one thread cannot lock
    // it twice.
    Lock l(*this);
    state_.valid_savepoints.erase(savepoint);
  }
  deregister_read_transaction(transaction);
}

std::optional<std::pair<SavepointId, TransactionId>> TransactionTracker::first_savepoint() const {
  Lock l(*this);
  if (state_.valid_savepoints.empty()) return std::nullopt;
  return *state_.valid_savepoints.begin();
}

bool TransactionTracker::live_write_on_this_thread() const {
  Lock l(*this);
  return state_.live_write && live_write_thread_ == std::this_thread::get_id();
}

TransactionTracker::State TransactionTracker::state() const {
  Lock l(*this);
  return state_;
}

void TransactionTracker::set_poisoned_for_testing(bool poisoned) {
  // Without false, a poisoned tracker would stop the program here and the mark could not be
  // cleared.
  Lock l(*this, false);
  poisoned_ = poisoned;
}

}  // namespace tolv
