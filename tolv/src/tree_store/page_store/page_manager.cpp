/*
 * Opens or initializes the file, then serves pages by turning page numbers into byte ranges of the
 * cached file. An allocation takes a page from the in-memory allocators, growing the file when
 * none fits, and notes it in the set of uncommitted pages; a commit empties that set and installs
 * new roots, a rollback frees the pages in it. Durable commits fill the secondary slot and swap it
 * into first place on disk, while non-durable ones change the slot in memory. A failed growth, a
 * failed durable commit or a refused rollback sets needs_recovery_, which blocks commits and
 * rollbacks until end_repair clears it.
 */
#include "tolv/src/tree_store/page_store/page_manager.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "tolv/src/fatal.h"

namespace tolv {

namespace {

// 1 MiB, the least usable space a new file asks for. In initialize_file it outweighs ten pages of
// 4096 bytes (40960), while ten pages of 256 KiB (2621440 bytes) outweigh it.
constexpr uint64_t MIN_DESIRED_USABLE_BYTES = uint64_t{1} << 20;
// 4 GiB, used when the caller gives no region size. create still caps it at the largest page
// order, so with an order limit of 20 a page size of 512 gives regions of 512 MiB.
constexpr uint64_t DEFAULT_REGION_SIZE = uint64_t{1} << 32;

// v & (v - 1) clears the lowest set bit, so a single-bit value leaves nothing: 8 & 7 is 0, but 12
// & 11 is 8. Zero would pass that test too and is excluded first.
bool is_power_of_two(uint64_t v) {
  return v != 0 && (v & (v - 1)) == 0;
}

StorageError previous_io() {
  return StorageError(StorageError::PreviousIo{});
}

// The smallest order whose pages hold `len` bytes; none when no page is that large.
std::optional<uint8_t> required_order(uint64_t len, uint64_t page_size) {
  // Rounds up without adding to `len`, which could overflow. With pages of 4096 bytes, 4096 bytes
  // need 1 page (order 0), and 10000 need 9999 / 4096 + 1 = 3 pages, which the loop raises to
  // order 2, a page of 4 base pages. An empty request still gets one page.
  const uint64_t pages = len == 0 ? 1 : (len - 1) / page_size + 1;
  uint8_t order = 0;
  while ((uint64_t{1} << order) < pages) {
    if (++order > MAX_MAX_PAGE_ORDER) return std::nullopt;
  }
  return order;
}

}  // namespace

// --- PageTracker -----------------------------------------------------------------------------------------

void PageTracker::insert(PageNumber page) {
  if (state_ == State::Closed) fatal("Page tracker is closed");
  // A tracker that is Off accepts the call and records nothing. A page recorded twice means the
  // allocator handed out the same place twice, so the program stops.
  if (state_ == State::Tracking && !pages_.insert(page)) fatal("assertion failed: x.insert(page)");
}

void PageTracker::remove(PageNumber page) {
  if (state_ == State::Closed) fatal("Page tracker is closed");
  if (state_ == State::Tracking && !pages_.erase(page)) fatal("assertion failed: x.remove(&page)");
}

// Closed is a final state: insert, remove and a second close all stop the program after it. The
// pages are copied out before the set is cleared, because for_each forbids changing the set while
// it runs.
std::vector<PageNumber> PageTracker::close() {
  if (state_ == State::Closed) fatal("Page tracker is closed");
  state_ = State::Closed;
  std::vector<PageNumber> pages;
  pages.reserve(pages_.size());
  pages_.for_each([&](PageNumber page) { pages.push_back(page); });
  pages_.clear();
  return pages;
}

// --- PageSet ------------------------------------------------------------------------------------------------

bool PageSet::insert(PageNumber page) {
  // A number that loses bits when packed could come back as another page, which a rollback would
  // then free. erase and contains answer false for such a number instead of stopping, since
  // callers may ask about numbers read from a file.
  if (!packable(page)) fatal("page " + page.to_string() + " does not fit a packed page number");
  return set_.insert(page.to_packed());
}

// --- opening -----------------------------------------------------------------------------------------------

PageManager::PageManager(std::unique_ptr<CachedFile> storage, State state, uint32_t page_size, uint64_t region_size,
                         uint64_t region_header_size, bool needs_recovery)
    : storage_(std::move(storage)),
      state_(std::move(state)),
      region_size_(region_size),
      region_header_size_(region_header_size),
      page_size_(page_size),
      region_max_data_pages_(state_.header.region_max_data_pages),
      highest_order_(state_.allocators.region_allocators.front().max_order()),
      needs_recovery_(needs_recovery) {
  // Until the length is published layout_len_ is 0, and checked_range would find no region for a
  // page. The initializers above read the member state_, not the moved-from argument, so state_
  // must stay declared ahead of region_max_data_pages_ and highest_order_.
  publish_layout(state_.header.layout());
}

Result<void, DatabaseError> PageManager::initialize_file(CachedFile& storage, uint64_t page_size,
                                                         uint64_t region_size) {
  // The encoded size of a region tracker of minimum capacity, rounded up to whole pages, is added
  // on top of the usable space asked for.
  const uint64_t tracker_bytes = RegionTracker(REGION_TRACKER_MIN_CAPACITY, NUM_PAGE_ORDERS).encoded_len();
  const uint64_t tracker_pages = (tracker_bytes + page_size - 1) / page_size;
  const uint64_t desired = tracker_pages * page_size + std::max(10 * page_size, MIN_DESIRED_USABLE_BYTES);
  const uint64_t region_pages = region_size / page_size;
  if (region_pages > UINT32_MAX || page_size > UINT32_MAX) fatal("region geometry does not fit 32 bits");
  const DatabaseLayout layout =
      DatabaseLayout::calculate(desired, static_cast<uint32_t>(region_pages), 0, static_cast<uint32_t>(page_size));
  // The file gets its full length before a header names that length. read_header refuses a header
  // whose layout is longer than the file.
  TOLV_TRY(storage.resize(layout.len()));
  SuperHeader header = SuperHeader::with_layout(layout);
  header.two_phase_commit = true;
  // Without the magic first: a crash before the complete header is on disk leaves a file that is refused.
  for (bool with_magic : {false, true}) {
    const auto bytes = header.to_bytes(with_magic);
    {
      TOLV_TRY_ASSIGN(WritablePage page, storage.write(0, DB_HEADER_SIZE, true, PageNumber()));
      std::copy(bytes.begin(), bytes.end(), page.memory_mut().begin());
    }
    // Flushing inside the loop keeps the two passes in order on disk: the magic is written after
    // the rest of the header is stable. The inner scope has given the page back by then.
    TOLV_TRY(storage.flush());
  }
  return {};
}

Result<std::pair<SuperHeader, bool>, DatabaseError> PageManager::read_header(CachedFile& storage, uint64_t page_size,
                                                                             bool refuse_header_repair) {
  TOLV_TRY_ASSIGN(std::vector<uint8_t> bytes, storage.read_direct(0, DB_HEADER_SIZE));
  TOLV_TRY_ASSIGN(auto decoded, SuperHeader::from_bytes(bytes));
  SuperHeader header = std::move(decoded.first);
  const RepairInfo repair = decoded.second;
  if (header.page_size != page_size) {
    return err(DatabaseError(StorageError::corrupted("file has page size " + std::to_string(header.page_size) +
                                                     ", but " + std::to_string(page_size) + " was requested")));
  }
  TOLV_TRY_ASSIGN(const uint64_t file_len, storage.raw_file_len());
  // A file shorter than its layout has lost pages and cannot be repaired from the header. A longer
  // one goes on to the recovery branch, because a growth followed by a crash before the next
  // commit leaves exactly that.
  if (header.layout().len() > file_len) {
    return err(DatabaseError(StorageError::corrupted("header names " + std::to_string(header.layout().len()) +
                                                     " bytes, but the file has " + std::to_string(file_len))));
  }
  // A damaged primary slot is a reason for recovery even after a clean close.
  const bool needs_recovery = header.recovery_required || header.layout().len() != file_len || repair.primary_corrupted;
  if (needs_recovery) {
    // Returned before the first write, so a refused repair leaves the file as it was found.
    if (refuse_header_repair) return err(DatabaseError(DatabaseError::RepairAborted{}));
    // The layout is rebuilt from the real file length with the header's own region geometry, so
    // existing page numbers keep their addresses. The repaired header is flushed before the rest
    // of the opening relies on it.
    TOLV_TRY_ASSIGN(const DatabaseLayout recalculated,
                    DatabaseLayout::recalculate(file_len, header.region_header_pages, header.region_max_data_pages,
                                                header.page_size));
    header.set_layout(recalculated);
    TOLV_TRY(header.recover_primary_slot(repair));
    const auto out = header.to_bytes(true);
    {
      TOLV_TRY_ASSIGN(WritablePage page, storage.write(0, DB_HEADER_SIZE, true, PageNumber()));
      std::copy(out.begin(), out.end(), page.memory_mut().begin());
    }
    TOLV_TRY(storage.flush());
  }
  TOLV_TRY_ASSIGN(const uint64_t final_len, storage.raw_file_len());
  // Without a repair the two lengths were found equal above. After one they can still differ,
  // since a layout counts whole pages and the file may end in part of one.
  if (header.layout().len() != final_len) {
    return err(DatabaseError(StorageError::corrupted("file of " + std::to_string(final_len) +
                                                     " bytes does not hold a whole number of pages")));
  }
  return std::make_pair(std::move(header), needs_recovery);
}

Result<std::unique_ptr<PageManager>, DatabaseError> PageManager::create(std::unique_ptr<StorageBackend> backend,
                                                                        bool allow_initialize, uint64_t page_size,
                                                                        std::optional<uint64_t> region_size,
                                                                        uint64_t read_cache_bytes,
                                                                        uint64_t write_cache_bytes,
                                                                        bool refuse_header_repair) {
  // The super-header must fit into the first page, and the order arithmetic below relies on powers
  // of two. Breaking either is a caller's mistake, so the program stops instead of returning an
  // error.
  if (!is_power_of_two(page_size) || page_size < DB_HEADER_SIZE) {
    fatal("assertion failed: page_size.is_power_of_two() && page_size >= DB_HEADER_SIZE");
  }
  const uint64_t max_region = page_size << MAX_MAX_PAGE_ORDER;
  // The requested size is cut to what one page of the highest order covers, so that a region has
  // no more base pages than that. It matters to a new file alone: an existing one keeps the
  // geometry in its header.
  const uint64_t region = std::min(max_region, region_size.value_or(DEFAULT_REGION_SIZE));
  if (!is_power_of_two(region)) fatal("assertion failed: region_size.is_power_of_two()");
  auto storage = std::make_unique<CachedFile>(std::move(backend), page_size, read_cache_bytes, write_cache_bytes);

  TOLV_TRY_ASSIGN(const uint64_t len, storage->raw_file_len());
  if (len == 0) {
    if (!allow_initialize) return err(DatabaseError(StorageError::io(IoError::invalid_data())));
    TOLV_TRY(initialize_file(*storage, page_size, region));
  } else if (len < MAGICNUMBER_SIZE) {
    return err(DatabaseError(StorageError::io(IoError::invalid_data())));
  } else {
    TOLV_TRY_ASSIGN(std::vector<uint8_t> magic, storage->read_direct(0, MAGICNUMBER_SIZE));
    if (!std::equal(magic.begin(), magic.end(), MAGICNUMBER.begin())) {
      return err(DatabaseError(StorageError::io(IoError::invalid_data())));
    }
  }
  // A file just initialized takes the same path as an existing one, so its header is read back and
  // checked as well.
  TOLV_TRY_ASSIGN(auto read, read_header(*storage, page_size, refuse_header_repair));
  SuperHeader header = std::move(read.first);
  const uint64_t region_bytes = page_size * (uint64_t{header.region_header_pages} + header.region_max_data_pages);
  const uint64_t header_bytes = page_size * uint64_t{header.region_header_pages};
  // These allocators start with every page free, whatever the trees in the file use. The saved
  // state must be loaded, or the reachable pages marked, before the first allocation; otherwise
  // pages in use would be handed out.
  Allocators allocators(header.layout());
  return std::unique_ptr<PageManager>(
      new PageManager(std::move(storage), State{std::move(header), std::move(allocators)},
                      static_cast<uint32_t>(page_size), region_bytes, header_bytes, read.second));
}

// --- pages -------------------------------------------------------------------------------------------------

void PageManager::publish_layout(const DatabaseLayout& layout) {
  // The release store pairs with the acquire load in checked_range, which lets readers check page
  // numbers without taking the state lock.
  layout_len_.store(layout.len(), std::memory_order_release);
}

DatabaseLayout PageManager::layout() const {
  auto guard = state_mutex_.lock();
  return state_.header.layout();
}

// Does no checking of its own. It is meant for numbers that checked_range has passed or that came
// from the allocators.
AddressRange PageManager::range_of(PageNumber page) const {
  return page.address_range(page_size_, region_size_, region_header_size_, page_size_);
}

Result<AddressRange, StorageError> PageManager::checked_range(PageNumber page) const {
  // Page numbers come from the file: check them before any address arithmetic.
  if (page.page_order > MAX_MAX_PAGE_ORDER) {
    return err(StorageError::corrupted("page " + page.to_string() + " has an order above 20"));
  }
  const uint64_t layout_len = layout_len_.load(std::memory_order_acquire);
  // Leaves out the super-header page and rounds up, so a short last region counts. With a
  // super-header page, a region of 257 pages and a trailing one of 10, the result is 2.
  const uint64_t regions = (layout_len - page_size_ + region_size_ - 1) / region_size_;
  // A page index counts in units of its own order: index 3 of order 2 covers base pages 12 to 15,
  // and end_page is 16. With the order limited above, the 64-bit shift cannot overflow.
  const uint64_t end_page = (uint64_t{page.page_index} + 1) << page.page_order;
  if (page.region >= regions || end_page > region_max_data_pages_) {
    return err(StorageError::corrupted("page " + page.to_string() + " lies beyond the file's regions"));
  }
  const AddressRange range = range_of(page);
  // The test against region_max_data_pages_ assumes a full region. A trailing region may be
  // shorter, so the end address has to be compared with the file's length too.
  if (range.end > layout_len) {
    return err(StorageError::corrupted("page " + page.to_string() + " lies beyond the end of the file"));
  }
  return range;
}

Result<PageHandle, StorageError> PageManager::get_page(PageNumber page, PageHint hint) const {
  // Asked only when the page comes from the file.
  class Unchecked final : public ReadCheck {
   public:
    Unchecked(const PageManager& mem, PageNumber page) : mem_(mem), page_(page) {}
    Result<void, StorageError> check(std::span<const uint8_t>) const override { return {}; }
    // The storage asks whether bytes that passed no checksum may be cached. For a committed page
    // the answer is no, or a later checked get_page would be served the cached copy without its
    // check running.
    bool may_cache() const override { return mem_.uncommitted(page_); }

   private:
    const PageManager& mem_;
    PageNumber page_;
  };
  TOLV_TRY_ASSIGN(const AddressRange range, checked_range(page));
  const Unchecked unchecked(*this, page);
  TOLV_TRY_ASSIGN(PageBuffer buffer, storage_->read(range.start, range.len(), hint, &unchecked));
  return PageHandle(std::move(buffer), page);
}

Result<PageHandle, StorageError> PageManager::get_page(PageNumber page, PageHint hint, const ReadCheck& check) const {
  // Asked only when the page comes from the file, so hits never take the page-set lock.
  class UnlessWritten final : public ReadCheck {
   public:
    UnlessWritten(const PageManager& mem, PageNumber page, const ReadCheck& inner)
        : mem_(mem), page_(page), inner_(inner) {}
    Result<void, StorageError> check(std::span<const uint8_t> bytes) const override {
      // The checksum recorded for an uncommitted page may be out of date while the transaction
      // still edits it, so comparing would report damage where there is none.
      if (mem_.uncommitted(page_)) return {};
      return inner_.check(bytes);
    }
    std::optional<uint64_t> used_length(std::span<const uint8_t> head, uint64_t len) const override {
      if (mem_.uncommitted(page_)) return std::nullopt;  // not checked: read all of it
      return inner_.used_length(head, len);
    }

   private:
    const PageManager& mem_;
    PageNumber page_;
    const ReadCheck& inner_;
  };
  TOLV_TRY_ASSIGN(const AddressRange range, checked_range(page));
  const UnlessWritten unless_written(*this, page, check);
  TOLV_TRY_ASSIGN(PageBuffer buffer, storage_->read(range.start, range.len(), hint, &unless_written));
  return PageHandle(std::move(buffer), page);
}

Result<PageHandle, StorageError> PageManager::get_page_head(PageNumber page, PageHint hint) const {
  TOLV_TRY_ASSIGN(const AddressRange range, checked_range(page));
  // The handle carries the number of the whole page even when its buffer holds just the first
  // page_size_ bytes. Callers must go by the buffer's length, not by the page's order.
  TOLV_TRY_ASSIGN(PageBuffer buffer, storage_->read_head(range.start, range.len(), page_size_, hint));
  return PageHandle(std::move(buffer), page);
}

Result<void, StorageError> PageManager::hash_page_bytes(PageNumber page, uint64_t from, uint64_t to,
                                                        xxh3::Hasher128& hasher) const {
  TOLV_TRY_ASSIGN(const AddressRange range, checked_range(page));
  // A bad page number is damage in the file and returns an error, but a bad byte range is a
  // caller's mistake and stops the program.
  if (from > to || to > range.len()) fatal("hashed bytes lie outside their page");
  return storage_->hash_from_file(range.start + from, to - from, hasher);
}

Result<WritablePage, StorageError> PageManager::get_page_mut(PageNumber page) {
  TOLV_TRY_ASSIGN(const AddressRange range, checked_range(page));
  TOLV_TRY_ASSIGN(WritablePage writable, storage_->write(range.start, range.len(), false, page));
  // An in-place edit must never change bytes under a reader.
  if (writable.buffer().use_count() != 1) fatal("page " + page.to_string() + " lent out for writing while read");
  return writable;
}

// Runs under the caller's state lock. The header on disk is not touched: the new layout reaches it
// with the next header write, and a crash before that leaves a file longer than its layout, which
// the next open recovers.
Result<void, StorageError> PageManager::grow(State& state, uint8_t order) {
  const DatabaseLayout layout = state.header.layout();
  const uint64_t p = page_size_;
  const uint64_t m = layout.region_max_data_pages();
  const uint64_t f = layout.num_full_regions();
  const uint64_t t = layout.trailing_region_data_pages();
  const uint64_t needed = (uint64_t{1} << order) * p;
  const uint64_t capacity = m * p;
  const uint64_t usable = f * capacity + t * p;
  uint64_t desired = 0;
  if (f > 0 && t > 0) {
    // Asks for twice the needed bytes because pages are aligned to their size, and a free stretch
    // of twice that size is sure to hold an aligned one. With regions of 1024 pages and 624 in the
    // trailing one, 400 are left to add: an order 7 page needs 256 and fits, so the region is
    // filled up; an order 8 page needs 512, so a further region is added.
    desired = 2 * needed < capacity - t * p ? (f + 1) * capacity : (f + 2) * capacity;
  } else if (f > 0) {
    desired = (f + 1) * capacity;
  } else {
    // A file without a full region doubles, or grows by twice the request if that is more. From
    // 300 usable pages, order 0 gives max(600, 302) = 600 pages and order 9 gives max(600, 1324) =
    // 1324.
    desired = std::max(2 * usable, usable + 2 * needed);
  }
  const DatabaseLayout grown =
      DatabaseLayout::calculate(desired, layout.region_max_data_pages(), layout.region_header_pages(), page_size_);
  if (grown.len() < layout.len()) fatal("assertion failed: new_layout.len() >= layout.len()");
  // The longer file must be on stable storage before any header can name it: otherwise a power loss
  // can leave a header that names pages the file does not have.
  auto resized = storage_->resize(grown.len());
  if (resized.ok()) resized = storage_->sync_data();
  if (!resized.ok()) {
    needs_recovery_.store(true, std::memory_order_release);
    return resized;
  }
  // Memory follows once the longer file is stable, so a failure above leaves the allocators and
  // the layout as they were. The length is published last, before a page in the new part can be
  // handed out.
  state.allocators.resize_to(grown);
  state.header.set_layout(grown);
  publish_layout(grown);
  return {};
}

Result<WritablePage, StorageError> PageManager::allocate(uint64_t len, PageTracker& tracker,
                                                    std::optional<uint64_t> written) {
  const std::optional<uint8_t> order = required_order(len, page_size_);
  // No region holds a page above its allocators' highest order, however far the file grows.
  if (!order || *order > highest_order_) return err(StorageError(StorageError::ValueTooLarge{len}));
  // The state lock is released when allocate_locked returns, and the tracker is updated after
  // that. If it fails, the tracker has not seen the page.
  TOLV_TRY_ASSIGN(WritablePage writable, allocate_locked(*order, written));
  tracker.insert(writable.get_page_number());
  return writable;
}

Result<WritablePage, StorageError> PageManager::allocate_locked(uint8_t order, std::optional<uint64_t> written) {
  auto guard = state_mutex_.lock();
  std::optional<PageNumber> page = state_.allocators.alloc(order);
  if (!page) {
    // One growth must be enough, since grow sizes the file for this order and allocate has refused
    // orders above highest_order_. A second failure therefore means that the layout and the
    // allocators disagree.
    TOLV_TRY(grow(state_, order));
    page = state_.allocators.alloc(order);
    if (!page) fatal("no free page after growing the file");
  }
  {
    auto set_guard = allocated_since_commit_mutex_.lock();
    allocated_since_commit_.insert(*page);
  }
  const AddressRange range = range_of(*page);
  // On an error the page stays allocated since the last commit, so the rollback frees it.
  // A new page starts zero-filled (from `written` on), whatever a stale buffer of that place held.
  return storage_->write_new_page(range.start, range.len(), *page, written);
}

Result<void, StorageError> PageManager::free_inner(PageNumber page, PageTracker& tracker) {
  {
    auto guard = state_mutex_.lock();
    // The allocator judges the number first, so range_of sees a page that really was allocated.
    // The buffered copy is dropped under the same lock, before the place can be handed out again;
    // otherwise stale bytes could reach the page's next owner.
    TOLV_TRY(state_.allocators.free(page));
    const AddressRange range = range_of(page);
    storage_->drop_page(range.start, range.len());
  }
  // A tracker in the Tracking state must hold the page or the program stops, so a page from an
  // earlier transaction has to come with a tracker that is Off.
  tracker.remove(page);
  return {};
}

Result<void, StorageError> PageManager::free(PageNumber page, PageTracker& tracker) {
  bool was_uncommitted = false;
  {
    auto guard = allocated_since_commit_mutex_.lock();
    // Taken out of the set before the page is freed, because an entry left behind would make a
    // rollback free the page a second time and report corruption. If the free fails, the entry
    // goes back so that a rollback still covers the page.
    was_uncommitted = allocated_since_commit_.erase(page);
  }
  auto freed = free_inner(page, tracker);
  if (!freed.ok() && was_uncommitted) {
    auto guard = allocated_since_commit_mutex_.lock();
    allocated_since_commit_.insert(page);
  }
  return freed;
}

Result<bool, StorageError> PageManager::free_if_uncommitted(PageNumber page, PageTracker& tracker) {
  {
    auto guard = allocated_since_commit_mutex_.lock();
    // The erase is test and claim in one step under the lock. On false nothing has changed, and
    // the caller has to deal with a page that an earlier commit may still use.
    if (!allocated_since_commit_.erase(page)) return false;
  }
  TOLV_TRY(free_inner(page, tracker));
  return true;
}

Result<bool, StorageError> PageManager::free_if_unpersisted(PageNumber page, PageTracker& tracker) {
  {
    auto guard = unpersisted_mutex_.lock();
    // A page in this set belongs to non-durable commits alone, so the last durable commit does not
    // refer to it and a crash cannot bring it back into use.
    if (!unpersisted_.erase(page)) return false;
  }
  TOLV_TRY(free_inner(page, tracker));
  return true;
}

bool PageManager::uncommitted(PageNumber page) const {
  auto guard = allocated_since_commit_mutex_.lock();
  return allocated_since_commit_.contains(page);
}

void PageManager::select_uncommitted(std::span<const PageNumber> pages, std::vector<size_t>& indexes) const {
  auto guard = allocated_since_commit_mutex_.lock();
  for (size_t i = 0; i < pages.size(); ++i) {
    if (allocated_since_commit_.contains(pages[i])) indexes.push_back(i);
  }
}

bool PageManager::unpersisted(PageNumber page) const {
  auto guard = unpersisted_mutex_.lock();
  return unpersisted_.contains(page);
}

Result<void, StorageError> PageManager::rollback_uncommitted_writes() {
  if (needs_recovery()) return err(previous_io());
  std::optional<StorageError> refused;
  {
    // Both locks are held throughout, in the same order as in allocate_locked. File growth is not
    // undone, and the transaction's trackers are not touched.
    auto guard = state_mutex_.lock();
    auto set_guard = allocated_since_commit_mutex_.lock();
    allocated_since_commit_.for_each([&](PageNumber page) {
      // Only a damaged freed-page list, whose page was freed over one of these, makes the allocator refuse.
      auto freed = state_.allocators.free(page);
      // The first refusal is kept and the loop goes on, so the remaining pages are still freed and
      // their buffers dropped.
      if (!freed.ok() && !refused) refused = std::move(freed).error();
      const AddressRange range = range_of(page);
      storage_->drop_page(range.start, range.len());
    });
    allocated_since_commit_.clear();
  }
  if (!refused) return {};
  // The allocator state no longer matches the file: only a repair at the next open can rebuild it.
  needs_recovery_.store(true, std::memory_order_release);
  return err(std::move(*refused));
}

// --- commits -----------------------------------------------------------------------------------------------

Result<void, StorageError> PageManager::write_header(const SuperHeader& header) {
  const auto bytes = header.to_bytes(true);
  TOLV_TRY_ASSIGN(WritablePage page, storage_->write(0, DB_HEADER_SIZE, true, PageNumber()));
  if (page.memory().size() != DB_HEADER_SIZE) fatal("super-header page is not 320 bytes");
  std::copy(bytes.begin(), bytes.end(), page.memory_mut().begin());
  return {};
}

// Works out a shorter layout and changes nothing; commit applies it. Only free pages at the very
// end of the last region count, because space is given back by cutting the file's tail.
std::optional<DatabaseLayout> PageManager::trimmed_layout(const State& state, TrimPolicy trim) const {
  if (trim == TrimPolicy::Never) return std::nullopt;
  const DatabaseLayout layout = state.header.layout();
  const uint32_t regions = layout.num_regions();
  const BuddyAllocator& last = state.allocators.region_allocators.back();
  const uint32_t h = last.trailing_free_pages();
  const uint32_t l = last.len();
  uint32_t remove = 0;
  if (h == 0) return std::nullopt;
  // Tested before the policies differ, so a fully free last region goes as a whole under both of
  // them, provided another region remains.
  if (regions >= 2 && h == l) {
    remove = h;
  } else if (trim == TrimPolicy::HalfFree) {
    // With a region of 100 pages, 40 free at the end are below 50 and nothing is cut, while 60
    // free remove 30 and leave 70. The other half stays free for coming allocations, so the file
    // need not grow again at once.
    if (h < l / 2) return std::nullopt;
    remove = h / 2;
  } else {
    remove = std::min(h, l - 1);  // the only region keeps at least one page
  }
  // Halving can round down to nothing: 1 free page of 3 passes the test above, yet 1 / 2 is 0.
  if (remove == 0) return std::nullopt;
  const RegionLayout& full = layout.full_region_layout();
  if (const auto& trailing = layout.trailing_region()) {
    if (remove > trailing->num_pages) fatal("assertion failed: pages <= trailing.num_pages");
    const uint32_t left = trailing->num_pages - remove;
    std::optional<RegionLayout> new_trailing;
    if (left > 0) new_trailing = RegionLayout(left, full.header_pages, full.page_size);
    return DatabaseLayout(full, layout.num_full_regions(), new_trailing);
  }
  // Without a trailing region the last full one is cut, so the count of full regions drops by one
  // and what is left becomes the trailing region. Three full regions of 1024 pages that lose 600
  // turn into two full ones and a trailing one of 424.
  const uint32_t left = full.num_pages - remove;
  std::optional<RegionLayout> new_trailing;
  if (left > 0) new_trailing = RegionLayout(left, full.header_pages, full.page_size);
  return DatabaseLayout(full, layout.num_full_regions() - 1, new_trailing);
}

Result<void, StorageError> PageManager::write_commit(SuperHeader& copy, bool two_phase,
                                                     std::optional<uint64_t> cut_to) {
  // The first write stores the new secondary slot while the primary still names the previous
  // commit. In two phases a flush makes that slot and the transaction's pages stable before the
  // swap, so a crash finds either the old commit or a complete new one. In one phase they share
  // the last flush, and an open after a crash depends on the slot's checksum.
  TOLV_TRY(write_header(copy));
  if (two_phase) TOLV_TRY(storage_->flush());
  copy.swap_primary();
  copy.two_phase_commit = two_phase;
  TOLV_TRY(write_header(copy));
  TOLV_TRY(storage_->flush());
  // The cut comes last, when the header with the shorter layout is already stable. A crash before
  // it leaves a file that is too long, which read_header can recover; the reverse order could
  // leave one that is too short, which it refuses.
  if (cut_to) TOLV_TRY(storage_->resize(*cut_to));
  return {};
}

Result<void, StorageError> PageManager::commit(const std::optional<TreeHeader>& data_root,
                                               const std::optional<TreeHeader>& system_root, TransactionId id,
                                               bool two_phase, TrimPolicy trim) {
  if (needs_recovery()) return err(previous_io());
  // The commit is built in a copy and written without the state lock, so the root and id getters
  // keep answering with the previous commit until the new one is durable.
  SuperHeader copy;
  std::optional<uint64_t> cut_to;
  {
    auto guard = state_mutex_.lock();
    if (auto smaller = trimmed_layout(state_, trim)) {
      const uint64_t old_len = state_.header.layout().len();
      // The allocators shrink in the same locked step as the layout, so no page in the part about
      // to be cut can be allocated while the commit is written.
      state_.allocators.resize_to(*smaller);
      if (smaller->len() > old_len) fatal("assertion failed: new_layout.len() <= layout.len()");
      state_.header.set_layout(*smaller);
      publish_layout(*smaller);
      cut_to = smaller->len();
    }
    copy = state_.header;
  }
  // Remembered to detect a non-durable commit in between, which would change the secondary slot's
  // id and be lost when the copy is installed.
  const TransactionId previous_secondary_id = copy.secondary().transaction_id;
  copy.secondary().data_root = data_root;
  copy.secondary().system_root = system_root;
  copy.secondary().transaction_id = id;
  auto written = write_commit(copy, two_phase, cut_to);
  if (!written.ok()) {
    // After a failure it is unknown which header is on disk, and memory may already have the
    // trimmed layout. Later commits are refused rather than built on that.
    needs_recovery_.store(true, std::memory_order_release);
    return written;
  }
  auto since_guard = allocated_since_commit_mutex_.lock();
  allocated_since_commit_.clear();
  auto unpersisted_guard = unpersisted_mutex_.lock();
  unpersisted_.clear();
  auto guard = state_mutex_.lock();
  if (state_.header.secondary().transaction_id != previous_secondary_id) {
    fatal("commit slot changed while a durable commit was running");
  }
  // The state lock was free during the write, so the layout in force is taken over from the live
  // header before the copy replaces it.
  copy.set_layout(state_.header.layout());
  state_.header = std::move(copy);
  // write_commit swapped the slots in the copy, so the newest roots are now in the primary. The
  // getters read this flag under the state lock and thus see header and flag change together.
  read_from_secondary_.store(false, std::memory_order_release);
  return {};
}

Result<void, StorageError> PageManager::non_durable_commit(const std::optional<TreeHeader>& data_root,
                                                           const std::optional<TreeHeader>& system_root,
                                                           TransactionId id) {
  if (needs_recovery()) return err(previous_io());
  auto unpersisted_guard = unpersisted_mutex_.lock();
  auto since_guard = allocated_since_commit_mutex_.lock();
  // The pages are committed but not yet durable, so they move to the set that free_if_unpersisted
  // consults. A rollback no longer covers them.
  allocated_since_commit_.for_each([&](PageNumber page) { unpersisted_.insert(page); });
  allocated_since_commit_.clear();
  TOLV_TRY(storage_->flush_write_buffer());
  auto guard = state_mutex_.lock();
  // The slot is changed once the pages have been written out, so a failed write leaves the
  // previous roots visible. The primary still holds the last durable commit, to which a crash
  // returns.
  CommitSlot& slot = state_.header.secondary();
  slot.transaction_id = id;
  slot.data_root = data_root;
  slot.system_root = system_root;
  read_from_secondary_.store(true, std::memory_order_release);
  return {};
}

std::optional<TreeHeader> PageManager::get_data_root() const {
  auto guard = state_mutex_.lock();
  return read_from_secondary_.load(std::memory_order_acquire) ? state_.header.secondary().data_root
                                                              : state_.header.primary().data_root;
}

std::optional<TreeHeader> PageManager::get_system_root() const {
  auto guard = state_mutex_.lock();
  return read_from_secondary_.load(std::memory_order_acquire) ? state_.header.secondary().system_root
                                                              : state_.header.primary().system_root;
}

Result<TransactionId, StorageError> PageManager::get_last_committed_transaction_id() const {
  TOLV_TRY_ASSIGN(auto guard, state_mutex_.lock_or_poisoned());
  return read_from_secondary_.load(std::memory_order_acquire) ? state_.header.secondary().transaction_id
                                                              : state_.header.primary().transaction_id;
}

// Reads the primary slot whatever read_from_secondary_ says. After durable commit 7 and
// non-durable commit 8 it returns 7, while get_last_committed_transaction_id returns 8.
Result<TransactionId, StorageError> PageManager::get_last_durable_transaction_id() const {
  TOLV_TRY_ASSIGN(auto guard, state_mutex_.lock_or_poisoned());
  return state_.header.primary().transaction_id;
}

Result<void, StorageError> PageManager::close() {
  if (storage_->closed()) return {};
  std::optional<StorageError> first_error;
  // With recovery pending, or while an exception unwinds, the flag on disk is left alone and the
  // backend is just closed, so a flag set there makes the next open repair.
  if (!needs_recovery() && !thread_is_unwinding()) {
    auto guard = state_mutex_.lock_or_poisoned();
    if (!guard.ok()) {
      // The pages are flushed before the header that clears the flag is written. With a single
      // flush the cleared flag could reach the disk ahead of the data it vouches for. No slot is
      // swapped here, so a non-durable commit does not become durable by closing.
      first_error = std::move(guard).error();
    } else if (auto flushed = storage_->flush(); !flushed.ok()) {
      // The header on disk keeps its recovery flag: the next open repairs.
      first_error = std::move(flushed).error();
    } else {
      state_.header.recovery_required = false;
      auto written = write_header(state_.header);
      if (written.ok()) written = storage_->flush();
      if (!written.ok()) first_error = std::move(written).error();
    }
  }
  // Reached on each path above, failed or not. An error from closing is reported if nothing failed
  // earlier.
  auto closed = storage_->close();
  if (!closed.ok() && !first_error) first_error = std::move(closed).error();
  if (first_error) return err(std::move(*first_error));
  return {};
}

// --- repair ------------------------------------------------------------------------------------------------

bool PageManager::primary_is_two_phase() const {
  auto guard = state_mutex_.lock();
  return state_.header.two_phase_commit;
}

void PageManager::repair_primary_corrupted() {
  auto guard = state_mutex_.lock();
  // The swap reaches the disk with the next header write, such as the one in end_repair.
  state_.header.swap_primary();
}

void PageManager::clear_read_cache() {
  storage_->invalidate_cache_all();
}

void PageManager::set_read_cache_fill(bool on) {
  storage_->set_read_cache_fill(on);
}

// First step of rebuilding the allocators: afterwards each page reachable from the committed trees
// must be passed to mark_page_allocated, as one left out counts as free and could be overwritten.
Result<void, StorageError> PageManager::reset_allocators() {
  auto guard = state_mutex_.lock();
  state_.allocators = Allocators(state_.header.layout());
  return {};
}

Result<void, StorageError> PageManager::mark_page_allocated(PageNumber page) {
  auto guard = state_mutex_.lock();
  return state_.allocators.record_alloc(page);
}

Result<void, StorageError> PageManager::end_repair() {
  auto guard = state_mutex_.lock();
  // To be called once the allocators are rebuilt, since it lets commits run again. The flag
  // cleared in memory is also what mark_recovery_required demands before it can set it anew.
  state_.header.recovery_required = false;
  TOLV_TRY(write_header(state_.header));
  auto flushed = storage_->flush();
  needs_recovery_.store(false, std::memory_order_release);
  return flushed;
}

Result<void, StorageError> PageManager::mark_recovery_required() {
  auto guard = state_mutex_.lock();
  if (state_.header.recovery_required) fatal("assertion failed: !state.header.recovery_required");
  // Has to be flushed before the session changes the file. Commits copy the live header and so
  // carry the flag along, until close or end_repair clears it.
  state_.header.recovery_required = true;
  TOLV_TRY(write_header(state_.header));
  return storage_->flush();
}

}  // namespace tolv
