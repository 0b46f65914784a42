// Database: one open database file, shared by every transaction begun on it.
//
// Opening brings the page store's allocators up to date: from the "allocator_state" table that the last
// clean close saved, or, when that cannot be trusted, by a repair that rebuilds them from every page still
// reachable. The file then carries its recovery flag until the clean close, the tracker starts after the
// last commit, and the stored persistent savepoints are registered again. Releasing the Database runs one
// last durable, two-phase write transaction that saves the allocator state, then closes the file.
//
// The engine starts no thread: everything runs on the callers' threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "tolv/src/error.h"
#include "tolv/src/result.h"
#include "tolv/src/transaction_tracker.h"
#include "tolv/src/transactions.h"
#include "tolv/src/tree_store/page_store/file_backend.h"
#include "tolv/src/tree_store/page_store/page_manager.h"

namespace tolv {

// Handed to the repair callback at each step of a repair.
struct RepairControl {
  double progress = 0.0;  // 0.0, 0.3, 0.6 or 0.9
  bool aborted = false;   // set by the callback to stop the repair
};

using RepairCallback = std::function<void(RepairControl&)>;

class Database;

struct DatabaseOptions {
  uint64_t page_size = 4096;            // a power of two, at least 320
  std::optional<uint64_t> region_size;  // upper bound of a region in bytes; none: the page store's own
  uint64_t read_cache_size = 241'591'905;
  uint64_t write_cache_size = 26'843'545;
  RepairCallback repair_callback = [](RepairControl&) {};

  // Opens the database file at `path`, locked for as long as the Database lives. An existing file is never
  // truncated or laid out afresh; a missing one is created as "{path}.creating", laid out and committed,
  // then renamed to `path`, so that a creation killed half-way leaves either no file at `path` or a whole
  // database (and a leftover temporary file, which the next creation discards). DatabaseError::AlreadyOpen
  // when another open holds the lock, or another creation the temporary file's.
  Result<Database, DatabaseError> create(const std::filesystem::path& path) const;

 private:
  // Locks and opens the file at `path`, creating it when missing; `fresh`: empties it first.
  Result<Database, DatabaseError> open_file(const std::filesystem::path& path, bool fresh) const;
};

class Database {
 public:
  // Opens the database over `backend` (Database::new). An empty file becomes a new database when
  // `allow_initialize` is set. A failure after the page store is open releases it without the clean
  // close.
  static Result<Database, DatabaseError> open(std::unique_ptr<StorageBackend> backend, bool allow_initialize,
                                              uint64_t page_size, std::optional<uint64_t> region_size,
                                              uint64_t read_cache_size, uint64_t write_cache_size,
                                              const RepairCallback& repair_callback);

  Database(Database&& other) noexcept = default;
  // Releases this database first, as the destructor does.
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // The final commit (allocator state saved) and the close; errors are discarded. Stops the program
  // when a write transaction begun on this thread is still live (it would wait for itself).
  ~Database();

  // Waits, without a time limit, until no other write transaction is live. Fails at once with
  // StorageError::PreviousIo after an I/O failure or a failed commit, StorageError::DatabaseClosed after
  // the close.
  Result<WriteTransaction, TransactionError> begin_write();
  // A snapshot of the latest commit, durable or not. Never waits.
  Result<ReadTransaction, TransactionError> begin_read();

  // For tests and diagnostics.
  const std::shared_ptr<PageManager>& page_manager() const { return mem_; }
  const std::shared_ptr<TransactionTracker>& tracker() const { return tracker_; }

 private:
  Database(std::shared_ptr<PageManager> mem, std::shared_ptr<TransactionTracker> tracker)
      : mem_(std::move(mem)), tracker_(std::move(tracker)), latch_(std::make_shared<CommitFailureLatch>()) {}

  // Loads the allocator state the last clean close saved; false when there is none to trust (none saved,
  // saved by another commit, damaged, or not fitting the file), and the file is then repaired.
  static Result<bool, StorageError> load_allocator_state(PageManager& mem, const std::shared_ptr<PageManager>& shared);
  static Result<void, DatabaseError> repair(const std::shared_ptr<PageManager>& mem, const RepairCallback& callback);
  static Result<bool, StorageError> check_primary_checksums(const std::shared_ptr<PageManager>& mem);
  static Result<void, StorageError> mark_unreachable_pages(const std::optional<TreeHeader>& system_root,
                                                           std::string_view table,
                                                           const std::shared_ptr<PageManager>& mem);
  Result<void, DatabaseError> register_persistent_savepoints();
  // The destructor's work: the final commit and the close.
  void release();

  std::shared_ptr<PageManager> mem_;  // null once moved from
  std::shared_ptr<TransactionTracker> tracker_;
  std::shared_ptr<CommitFailureLatch> latch_;
};

}  // namespace tolv
