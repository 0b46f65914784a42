// CachedFile: the page cache between the page manager and the StorageBackend. A read cache of clean pages
// in 131 shards, a write buffer of dirty pages that reach the file only at eviction or flush, and the
// latches of the first I/O failure and of the close.
//
// Lock order: the write buffer's mutex, then one read-cache shard lock. read() releases the write
// buffer's lock before it takes a shard's and holds no lock while it reads from the backend. The mutex of
// the file's known zero ranges is taken innermost, alone; so is the mutex of hash_from_file's buffer.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "tolv/src/error.h"
#include "tolv/src/result.h"
#include "tolv/src/tree_store/page_store/base.h"
#include "tolv/src/tree_store/page_store/file_backend.h"
#include "tolv/src/tree_store/page_store/lru_cache.h"
#include "tolv/src/tree_store/page_store/xxh3.h"

namespace tolv {

// Memory for page bytes from calloc: a new buffer is zero without a fill of its own, and the pages of a
// large one that comes fresh from the system stay untouched until they are written (a 2 MiB page holding
// a 1 MiB value is half never written by the engine). An allocator made with `zeroed` false takes the
// memory from malloc instead, for a buffer that a read fills at once: calloc would clear (and fault in)
// memory it does not know to be zero only for the read to overwrite it.
template <class T>
struct ZeroedAllocator {
  using value_type = T;
  ZeroedAllocator() = default;
  explicit ZeroedAllocator(bool zeroed) noexcept : zeroed_(zeroed) {}
  template <class U>
  ZeroedAllocator(const ZeroedAllocator<U>& o) noexcept : zeroed_(o.zeroed()) {}
  bool zeroed() const noexcept { return zeroed_; }
  T* allocate(size_t n) {
    const size_t count = n == 0 ? 1 : n;
    void* p = zeroed_ ? std::calloc(count, sizeof(T)) : std::malloc(count * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { std::free(p); }
  // No value-initialization: calloc's memory is zero already. Constructions with arguments (copies of
  // other bytes) go the usual way.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  // Both kinds free with free(), so either frees the other's memory.
  template <class U>
  bool operator==(const ZeroedAllocator<U>&) const noexcept {
    return true;
  }

 private:
  bool zeroed_ = true;
};

using PageBytes = std::vector<uint8_t, ZeroedAllocator<uint8_t>>;

// Page bytes compare with plain byte vectors (found by argument-dependent lookup).
inline bool operator==(const PageBytes& a, const std::vector<uint8_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A page's bytes, reference counted: shared by the caches and every handle that holds them, freed with the
// last holder. The length never changes.
using PageBuffer = std::shared_ptr<PageBytes>;

extern template class LruCache<PageBuffer>;

// Spare page buffers of dropped pages, by size, reused for new ones so that a new page costs neither a
// fresh allocation that faults its memory in nor a zero-fill that a read overwrites at once. Holds a
// bounded number of bytes; any thread may give a buffer back.
class BufferPool;

// A test that bytes read from the file (not found in either cache) must pass before they are handed out
// or cached; its error is returned instead and the bytes are dropped.
class ReadCheck {
 public:
  virtual Result<void, StorageError> check(std::span<const uint8_t> bytes) const = 0;
  // How many leading bytes of a page of `len` bytes the check covers and every reader of the page uses,
  // judged from its first bytes `head`; a read may leave the rest out (the buffer holds zeros there).
  // None: the whole page.
  virtual std::optional<uint64_t> used_length(std::span<const uint8_t> head, uint64_t len) const {
    (void)head;
    (void)len;
    return std::nullopt;
  }
  // Whether bytes that passed the check may enter the read cache. Every later read takes a cached copy as
  // checked, so bytes nobody checked against their recorded checksum stay out of it.
  virtual bool may_cache() const { return true; }

 protected:
  ~ReadCheck() = default;
};

// The read hint: None may find the page dirty in the write buffer; Clean skips the write buffer (the page
// is unchanged since the last commit; read transactions pass it).
enum class PageHint : uint8_t { None = 0, Clean = 1 };

// The dirty pages of the running write transaction, by file offset. A null buffer means the page is lent
// out as a WritablePage at this moment; the entry stays while it is lent.
struct WriteBuffer {
  std::mutex mutex;
  LruCache<PageBuffer> cache;
};

// A shared, read-only view of one page. Copies share the buffer, which stays readable after the page is
// freed.
class PageHandle {
 public:
  PageHandle(PageBuffer buffer, PageNumber number) : buffer_(std::move(buffer)), number_(number) {}

  std::span<const uint8_t> memory() const { return *buffer_; }
  PageNumber get_page_number() const { return number_; }
  const PageBuffer& buffer() const { return buffer_; }

 private:
  PageBuffer buffer_;
  PageNumber number_;
};

// An exclusive, writable view of one page taken from the write buffer; releasing it puts the buffer back.
// Move-only.
class WritablePage {
 public:
  WritablePage(std::shared_ptr<WriteBuffer> write_buffer, uint64_t offset, PageBuffer buffer, PageNumber number)
      : write_buffer_(std::move(write_buffer)), offset_(offset), buffer_(std::move(buffer)), number_(number) {}
  WritablePage(WritablePage&&) noexcept = default;
  WritablePage& operator=(WritablePage&& o) noexcept;
  WritablePage(const WritablePage&) = delete;
  WritablePage& operator=(const WritablePage&) = delete;
  ~WritablePage() { release(); }

  std::span<const uint8_t> memory() const { return *buffer_; }
  // Edits land in the write buffer's copy of the page. Valid while this handle lives.
  std::span<uint8_t> memory_mut() { return *buffer_; }
  PageNumber get_page_number() const { return number_; }
  uint64_t offset() const { return offset_; }
  // The buffer itself (for the page manager, which zero-fills new pages).
  PageBuffer& buffer() { return buffer_; }

 private:
  void release();

  std::shared_ptr<WriteBuffer> write_buffer_;  // null once moved from
  uint64_t offset_;
  PageBuffer buffer_;
  PageNumber number_;
};

class CachedFile {
 public:
  static constexpr size_t READ_CACHE_SHARDS = 131;

  // Requires: page_size > 0. Both latches start clear, both caches empty.
  CachedFile(std::unique_ptr<StorageBackend> file, uint64_t page_size, uint64_t max_read_cache_bytes,
             uint64_t max_write_buffer_bytes);
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;

  // The file's length as the backend reports it (latch test first).
  Result<uint64_t, StorageError> raw_file_len() const;

  // A shared buffer of `len` bytes at `offset`: from the write buffer (unless the hint is Clean), the read
  // cache, or the backend (then kept in the read cache, unless filling it is switched off). A cached copy
  // of another length is a damaged file. Bytes read from the backend must pass `check`, when given, before
  // they enter the read cache, and stay out of it when the check says so.
  Result<PageBuffer, StorageError> read(uint64_t offset, uint64_t len, PageHint hint,
                                        const ReadCheck* check = nullptr) const;
  // The first bytes of the page of `len` bytes at `offset`, at least `head_len` of them: the whole buffer
  // when the write buffer (unless the hint is Clean) or the read cache holds the page, otherwise
  // `head_len` bytes read from the backend, kept in neither cache.
  Result<PageBuffer, StorageError> read_head(uint64_t offset, uint64_t len, uint64_t head_len, PageHint hint) const;
  // Feeds the `len` bytes at `offset`, as the backend reads them, into `hasher` through one small reused
  // buffer: for a check over bytes nobody needs kept. Neither cache is looked at or filled.
  Result<void, StorageError> hash_from_file(uint64_t offset, uint64_t len, xxh3::Hasher128& hasher) const;
  // A new vector of `len` bytes read from the backend, bypassing both caches.
  Result<std::vector<uint8_t>, StorageError> read_direct(uint64_t offset, uint64_t len) const;
  // Lends out the page at `offset` from the write buffer: its pending buffer, the read-cache copy, `len`
  // zero bytes (overwrite) or the file's bytes. Requires: offset is a multiple of the page size and the
  // page is not lent out already. The returned page goes back into the write buffer when released.
  Result<WritablePage, StorageError> write(uint64_t offset, uint64_t len, bool overwrite, PageNumber number);
  // write() with overwrite, for a newly allocated page: no other holder shares the returned buffer, and
  // it holds zeros from `written` on, whatever a stale pending or cached copy held. The caller writes
  // every byte before `written` through this handle and none after it (none: the page is all zeros and
  // the caller may write anywhere); taking the page again with write() lifts that promise.
  Result<WritablePage, StorageError> write_new_page(uint64_t offset, uint64_t len, PageNumber number,
                                                    std::optional<uint64_t> written = std::nullopt);

  // Writes every dirty page to the file and moves them into the read cache (as far as its budget allows).
  // Requires: no page is lent out. On an error the write buffer keeps every page.
  Result<void, StorageError> flush_write_buffer();
  // flush_write_buffer, then the backend's sync.
  Result<void, StorageError> flush();
  // Drops the read-cache copy at `offset`, if any.
  void invalidate_cache(uint64_t offset, uint64_t len);
  // Drops the pending write at `offset`, if any; returns whether there was one. Requires: offset is a
  // multiple of the page size and the page is not lent out.
  bool cancel_pending_write(uint64_t offset);
  // Drops both copies of a freed page: the pending write or, when there is none, the read-cache copy (a
  // pending page has none). Requires as cancel_pending_write.
  void drop_page(uint64_t offset, uint64_t len);
  // Empties the read cache.
  void invalidate_cache_all();
  // While off, pages read from the backend are handed out without entering the read cache (a walk over
  // every page, whose copies would only be thrown away, spares their memory and the emptying).
  void set_read_cache_fill(bool on) { fill_read_cache_.store(on, std::memory_order_relaxed); }
  // Empties the read cache and sets the file's length.
  Result<void, StorageError> resize(uint64_t len);
  // The backend's sync alone (latch test first); the write buffer stays as it is.
  Result<void, StorageError> sync_data();
  // Latches the file as failed and closed, then closes the backend.
  Result<void, StorageError> close();

  // The latches. io_failed is set by the first backend error and by close; closed by close.
  bool io_failed() const { return io_failed_.load(std::memory_order_acquire); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // The latch test: PreviousIo (or DatabaseClosed after close) once a failure was latched.
  Result<void, StorageError> check_io_errors() const;

  uint64_t page_size() const { return page_size_; }
  uint64_t read_cache_bytes() const { return read_cache_bytes_.load(std::memory_order_relaxed); }
  uint64_t write_buffer_bytes() const { return write_buffer_bytes_.load(std::memory_order_relaxed); }

 private:
  struct Shard {
    mutable std::shared_mutex lock;
    LruCache<PageBuffer> cache;
  };

  Shard& shard_of(uint64_t offset) const { return read_cache_[offset % READ_CACHE_SHARDS]; }
  StorageError latch(const IoError& e) const;
  Result<void, StorageError> write_to_file(uint64_t offset, std::span<const uint8_t> data);
  // Adjacent pages from `offset` in one backend call.
  Result<void, StorageError> write_run_to_file(uint64_t offset, std::span<const std::span<const uint8_t>> pages);
  // A buffer of `len` bytes, zero-filled when asked (otherwise its bytes are left over from a dropped page,
  // or unset: the caller overwrites all of them).
  PageBuffer new_buffer(uint64_t len, bool zeroed) const;
  // A buffer for a new page whose first `written` bytes its caller writes: zero from there on, and
  // marked so (a dropped page's buffer is cleared only where its own mark leaves bytes that are not zero).
  PageBuffer new_page_buffer(uint64_t len, uint64_t written) const;
  // How many leading bytes of a dirty page at `offset` must reach the file: up to its buffer's zero mark
  // (rounded up to a base page) when the file holds zeros from there to the page's end, else all of them.
  uint64_t bytes_to_write(uint64_t offset, const PageBuffer& buffer) const;
  // The copy of the page at `offset` that the write buffer (unless the hint is Clean) or the read cache
  // holds; nothing when neither does.
  Result<std::optional<PageBuffer>, StorageError> held_copy(uint64_t offset, uint64_t len, PageHint hint) const;
  // A new buffer filled from the backend at `offset`.
  Result<PageBuffer, StorageError> read_buffer(uint64_t offset, uint64_t len) const;
  // read_buffer for a large page read for a reader, where only the part `check` says is used is read
  // and the rest of the buffer is zero.
  Result<PageBuffer, StorageError> read_used_part(uint64_t offset, uint64_t len, const ReadCheck& check) const;
  // write(); `fresh` tells whether the buffer was just made for the page (zero from `written` on, see
  // write_new_page).
  Result<WritablePage, StorageError> write_impl(uint64_t offset, uint64_t len, bool overwrite, PageNumber number,
                                                std::optional<uint64_t> written, bool& fresh);
  void insert_into_read_cache(uint64_t offset, PageBuffer buffer, uint64_t len) const;
  Result<void, StorageError> evict_for(uint64_t len);
  Result<void, StorageError> write_out_sorted();

  std::unique_ptr<StorageBackend> file_;
  const uint64_t page_size_;
  const uint64_t max_read_cache_bytes_;
  mutable std::atomic<uint64_t> read_cache_bytes_{0};
  const uint64_t max_write_buffer_bytes_;
  std::atomic<uint64_t> write_buffer_bytes_{0};
  mutable std::atomic<bool> io_failed_{false};
  std::atomic<bool> fill_read_cache_{true};
  std::atomic<bool> closed_{false};
  // Where the file is known to read as zeros: what growing it added and no write has touched since. The
  // length is the one last set or read; unknown until then.
  struct ZeroRanges {
    std::mutex mutex;
    std::optional<uint64_t> file_len;
    std::map<uint64_t, uint64_t> ranges;  // start -> end; disjoint and not adjacent
  };
  void note_file_len(uint64_t len) const;
  void note_written(uint64_t offset, uint64_t len) const;
  bool zero_in_file(uint64_t start, uint64_t end) const;

  // hash_from_file's buffer, made at its first use; the mutex is taken alone.
  mutable std::mutex stream_mutex_;
  mutable std::unique_ptr<uint8_t[]> stream_buffer_;

  std::unique_ptr<Shard[]> read_cache_;
  std::shared_ptr<WriteBuffer> write_buffer_;
  std::shared_ptr<BufferPool> pool_;  // shared with every pooled buffer, which may outlive the cache
  mutable ZeroRanges zeros_;
};

}  // namespace tolv
