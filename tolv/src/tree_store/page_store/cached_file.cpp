#include "tolv/src/tree_store/page_store/cached_file.h"

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "tolv/src/fatal.h"

namespace tolv {

namespace {

// Coalesced runs of adjacent dirty pages are written with one backend call up to this size.
constexpr uint64_t MAX_COALESCED_WRITE = uint64_t{256} << 10;
// Pages of at least this many base pages, read for a reader, are read only as far as they are used (a
// page of order k holds more than half its length unused when a value just above 2^(k-1) bytes needs it).
constexpr uint64_t USED_PART_READ_PAGES = 16;
// hash_from_file reads this much at a time: few calls for a large page, and a buffer that stays in the
// processor's cache between the read and the hash.
constexpr uint64_t HASH_READ_CHUNK = uint64_t{128} << 10;
// Zero ranges of the file kept at most; past that the lowest go (forgetting one only costs a write).
constexpr size_t MAX_ZERO_RANGES = 1024;

StorageError length_mismatch(uint64_t wanted, uint64_t cached, uint64_t offset) {
  return StorageError::corrupted("cache inconsistency " + std::to_string(wanted) + " != " + std::to_string(cached) +
                                 " for offset " + std::to_string(offset));
}

}  // namespace

class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  // Spare bytes kept at most, over all sizes, beyond the one spare each order may always keep.
  static constexpr uint64_t MAX_SPARE_BYTES = uint64_t{16} << 20;

  explicit BufferPool(uint64_t page_size) : page_size_(page_size) {}

  // A buffer of `len` bytes that goes back into the pool when its last holder drops it. A spare one when
  // there is one (its bytes are a dropped page's), otherwise a new one, zero-filled when `want_zero` is
  // set and with unset bytes otherwise. `zero_from`: the bytes from there on are known to be zero (0 for a
  // zero-filled one, len when nothing is known).
  PageBuffer take(uint64_t len, bool want_zero, uint64_t& zero_from) {
    const std::optional<size_t> c = size_class(len);
    zero_from = want_zero ? 0 : len;
    if (!c) {
      return std::make_shared<PageBytes>(len, ZeroedAllocator<uint8_t>(want_zero));
    }
    Spare spare;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!spare_[*c].empty()) {
        spare = spare_[*c].back();
        spare_[*c].pop_back();
        spare_bytes_ -= len;
      }
    }
    if (spare.bytes == nullptr) {
      spare.bytes = new PageBytes(len, ZeroedAllocator<uint8_t>(want_zero));
    } else {
      zero_from = spare.zero_from;
    }
    return PageBuffer(spare.bytes, GiveBack{shared_from_this(), len});
  }

  // Records that the buffer's bytes from `from` on are zero and stay so while the mark stands: for the
  // flush, and for its next use once it is spare.
  static void set_zero_from(const PageBuffer& buffer, uint64_t from) {
    if (GiveBack* d = std::get_deleter<GiveBack>(buffer)) d->zero_from = from;
  }
  // The mark set_zero_from recorded; the buffer's length when none is known.
  static uint64_t zero_from(const PageBuffer& buffer) {
    const GiveBack* d = std::get_deleter<GiveBack>(buffer);
    return d == nullptr ? buffer->size() : std::min<uint64_t>(d->zero_from, buffer->size());
  }

  ~BufferPool() {
    for (auto& spare : spare_) {
      for (const Spare& s : spare) delete s.bytes;
    }
  }

 private:
  struct GiveBack {
    std::shared_ptr<BufferPool> pool;
    uint64_t zero_from;  // what set_zero_from recorded; the buffer's length otherwise
    void operator()(PageBytes* bytes) const { pool->give_back(bytes, zero_from); }
  };
  struct Spare {
    PageBytes* bytes = nullptr;
    uint64_t zero_from = 0;
  };

  // Pages of every order have a size class; other lengths (the super-header) are not pooled.
  std::optional<size_t> size_class(uint64_t len) const {
    if (len < page_size_ || len % page_size_ != 0) return std::nullopt;
    const uint64_t pages = len / page_size_;
    if ((pages & (pages - 1)) != 0) return std::nullopt;
    const size_t order = static_cast<size_t>(std::countr_zero(pages));
    if (order >= NUM_CLASSES) return std::nullopt;
    return order;
  }

  // Small pages fill the shared limit first; one spare of each order (up to the limit's size) stays all
  // the same, so that a large page dropped for every one read or written is reused, not allocated anew.
  void give_back(PageBytes* bytes, uint64_t zero_from) {
    const std::optional<size_t> c = size_class(bytes->size());
    if (c) {
      std::lock_guard<std::mutex> guard(mutex_);
      if (spare_bytes_ + bytes->size() <= MAX_SPARE_BYTES ||
          (spare_[*c].empty() && bytes->size() <= MAX_SPARE_BYTES)) {
        spare_bytes_ += bytes->size();
        spare_[*c].push_back(Spare{bytes, std::min<uint64_t>(zero_from, bytes->size())});
        return;
      }
    }
    delete bytes;
  }

  static constexpr size_t NUM_CLASSES = 21;

  const uint64_t page_size_;
  std::mutex mutex_;
  std::vector<Spare> spare_[NUM_CLASSES];  // guarded by mutex_
  uint64_t spare_bytes_ = 0;               // guarded by mutex_
};

WritablePage& WritablePage::operator=(WritablePage&& o) noexcept {
  if (this != &o) {
    release();
    write_buffer_ = std::move(o.write_buffer_);
    offset_ = o.offset_;
    buffer_ = std::move(o.buffer_);
    number_ = o.number_;
  }
  return *this;
}

void WritablePage::release() {
  if (!write_buffer_) return;
  {
    std::lock_guard<std::mutex> guard(write_buffer_->mutex);
    PageBuffer* entry = write_buffer_->cache.get_mut(offset_);
    if (entry == nullptr) fatal("writable page released without its write-buffer entry");
    if (*entry) fatal("writable page released into a write-buffer entry that holds a buffer");
    *entry = std::move(buffer_);
  }
  buffer_.reset();
  write_buffer_.reset();
}

CachedFile::CachedFile(std::unique_ptr<StorageBackend> file, uint64_t page_size, uint64_t max_read_cache_bytes,
                       uint64_t max_write_buffer_bytes)
    : file_(std::move(file)),
      page_size_(page_size),
      max_read_cache_bytes_(max_read_cache_bytes),
      max_write_buffer_bytes_(max_write_buffer_bytes),
      read_cache_(new Shard[READ_CACHE_SHARDS]),
      write_buffer_(std::make_shared<WriteBuffer>()),
      pool_(std::make_shared<BufferPool>(page_size)) {
  if (page_size_ == 0) fatal("CachedFile needs a page size");
}

Result<void, StorageError> CachedFile::check_io_errors() const {
  if (io_failed_.load(std::memory_order_acquire)) {
    if (closed_.load(std::memory_order_acquire)) return err(StorageError(StorageError::DatabaseClosed{}));
    return err(StorageError(StorageError::PreviousIo{}));
  }
  return {};
}

StorageError CachedFile::latch(const IoError& e) const {
  io_failed_.store(true, std::memory_order_release);
  return StorageError::io(e);
}

Result<uint64_t, StorageError> CachedFile::raw_file_len() const {
  TOLV_TRY(check_io_errors());
  auto len = file_->len();
  if (!len.ok()) return err(latch(len.error()));
  note_file_len(*len);
  return *len;
}

void CachedFile::note_file_len(uint64_t len) const {
  std::lock_guard<std::mutex> guard(zeros_.mutex);
  std::map<uint64_t, uint64_t>& ranges = zeros_.ranges;
  if (zeros_.file_len && *zeros_.file_len != len) ranges.clear();  // changed behind our back: forget all
  zeros_.file_len = len;
}

void CachedFile::note_written(uint64_t offset, uint64_t len) const {
  std::lock_guard<std::mutex> guard(zeros_.mutex);
  std::map<uint64_t, uint64_t>& ranges = zeros_.ranges;
  if (ranges.empty() || len == 0) return;
  const uint64_t end = offset + len;
  auto it = ranges.upper_bound(offset);
  if (it != ranges.begin()) --it;
  // Each range the write meets keeps what lies outside it; ranges are edited in place where they can be
  // (a write usually trims one range at its start), so that most writes allocate nothing.
  while (it != ranges.end() && it->first < end) {
    const uint64_t start = it->first;
    const uint64_t stop = it->second;
    if (stop <= offset) {
      ++it;
    } else if (start < offset) {
      it->second = offset;
      if (stop > end) {
        ranges.emplace_hint(std::next(it), end, stop);
        break;
      }
      ++it;
    } else if (stop > end) {
      auto node = ranges.extract(it);
      node.key() = end;
      ranges.insert(std::move(node));
      break;
    } else {
      it = ranges.erase(it);
    }
  }
  while (ranges.size() > MAX_ZERO_RANGES) ranges.erase(ranges.begin());
}

bool CachedFile::zero_in_file(uint64_t start, uint64_t end) const {
  std::lock_guard<std::mutex> guard(zeros_.mutex);
  const std::map<uint64_t, uint64_t>& ranges = zeros_.ranges;
  auto it = ranges.upper_bound(start);
  if (it == ranges.begin()) return false;
  --it;
  return it->first <= start && end <= it->second;
}

Result<std::vector<uint8_t>, StorageError> CachedFile::read_direct(uint64_t offset, uint64_t len) const {
  std::vector<uint8_t> out(len);
  TOLV_TRY(check_io_errors());
  auto r = file_->read(offset, out);
  if (!r.ok()) return err(latch(r.error()));
  return out;
}

Result<void, StorageError> CachedFile::hash_from_file(uint64_t offset, uint64_t len, xxh3::Hasher128& hasher) const {
  TOLV_TRY(check_io_errors());
  std::lock_guard<std::mutex> guard(stream_mutex_);
  if (len != 0 && !stream_buffer_) stream_buffer_ = std::make_unique<uint8_t[]>(HASH_READ_CHUNK);
  for (uint64_t done = 0; done < len;) {
    const std::span<uint8_t> piece(stream_buffer_.get(), std::min(HASH_READ_CHUNK, len - done));
    auto r = file_->read(offset + done, piece);
    if (!r.ok()) return err(latch(r.error()));
    hasher.update(piece);
    done += piece.size();
  }
  return {};
}

PageBuffer CachedFile::new_buffer(uint64_t len, bool zeroed) const {
  uint64_t zero_from = len;
  PageBuffer buffer = pool_->take(len, zeroed, zero_from);
  if (zeroed) std::fill(buffer->begin(), buffer->begin() + static_cast<std::ptrdiff_t>(zero_from), uint8_t{0});
  return buffer;
}

PageBuffer CachedFile::new_page_buffer(uint64_t len, uint64_t written) const {
  written = std::min(written, len);
  uint64_t zero_from = len;
  PageBuffer buffer = pool_->take(len, true, zero_from);
  // The caller overwrites everything before `written`: only the rest must be cleared.
  if (zero_from > written) {
    std::fill(buffer->begin() + static_cast<std::ptrdiff_t>(written),
              buffer->begin() + static_cast<std::ptrdiff_t>(zero_from), uint8_t{0});
  }
  BufferPool::set_zero_from(buffer, written);
  return buffer;
}

uint64_t CachedFile::bytes_to_write(uint64_t offset, const PageBuffer& buffer) const {
  const uint64_t len = buffer->size();
  if (len <= page_size_) return len;
  const uint64_t mark = BufferPool::zero_from(buffer);
  const uint64_t from = std::max(page_size_, (mark + page_size_ - 1) / page_size_ * page_size_);
  if (from >= len) return len;
  return zero_in_file(offset + from, offset + len) ? from : len;
}

Result<PageBuffer, StorageError> CachedFile::read_buffer(uint64_t offset, uint64_t len) const {
  TOLV_TRY(check_io_errors());
  PageBuffer buffer = new_buffer(len, false);
  auto r = file_->read(offset, *buffer);
  if (!r.ok()) return err(latch(r.error()));
  return buffer;
}

Result<PageBuffer, StorageError> CachedFile::read_used_part(uint64_t offset, uint64_t len,
                                                            const ReadCheck& check) const {
  TOLV_TRY(check_io_errors());
  uint64_t zero_from = len;
  PageBuffer buffer = pool_->take(len, false, zero_from);
  const std::span<uint8_t> bytes(*buffer);
  const uint64_t head = std::min(len, page_size_);
  auto r = file_->read(offset, bytes.first(head));
  if (!r.ok()) return err(latch(r.error()));
  const std::optional<uint64_t> used = check.used_length(bytes.first(head), len);
  const uint64_t end = used ? std::clamp(*used, head, len) : len;
  if (end > head) {
    r = file_->read(offset + head, bytes.subspan(head, end - head));
    if (!r.ok()) return err(latch(r.error()));
  }
  // A spare buffer may hold a dropped page's bytes past the used part: zero them as far as they go.
  if (zero_from > end) std::fill(bytes.data() + end, bytes.data() + zero_from, uint8_t{0});
  BufferPool::set_zero_from(buffer, end);
  return buffer;
}

Result<std::optional<PageBuffer>, StorageError> CachedFile::held_copy(uint64_t offset, uint64_t len,
                                                                     PageHint hint) const {
  if (hint != PageHint::Clean) {
    std::lock_guard<std::mutex> guard(write_buffer_->mutex);
    if (const PageBuffer* pending = write_buffer_->cache.get(offset)) {
      if (!*pending) fatal("page read while it is lent out as a writable page");
      if ((*pending)->size() != len) return err(length_mismatch(len, (*pending)->size(), offset));
      return std::optional<PageBuffer>(*pending);
    }
  }
  Shard& shard = shard_of(offset);
  std::shared_lock<std::shared_mutex> guard(shard.lock);
  if (const PageBuffer* hit = shard.cache.get(offset)) {
    if ((*hit)->size() != len) return err(length_mismatch(len, (*hit)->size(), offset));
    return std::optional<PageBuffer>(*hit);
  }
  return std::optional<PageBuffer>();
}

Result<PageBuffer, StorageError> CachedFile::read(uint64_t offset, uint64_t len, PageHint hint,
                                                  const ReadCheck* check) const {
  TOLV_TRY_ASSIGN(std::optional<PageBuffer> held, held_copy(offset, len, hint));
  if (held) return std::move(*held);
  Shard& shard = shard_of(offset);
  // A reader's large page: read as far as its checked part goes.
  const bool used_part = hint == PageHint::Clean && check != nullptr && len >= USED_PART_READ_PAGES * page_size_;
  TOLV_TRY_ASSIGN(PageBuffer buffer, used_part ? read_used_part(offset, len, *check) : read_buffer(offset, len));
  if (check != nullptr) TOLV_TRY(check->check(*buffer));
  if (!fill_read_cache_.load(std::memory_order_relaxed) || (check != nullptr && !check->may_cache())) return buffer;
  const uint64_t total = read_cache_bytes_.fetch_add(len, std::memory_order_relaxed) + len;
  std::unique_lock<std::shared_mutex> guard(shard.lock);
  if (auto replaced = shard.cache.insert(offset, buffer)) {
    read_cache_bytes_.fetch_sub((*replaced)->size(), std::memory_order_relaxed);
  }
  if (len != 0 && total > max_read_cache_bytes_) {
    // Only this shard is evicted from, so readers of other shards never wait on this one.
    uint64_t freed = 0;
    while (freed < len) {
      auto evicted = shard.cache.pop_lowest_priority();
      if (!evicted) break;
      freed += evicted->second->size();
    }
    read_cache_bytes_.fetch_sub(freed, std::memory_order_relaxed);
  }
  return buffer;
}

Result<PageBuffer, StorageError> CachedFile::read_head(uint64_t offset, uint64_t len, uint64_t head_len,
                                                       PageHint hint) const {
  TOLV_TRY_ASSIGN(std::optional<PageBuffer> held, held_copy(offset, len, hint));
  if (held) return std::move(*held);
  return read_buffer(offset, std::min(head_len, len));
}

Result<void, StorageError> CachedFile::write_to_file(uint64_t offset, std::span<const uint8_t> data) {
  TOLV_TRY(check_io_errors());
  note_written(offset, data.size());  // before the write: a failed one may have written part
  auto r = file_->write(offset, data);
  if (!r.ok()) return err(latch(r.error()));
  return {};
}

Result<void, StorageError> CachedFile::write_run_to_file(uint64_t offset,
                                                         std::span<const std::span<const uint8_t>> pages) {
  TOLV_TRY(check_io_errors());
  uint64_t len = 0;
  for (std::span<const uint8_t> page : pages) len += page.size();
  note_written(offset, len);
  auto r = file_->write_gather(offset, pages);
  if (!r.ok()) return err(latch(r.error()));
  return {};
}

Result<void, StorageError> CachedFile::evict_for(uint64_t len) {
  LruCache<PageBuffer>& cache = write_buffer_->cache;
  uint64_t freed = 0;
  while (freed < len) {
    const size_t pass = cache.size();
    uint64_t freed_in_pass = 0;
    for (size_t i = 0; i < pass && freed < len; ++i) {
      auto popped = cache.pop_lowest_priority();
      if (!popped) break;
      if (!popped->second) {
        cache.insert(popped->first, nullptr);  // lent out: it stays
        continue;
      }
      PageBuffer buffer = std::move(popped->second);
      auto written = write_to_file(popped->first, std::span<const uint8_t>(*buffer).first(
                                                      bytes_to_write(popped->first, buffer)));
      if (!written.ok()) {
        cache.insert(popped->first, std::move(buffer));
        return written;
      }
      write_buffer_bytes_.fetch_sub(buffer->size(), std::memory_order_relaxed);
      freed += buffer->size();
      freed_in_pass += buffer->size();
    }
    if (freed_in_pass == 0) break;  // everything left is lent out: stay above the budget
  }
  return {};
}

Result<WritablePage, StorageError> CachedFile::write(uint64_t offset, uint64_t len, bool overwrite, PageNumber number) {
  bool fresh = false;
  return write_impl(offset, len, overwrite, number, std::nullopt, fresh);
}

Result<WritablePage, StorageError> CachedFile::write_new_page(uint64_t offset, uint64_t len, PageNumber number,
                                                              std::optional<uint64_t> written) {
  bool fresh = false;
  TOLV_TRY_ASSIGN(WritablePage page, write_impl(offset, len, true, number, written, fresh));
  if (!fresh) {
    // A stale copy of this place: wipe it, or leave it to the reader that still holds it.
    PageBuffer& buffer = page.buffer();
    if (buffer.use_count() == 1) {
      const uint64_t from = std::min(written.value_or(0), len);
      std::fill(buffer->begin() + static_cast<std::ptrdiff_t>(from), buffer->end(), 0);
      BufferPool::set_zero_from(buffer, written ? from : len);
    } else {
      buffer = written ? new_page_buffer(len, *written) : new_buffer(len, true);
    }
  }
  return page;
}

Result<WritablePage, StorageError> CachedFile::write_impl(uint64_t offset, uint64_t len, bool overwrite,
                                                          PageNumber number, std::optional<uint64_t> written,
                                                          bool& fresh) {
  if (offset % page_size_ != 0) fatal("write-buffer offset is not a multiple of the page size");
  std::lock_guard<std::mutex> guard(write_buffer_->mutex);
  LruCache<PageBuffer>& cache = write_buffer_->cache;
  // A pending page has no read-cache copy: it left the read cache when it entered the write buffer, and
  // the writer, the only one that reads through the buffer, finds it here.
  if (PageBuffer* pending = cache.get_mut(offset)) {
    if (!*pending) fatal("page lent out twice as a writable page");
    if ((*pending)->size() != len) return err(length_mismatch(len, (*pending)->size(), offset));
    PageBuffer buffer = std::move(*pending);
    pending->reset();
    BufferPool::set_zero_from(buffer, len);  // edits may land anywhere in it now
    return WritablePage(write_buffer_, offset, std::move(buffer), number);
  }
  std::optional<PageBuffer> kept;
  {
    Shard& shard = shard_of(offset);
    std::unique_lock<std::shared_mutex> shard_guard(shard.lock);
    if (auto copy = shard.cache.remove(offset)) {
      read_cache_bytes_.fetch_sub((*copy)->size(), std::memory_order_relaxed);
      if ((*copy)->size() != len) return err(length_mismatch(len, (*copy)->size(), offset));
      kept = std::move(*copy);
    }
  }
  const uint64_t total = write_buffer_bytes_.fetch_add(len, std::memory_order_relaxed) + len;
  if (len != 0 && total > max_write_buffer_bytes_) {
    auto evicted = evict_for(len);
    if (!evicted.ok()) {
      write_buffer_bytes_.fetch_sub(len, std::memory_order_relaxed);
      return err(std::move(evicted).error());
    }
  }
  PageBuffer buffer;
  if (kept) {
    buffer = std::move(*kept);
    BufferPool::set_zero_from(buffer, len);  // edits may land anywhere in it
  } else if (overwrite) {
    buffer = written ? new_page_buffer(len, *written) : new_buffer(len, true);
    fresh = true;
  } else {
    auto bytes = read_buffer(offset, len);
    if (!bytes.ok()) {
      write_buffer_bytes_.fetch_sub(len, std::memory_order_relaxed);
      return err(std::move(bytes).error());
    }
    buffer = std::move(*bytes);
  }
  if (cache.insert(offset, nullptr)) fatal("write-buffer entry appeared while its lock was held");
  (void)cache.get_mut(offset);  // marks it used
  return WritablePage(write_buffer_, offset, std::move(buffer), number);
}

Result<void, StorageError> CachedFile::write_out_sorted() {
  std::vector<std::pair<uint64_t, PageBuffer>> pages;
  pages.reserve(write_buffer_->cache.size());
  write_buffer_->cache.for_each_mut([&](uint64_t offset, PageBuffer& entry) {
    if (!entry) fatal("write buffer flushed while a page is lent out");
    pages.emplace_back(offset, entry);
  });
  std::sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::span<const uint8_t>> run;
  size_t i = 0;
  while (i < pages.size()) {
    // Extend the run while the next page starts where this one ends and this one is written whole; the
    // last page of a run may leave out a tail that the file holds as zeros already.
    size_t j = i + 1;
    uint64_t run_end = pages[i].first + pages[i].second->size();
    uint64_t last_len = bytes_to_write(pages[i].first, pages[i].second);
    while (last_len == pages[j - 1].second->size() && j < pages.size() && pages[j].first == run_end &&
           run_end - pages[i].first + pages[j].second->size() <= MAX_COALESCED_WRITE) {
      run_end += pages[j].second->size();
      last_len = bytes_to_write(pages[j].first, pages[j].second);
      ++j;
    }
    if (j == i + 1) {
      TOLV_TRY(write_to_file(pages[i].first, std::span<const uint8_t>(*pages[i].second).first(last_len)));
    } else {
      run.clear();
      for (size_t k = i; k + 1 < j; ++k) run.emplace_back(*pages[k].second);
      run.push_back(std::span<const uint8_t>(*pages[j - 1].second).first(last_len));
      TOLV_TRY(write_run_to_file(pages[i].first, run));
    }
    i = j;
  }
  return {};
}

void CachedFile::insert_into_read_cache(uint64_t offset, PageBuffer buffer, uint64_t len) const {
  Shard& shard = shard_of(offset);
  std::unique_lock<std::shared_mutex> guard(shard.lock);
  if (auto replaced = shard.cache.insert(offset, std::move(buffer))) {
    read_cache_bytes_.fetch_sub((*replaced)->size(), std::memory_order_relaxed);
  }
  (void)len;
}

Result<void, StorageError> CachedFile::flush_write_buffer() {
  std::lock_guard<std::mutex> guard(write_buffer_->mutex);
  TOLV_TRY(write_out_sorted());
  bool cache_full = false;
  write_buffer_->cache.for_each_mut([&](uint64_t offset, PageBuffer& entry) {
    if (cache_full) return;
    PageBuffer buffer = std::move(entry);
    const uint64_t len = buffer->size();
    const uint64_t total = read_cache_bytes_.fetch_add(len, std::memory_order_relaxed) + len;
    if (total > max_read_cache_bytes_) {
      read_cache_bytes_.fetch_sub(len, std::memory_order_relaxed);
      cache_full = true;
      return;
    }
    insert_into_read_cache(offset, std::move(buffer), len);
  });
  write_buffer_bytes_.store(0, std::memory_order_relaxed);
  write_buffer_->cache.clear();
  return {};
}

Result<void, StorageError> CachedFile::flush() {
  TOLV_TRY(flush_write_buffer());
  return sync_data();
}

Result<void, StorageError> CachedFile::sync_data() {
  TOLV_TRY(check_io_errors());
  auto r = file_->sync_data();
  if (!r.ok()) return err(latch(r.error()));
  return {};
}

void CachedFile::invalidate_cache(uint64_t offset, uint64_t len) {
  (void)len;  // a copy of another length (a damaged file) is dropped just the same
  Shard& shard = shard_of(offset);
  std::unique_lock<std::shared_mutex> guard(shard.lock);
  if (auto copy = shard.cache.remove(offset)) read_cache_bytes_.fetch_sub((*copy)->size(), std::memory_order_relaxed);
}

bool CachedFile::cancel_pending_write(uint64_t offset) {
  if (offset % page_size_ != 0) fatal("cancelled write offset is not a multiple of the page size");
  std::lock_guard<std::mutex> guard(write_buffer_->mutex);
  auto entry = write_buffer_->cache.remove(offset);
  if (!entry) return false;
  if (!*entry) fatal("pending write cancelled while the page is lent out");
  write_buffer_bytes_.fetch_sub((*entry)->size(), std::memory_order_relaxed);
  return true;
}

void CachedFile::drop_page(uint64_t offset, uint64_t len) {
  // A pending page has no read-cache copy (see write_impl): the shard is left alone.
  if (!cancel_pending_write(offset)) invalidate_cache(offset, len);
}

void CachedFile::invalidate_cache_all() {
  for (size_t i = 0; i < READ_CACHE_SHARDS; ++i) {
    Shard& shard = read_cache_[i];
    std::unique_lock<std::shared_mutex> guard(shard.lock);
    while (auto evicted = shard.cache.pop_lowest_priority()) {
      read_cache_bytes_.fetch_sub(evicted->second->size(), std::memory_order_relaxed);
    }
  }
}

Result<void, StorageError> CachedFile::resize(uint64_t len) {
  invalidate_cache_all();
  TOLV_TRY(check_io_errors());
  auto r = file_->set_len(len);
  std::lock_guard<std::mutex> guard(zeros_.mutex);
  std::map<uint64_t, uint64_t>& ranges = zeros_.ranges;
  if (!r.ok()) {
    zeros_.file_len.reset();
    ranges.clear();
    return err(latch(r.error()));
  }
  // Growing adds zeros; nothing is known beyond the new end.
  const std::optional<uint64_t> old_len = zeros_.file_len;
  ranges.erase(ranges.lower_bound(len), ranges.end());
  if (!ranges.empty() && ranges.rbegin()->second > len) ranges.rbegin()->second = len;
  if (old_len && len > *old_len) {
    if (!ranges.empty() && ranges.rbegin()->second == *old_len) {
      ranges.rbegin()->second = len;
    } else {
      ranges.emplace(*old_len, len);
    }
  }
  zeros_.file_len = len;
  return {};
}

Result<void, StorageError> CachedFile::close() {
  closed_.store(true, std::memory_order_release);
  io_failed_.store(true, std::memory_order_release);
  auto r = file_->close();
  if (!r.ok()) return err(StorageError::io(r.error()));
  return {};
}

}  // namespace tolv
