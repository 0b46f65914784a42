// PageManager: the transactional page store of one database file. It owns the cached file over the
// file's StorageBackend, keeps the super-header and the allocator state in memory, hands out pages for
// reading and writing, allocates and frees them, commits new roots durably or not, and supports the repair
// of a file that was not closed cleanly. Everything above it reaches the file only through it.
//
// Lock order: `state_`, then `allocated_since_commit_` (allocation, rollback); `allocated_since_commit_`,
// then `unpersisted_`, then `state_` (durable commit); `unpersisted_`, then `allocated_since_commit_`, then
// `state_` (non-durable commit). The cached file's write-buffer and shard locks are taken inside any of
// these. Callers' locks (a tree's freed-page list, a write transaction's PageTracker) come before all.
//
// Threads: get_page, the root and id getters run on any thread; the single live write transaction calls
// everything else.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tolv/src/error.h"
#include "tolv/src/poison_mutex.h"
#include "tolv/src/result.h"
#include "tolv/src/tree_store/page_store/base.h"
#include "tolv/src/tree_store/page_store/cached_file.h"
#include "tolv/src/tree_store/page_store/file_backend.h"
#include "tolv/src/tree_store/page_store/flat_map.h"
#include "tolv/src/tree_store/page_store/header.h"
#include "tolv/src/tree_store/page_store/layout.h"
#include "tolv/src/tree_store/page_store/region.h"
#include "tolv/src/tree_store/page_store/xxh3.h"
#include "tolv/src/types.h"

namespace tolv {

// The read handle of a B-tree and the writable one, and the table-layer types the allocator-state
// operations take (defined by the B-tree and table layers).
template <class K, class V>
class Btree;
template <class K, class V>
class MutableBtree;
class TableTreeWriter;
class WriteTransaction;
struct FreedPageList;

// The "allocator_state" system table as the page manager reads and writes it.
using AllocatorStateTree = Btree<AllocatorStateKey, ByteView>;
using AllocatorStateTreeMut = MutableBtree<AllocatorStateKey, ByteView>;

// Whether a durable commit may shorten the file.
enum class TrimPolicy : uint8_t {
  // Give back half of the free pages at the end of the last region when they are at least half of it,
  // or the whole last region when it is entirely free and not the only one.
  HalfFree = 0,
  // Give back every free page at the end of the last region: the whole region when it is entirely free
  // and not the only one, otherwise all but one of its pages at most.
  Always = 1,
  Never = 2,
};

// A set of page numbers in a flat set of their packed forms.
class PageSet {
 public:
  // Whether `page` comes back unchanged from its packed form: a region below 2^20 and an index below
  // 2^(20 - order), as every page a region's allocator hands out.
  static bool packable(PageNumber page) {
    return page.page_order <= 20 && page.region < (uint32_t{1} << 20) &&
           page.page_index < (uint32_t{1} << (20 - page.page_order));
  }
  // Returns whether the page was absent. Requires: packable(page) (the program stops otherwise).
  bool insert(PageNumber page);
  bool erase(PageNumber page) { return packable(page) && set_.erase(page.to_packed()); }
  bool contains(PageNumber page) const { return packable(page) && set_.contains(page.to_packed()); }
  size_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }
  void clear() { set_.clear(); }
  // Calls f(page) for every page, in no particular order. f must not change the set.
  template <class F>
  void for_each(F&& f) const {
    set_.for_each([&](uint64_t packed, const FlatUnit&) { f(PageNumber::from_packed(packed)); });
  }

 private:
  FlatSet set_;
};

// The pages one table namespace of a write transaction allocated. The caller keeps it behind its own
// mutex and passes it locked to allocate and the free operations.
class PageTracker {
 public:
  enum class State : uint8_t { Off, Tracking, Closed };

  PageTracker() = default;
  static PageTracker tracking() {
    PageTracker t;
    t.state_ = State::Tracking;
    return t;
  }

  State state() const { return state_; }
  // Empty when not tracking, closed, or tracking no page.
  bool is_empty() const { return state_ != State::Tracking || pages_.empty(); }
  // Records an allocated page. Stops the program when closed or when the page is tracked already.
  void insert(PageNumber page);
  // Forgets a freed page. Stops the program when closed or when the page is not tracked.
  void remove(PageNumber page);
  // Hands out the tracked pages (none when not tracking), in no particular order, and leaves the tracker
  // closed. Stops the program when it is closed already.
  std::vector<PageNumber> close();

 private:
  State state_ = State::Off;
  // A flat set: a page's record costs no node allocation of its own.
  PageSet pages_;
};

class PageManager {
 public:
  // Opens the page store over `backend`. An empty file becomes a new database when `allow_initialize`
  // is set. A file that needs recovery (recovery flag set, a length other than its layout's, or a primary
  // slot whose checksum fails) gets its header repaired and needs_recovery() set, or
  // DatabaseError::RepairAborted when `refuse_header_repair`. Requires: page_size a power of two >= 320;
  // the region size, when given, a power of two (the program stops otherwise).
  static Result<std::unique_ptr<PageManager>, DatabaseError> create(std::unique_ptr<StorageBackend> backend,
                                                                    bool allow_initialize, uint64_t page_size,
                                                                    std::optional<uint64_t> region_size,
                                                                    uint64_t read_cache_bytes,
                                                                    uint64_t write_cache_bytes,
                                                                    bool refuse_header_repair = false);
  PageManager(const PageManager&) = delete;
  PageManager& operator=(const PageManager&) = delete;

  // --- pages ------------------------------------------------------------------------------------------

  // The page's bytes: from the write buffer (unless the hint is Clean), the read cache or the file. A page
  // number that cannot lie in the file is StorageError::Corrupted. Bytes from the file are not checked, so
  // they enter the read cache only for a page the running transaction wrote: every read, checked or not,
  // takes a cached copy as it is.
  Result<PageHandle, StorageError> get_page(PageNumber page, PageHint hint) const;
  // get_page, where a page read from the file must also pass `check` (its recorded checksum) before it is
  // handed out and cached, unless the running transaction wrote it: the checksums recorded for its pages
  // are settled only at commit.
  Result<PageHandle, StorageError> get_page(PageNumber page, PageHint hint, const ReadCheck& check) const;
  // The whole page when a cache holds it (checked when it came from the file, see get_page); otherwise its
  // first base page alone, read from the file, unchecked and cached nowhere. The caller checks those bytes
  // (hash_page_bytes) before it takes anything from them.
  Result<PageHandle, StorageError> get_page_head(PageNumber page, PageHint hint) const;
  // Feeds bytes [from, to) of the page, as the file holds them, into `hasher`, with no page-sized buffer
  // and nothing cached. Requires: from <= to <= the page's length.
  Result<void, StorageError> hash_page_bytes(PageNumber page, uint64_t from, uint64_t to,
                                             xxh3::Hasher128& hasher) const;
  // The page for in-place editing. Requires: the page was allocated since the last commit and no other
  // handle holds its buffer (the program stops otherwise).
  Result<WritablePage, StorageError> get_page_mut(PageNumber page);
  // A zero-filled page of the smallest order that holds `len` bytes, recorded as allocated since the last
  // commit and in `tracker`. Grows the file when no region has room; a failed growth sets
  // needs_recovery(). A length beyond the largest page a region holds is StorageError::ValueTooLarge.
  // With `written`, the caller writes every byte before it at once and none after (a page builder): only
  // the bytes from there on are zero (CachedFile::write_new_page).
  Result<WritablePage, StorageError> allocate(uint64_t len, PageTracker& tracker,
                                              std::optional<uint64_t> written = std::nullopt);
  // Frees the page now. Requires: nothing reachable uses it any more. A page that is not allocated, or not
  // in the file, is StorageError::Corrupted and nothing changes.
  Result<void, StorageError> free(PageNumber page, PageTracker& tracker);
  // Frees the page when it was allocated since the last commit; returns whether it did.
  Result<bool, StorageError> free_if_uncommitted(PageNumber page, PageTracker& tracker);
  // Frees the page when a non-durable commit since the last durable one allocated it; returns whether it
  // did.
  Result<bool, StorageError> free_if_unpersisted(PageNumber page, PageTracker& tracker);
  // Whether the page was allocated since the last commit.
  bool uncommitted(PageNumber page) const;
  // Appends to `indexes`, in ascending order, the index of every page of `pages` allocated since the last
  // commit: uncommitted() of each, under one acquisition of the page set's lock.
  void select_uncommitted(std::span<const PageNumber> pages, std::vector<size_t>& indexes) const;
  // Whether a non-durable commit since the last durable one allocated the page.
  bool unpersisted(PageNumber page) const;
  // Frees every page allocated since the last commit. Refused with StorageError::PreviousIo while
  // needs_recovery() is set. A page the allocator finds free already (a damaged freed-page list freed
  // over it) is StorageError::Corrupted and sets needs_recovery(); the other pages are freed still.
  Result<void, StorageError> rollback_uncommitted_writes();
  // The size of an order-0 page.
  uint32_t get_page_size() const { return page_size_; }

  // --- commits and roots --------------------------------------------------------------------------------

  // Makes the roots and `id` the latest durable commit, in two phases when asked, then trims the file as
  // `trim` allows. Refused with StorageError::PreviousIo while needs_recovery() is set; any I/O failure
  // sets it.
  Result<void, StorageError> commit(const std::optional<TreeHeader>& data_root,
                                    const std::optional<TreeHeader>& system_root, TransactionId id, bool two_phase,
                                    TrimPolicy trim);
  // Writes the transaction's pages to the file without syncing and makes the roots the latest commit in
  // memory only. Refused with StorageError::PreviousIo while needs_recovery() is set.
  Result<void, StorageError> non_durable_commit(const std::optional<TreeHeader>& data_root,
                                                const std::optional<TreeHeader>& system_root, TransactionId id);
  // The latest commit's roots (the secondary slot's after a non-durable commit).
  std::optional<TreeHeader> get_data_root() const;
  std::optional<TreeHeader> get_system_root() const;
  // The latest commit's id; StorageError::LockPoisoned when the state lock is poisoned.
  Result<TransactionId, StorageError> get_last_committed_transaction_id() const;
  // The last durable commit's id (the primary slot's).
  Result<TransactionId, StorageError> get_last_durable_transaction_id() const;
  // Ends the use of the file: flushes, clears the recovery flag on disk when that is safe, and always
  // closes the backend. Returns the first error met.
  Result<void, StorageError> close();

  // --- repair and allocator state ----------------------------------------------------------------------

  // Whether the primary slot was written by a two-phase commit.
  bool primary_is_two_phase() const;
  // Whether `table` (the "allocator_state" table) was saved by the latest commit. Defined with the B-tree
  // read side.
  Result<bool, StorageError> is_valid_allocator_state(const AllocatorStateTree& table) const;
  // Installs the allocator state saved in `table`. Requires: is_valid_allocator_state(table). Defined with
  // the B-tree read side.
  Result<void, StorageError> load_allocator_state(const AllocatorStateTree& table);
  // Writes a fresh "allocator_state" table. Defined with the table layer.
  Result<void, StorageError> save_allocator_state(TableTreeWriter& system_tables, WriteTransaction& transaction,
                                                  FreedPageList& system_freed_pages);
  // Reserves the allocator-state entries; returns the region count. Defined with the table layer.
  Result<uint32_t, StorageError> reserve_allocator_entries(AllocatorStateTreeMut& tree, TransactionId id);
  // Writes the allocators over the reserved entries; false when they no longer fit. Defined with the table
  // layer.
  Result<bool, StorageError> write_allocator_entries(AllocatorStateTreeMut& tree, uint32_t regions);

  // Makes the other commit slot the primary one, in memory.
  void repair_primary_corrupted();
  // Empties the read cache.
  void clear_read_cache();
  // Whether pages read from the file enter the read cache (on unless switched off; the repair's walks,
  // after which the cache is emptied anyway, switch it off).
  void set_read_cache_fill(bool on);
  // Every page of every region free again.
  Result<void, StorageError> reset_allocators();
  // Marks a page reachable from the committed trees allocated. A page outside the regions, of an order
  // above its region's highest, or overlapping one marked already is StorageError::Corrupted.
  Result<void, StorageError> mark_page_allocated(PageNumber page);
  // Clears the recovery flag on disk and needs_recovery().
  Result<void, StorageError> end_repair();
  // Sets the recovery flag on disk, so a crash before the clean close forces a repair. Requires: the flag
  // is clear in memory (the program stops otherwise).
  Result<void, StorageError> mark_recovery_required();

  // --- state for the layers above ------------------------------------------------------------------

  // Whether the file may be inconsistent: commits and rollbacks are refused and close skips the clean
  // close.
  bool needs_recovery() const { return needs_recovery_.load(std::memory_order_acquire); }
  // The I/O latch: PreviousIo, or DatabaseClosed after close, once the file failed.
  Result<void, StorageError> check_io_errors() const { return storage_->check_io_errors(); }
  bool io_failed() const { return storage_->io_failed(); }
  bool closed() const { return storage_->closed(); }
  // The layout in force.
  DatabaseLayout layout() const;

 private:
  struct State {
    SuperHeader header;
    Allocators allocators;
  };

  PageManager(std::unique_ptr<CachedFile> storage, State state, uint32_t page_size, uint64_t region_size,
              uint64_t region_header_size, bool needs_recovery);

  static Result<void, DatabaseError> initialize_file(CachedFile& storage, uint64_t page_size, uint64_t region_size);
  static Result<std::pair<SuperHeader, bool>, DatabaseError> read_header(CachedFile& storage, uint64_t page_size,
                                                                         bool refuse_header_repair);

  Result<AddressRange, StorageError> checked_range(PageNumber page) const;
  AddressRange range_of(PageNumber page) const;
  Result<void, StorageError> write_header(const SuperHeader& header);
  Result<void, StorageError> grow(State& state, uint8_t order);
  Result<WritablePage, StorageError> allocate_locked(uint8_t order, std::optional<uint64_t> written);
  Result<void, StorageError> free_inner(PageNumber page, PageTracker& tracker);
  std::optional<DatabaseLayout> trimmed_layout(const State& state, TrimPolicy trim) const;
  Result<void, StorageError> write_commit(SuperHeader& copy, bool two_phase, std::optional<uint64_t> cut_to);
  void publish_layout(const DatabaseLayout& layout);

  std::unique_ptr<CachedFile> storage_;
  mutable PoisonMutex state_mutex_;
  State state_;  // guarded by state_mutex_
  mutable PoisonMutex allocated_since_commit_mutex_;
  // Both page sets are keyed by PageNumber::to_packed, which loses nothing for the pages an allocator
  // hands out; a page number it cannot hold (from a damaged file) is in neither set.
  PageSet allocated_since_commit_;  // guarded by its mutex
  mutable PoisonMutex unpersisted_mutex_;
  PageSet unpersisted_;         // guarded by its mutex
  const uint64_t region_size_;  // bytes of a full region with its header pages
  const uint64_t region_header_size_;
  const uint32_t page_size_;
  const uint32_t region_max_data_pages_;
  const uint8_t highest_order_;          // the largest page order a region's allocator can hand out
  std::atomic<uint64_t> layout_len_{0};  // the layout's file length, for page checks without the state lock
  std::atomic<bool> needs_recovery_{false};
  std::atomic<bool> read_from_secondary_{false};  // the latest commit was non-durable
};

}  // namespace tolv
