#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/pagestore/pagestore_mem_backend.h"
#include "tolv/src/tree_store/page_store/cached_file.h"

namespace tolv {
namespace {

using testing::MemBackend;
using testing::MemDisk;

constexpr uint64_t P = 4096;
constexpr uint64_t FILE_PAGES = 600;

bool all_zero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

struct PageReuseFixture : ::testing::Test {
  std::shared_ptr<MemDisk> disk;
  std::unique_ptr<CachedFile> file;

  // Byte i of the file holds (i / 512) mod 251, so every 512 bytes of a page differ from their neighbours.
  void open(uint64_t read_budget, uint64_t write_budget) {
    std::vector<uint8_t> bytes(P * FILE_PAGES);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i / 512) % 251);
    disk = std::make_shared<MemDisk>(bytes);
    file = std::make_unique<CachedFile>(std::make_unique<MemBackend>(disk), P, read_budget, write_budget);
  }
  uint64_t backend_calls() const {
    std::lock_guard<std::mutex> g(disk->mutex);
    return disk->calls;
  }
  std::vector<uint8_t> on_disk(uint64_t offset, uint64_t len) const {
    std::lock_guard<std::mutex> g(disk->mutex);
    return std::vector<uint8_t>(disk->current.begin() + offset, disk->current.begin() + offset + len);
  }
};

// A new page is all zeros whatever the write buffer or the read cache held for its place, and a reader
// holding the old copy keeps its bytes.
// A check that passes everything and reports a fixed used length.
class UsedLengthCheck final : public ReadCheck {
 public:
  explicit UsedLengthCheck(std::optional<uint64_t> used) : used_(used) {}
  Result<void, StorageError> check(std::span<const uint8_t>) const override { return {}; }
  std::optional<uint64_t> used_length(std::span<const uint8_t>, uint64_t) const override { return used_; }

 private:
  std::optional<uint64_t> used_;
};

TEST_F(PageReuseFixture, NewPageIsZeroWhateverWasThere) {
  enum class Before { Nothing, ReadCacheCopy, ReadCopyStillHeld, PendingWrite, RecycledBuffers, UsedPartBuffer };
  struct Case {
    const char* name;
    Before before;
    uint64_t pages;
  };
  const Case cases[] = {
      {"nothing cached", Before::Nothing, 1},
      {"nothing cached, a page of order 9 fresh from the system", Before::Nothing, 512},
      {"a read-cache copy", Before::ReadCacheCopy, 1},
      {"a read-cache copy a reader holds", Before::ReadCopyStillHeld, 1},
      {"a pending write", Before::PendingWrite, 1},
      {"buffers of dropped pages to reuse", Before::RecycledBuffers, 1},
      {"buffers of dropped pages to reuse, order 2", Before::RecycledBuffers, 4},
      {"a pending write, order 3", Before::PendingWrite, 8},
      {"the buffer of a dropped page read only in part, order 4", Before::UsedPartBuffer, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(P * 64, P * 64);
    const uint64_t len = c.pages * P;
    const uint64_t offset = 40 * P;
    std::optional<PageBuffer> held;
    switch (c.before) {
      case Before::Nothing:
        break;
      case Before::ReadCacheCopy:
        ASSERT_TRUE(file->read(offset, len, PageHint::None).ok());
        break;
      case Before::ReadCopyStillHeld: {
        auto r = file->read(offset, len, PageHint::None);
        ASSERT_TRUE(r.ok());
        held = *r;
        break;
      }
      case Before::PendingWrite: {
        auto page = file->write(offset, len, false, PageNumber());
        ASSERT_TRUE(page.ok());
        std::memset(page->memory_mut().data(), 0xAB, len);
        break;
      }
      case Before::RecycledBuffers:
        // Pages read and dropped again leave their buffers, full of file bytes, for the next page.
        for (uint64_t k = 100; k < 110; ++k) {
          ASSERT_TRUE(file->read(k * len, len, PageHint::None).ok());
          file->invalidate_cache(k * len, len);
        }
        break;
      case Before::UsedPartBuffer: {
        // Zero only from its used end on: a new page taking it must still be cleared before that end.
        const UsedLengthCheck check(5000);
        ASSERT_TRUE(file->read(64 * P, len, PageHint::Clean, &check).ok());
        file->invalidate_cache(64 * P, len);
        break;
      }
    }
    auto page = file->write_new_page(offset, len, PageNumber());
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->memory().size(), len);
    EXPECT_TRUE(all_zero(page->memory()));
    EXPECT_EQ(page->buffer().use_count(), 1);
    if (held) {
      EXPECT_EQ(**held, on_disk(offset, len));
    }
    EXPECT_EQ(on_disk(offset, len)[0], (offset / 512) % 251);  // the file is not touched before a flush
  }
}

// A new page whose writer promises its first bytes is zero from there on, whatever buffer it lands in,
// including one left by a page whose own writer stopped earlier, and the file gets the whole page.
TEST_F(PageReuseFixture, NewPageIsZeroFromWhereItsWriterStops) {
  enum class Before { Nothing, RecycledBuffers, ShorterWriter, PendingWrite, ReadCopyStillHeld };
  struct Case {
    const char* name;
    Before before;
    uint64_t pages;
    uint64_t written;
  };
  const Case cases[] = {
      {"nothing cached, order 0", Before::Nothing, 1, 100},
      {"nothing cached, order 9", Before::Nothing, 512, 5000},
      {"a dropped page's buffer full of file bytes, order 0", Before::RecycledBuffers, 1, 100},
      {"a dropped page's buffer full of file bytes, order 4", Before::RecycledBuffers, 16, 5000},
      {"the buffer of a page whose writer stopped earlier", Before::ShorterWriter, 16, 30000},
      {"the buffer of a page whose writer stopped later", Before::ShorterWriter, 16, 3000},
      {"a pending write, order 3", Before::PendingWrite, 8, 5000},
      {"a read-cache copy a reader holds, order 2", Before::ReadCopyStillHeld, 4, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(P * 64, P * 64);
    const uint64_t len = c.pages * P;
    const uint64_t offset = 32 * P;
    std::optional<PageBuffer> held;
    switch (c.before) {
      case Before::Nothing:
        break;
      case Before::RecycledBuffers:
        ASSERT_TRUE(file->read(64 * P, len, PageHint::None).ok());
        file->invalidate_cache(64 * P, len);
        break;
      case Before::ShorterWriter: {
        // A page written up to 10000 and flushed, then dropped: its buffer is known zero from there on.
        {
          auto page = file->write_new_page(64 * P, len, PageNumber(), 10000);
          ASSERT_TRUE(page.ok());
          std::memset(page->memory_mut().data(), 0xCD, 10000);
        }
        ASSERT_TRUE(file->flush_write_buffer().ok());
        file->invalidate_cache(64 * P, len);
        break;
      }
      case Before::PendingWrite: {
        auto page = file->write(offset, len, false, PageNumber());
        ASSERT_TRUE(page.ok());
        std::memset(page->memory_mut().data(), 0xAB, len);
        break;
      }
      case Before::ReadCopyStillHeld: {
        auto r = file->read(offset, len, PageHint::None);
        ASSERT_TRUE(r.ok());
        held = *r;
        break;
      }
    }
    std::vector<uint8_t> want(len, 0);
    {
      auto page = file->write_new_page(offset, len, PageNumber(), c.written);
      ASSERT_TRUE(page.ok());
      ASSERT_EQ(page->memory().size(), len);
      EXPECT_EQ(page->buffer().use_count(), 1);
      EXPECT_TRUE(all_zero(page->memory().subspan(c.written)));
      for (uint64_t i = 0; i < c.written; ++i) want[i] = static_cast<uint8_t>(i % 253 + 1);
      std::copy(want.begin(), want.begin() + static_cast<long>(c.written), page->memory_mut().begin());
    }
    if (held) {
      EXPECT_EQ(**held, on_disk(offset, len));
    }
    ASSERT_TRUE(file->flush_write_buffer().ok());
    EXPECT_EQ(on_disk(offset, len), want);  // this file held other bytes there: the whole page is written
  }
}

// Random new pages (their writers stopping anywhere), edits anywhere, frees, growths, shrinks, evictions and
// flushes: after every flush the file holds every page's bytes whole, the tails its writes left out
// included, over a file that starts full of other bytes and grows into zeros.
TEST_F(PageReuseFixture, FileHoldsEveryFlushedPageWholeWhateverItsWritesLeaveOut) {
  for (uint32_t seed : {21u, 22u, 23u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    open(P * 64, P * 40);
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> model = on_disk(0, P * FILE_PAGES);  // the file as a flush must leave it
    uint64_t file_pages = FILE_PAGES;
    const uint64_t lens[] = {2, 4, 16, 32};  // in base pages; each place has one length of its own
    const auto len_of = [&](uint64_t place) { return lens[place % 4] * P; };
    std::vector<bool> pending(FILE_PAGES * 2 / 32, false);
    for (int step = 0; step < 2000; ++step) {
      const uint64_t place = rng() % (file_pages / 32);
      const uint64_t offset = place * 32 * P;
      const uint64_t len = len_of(place);
      const uint64_t op = rng() % 100;
      if (op < 45) {
        const bool fresh = op < 30;
        const uint64_t written = 1 + rng() % len;
        auto page = fresh ? file->write_new_page(offset, len, PageNumber(), written)
                          : file->write(offset, len, false, PageNumber());
        ASSERT_TRUE(page.ok()) << page.error().to_string();
        if (fresh) {
          ASSERT_TRUE(all_zero(page->memory().subspan(written))) << "step " << step;
          std::fill(model.begin() + static_cast<long>(offset), model.begin() + static_cast<long>(offset + len), 0);
        }
        // A fresh page's writer writes all it promised; an edit may land anywhere, the tail included.
        const uint64_t from = fresh ? 0 : rng() % len;
        const uint64_t to = fresh ? written : from + 1 + rng() % (len - from);
        const uint8_t fill = static_cast<uint8_t>(rng() | 1);
        std::memset(page->memory_mut().data() + from, fill, to - from);
        std::memset(model.data() + offset + from, fill, to - from);
        pending[place] = true;
      } else if (op < 55) {
        // A freed page: its pending bytes never reach the file.
        file->drop_page(offset, len);
        if (pending[place]) {
          const std::vector<uint8_t> stored = on_disk(offset, len);
          std::copy(stored.begin(), stored.end(), model.begin() + static_cast<long>(offset));
          pending[place] = false;
        }
      } else if (op < 60) {
        ASSERT_TRUE(file->flush_write_buffer().ok());
        std::fill(pending.begin(), pending.end(), false);
        ASSERT_EQ(on_disk(0, file_pages * P), std::vector<uint8_t>(model.begin(), model.begin() +
                                                                      static_cast<long>(file_pages * P)))
            << "step " << step;
      } else if (op < 63) {
        // Grow (into zeros) or shrink (dropping what lies beyond) the file, after a flush as the page
        // manager does; what is cut off and grown again reads as zeros.
        ASSERT_TRUE(file->flush_write_buffer().ok());
        std::fill(pending.begin(), pending.end(), false);
        const uint64_t new_pages = (rng() % 2 == 0 ? FILE_PAGES : FILE_PAGES * 2) - 32 * (rng() % 3);
        ASSERT_TRUE(file->resize(new_pages * P).ok());
        if (new_pages < file_pages) {
          std::fill(model.begin() + static_cast<long>(new_pages * P), model.end(), 0);
        }
        model.resize(FILE_PAGES * 2 * P, 0);
        file_pages = new_pages;
      }
    }
    ASSERT_TRUE(file->flush_write_buffer().ok());
    EXPECT_EQ(on_disk(0, file_pages * P),
              std::vector<uint8_t>(model.begin(), model.begin() + static_cast<long>(file_pages * P)));
  }
}

// A page read from the file holds the file's bytes, whether its buffer is new (taken without a zero-fill,
// since the read overwrites it), a dropped page's, or one of a length that is never pooled.
TEST_F(PageReuseFixture, ReadPageHoldsFileBytesInAnyBuffer) {
  enum class Buffer { New, Dropped, NeverPooled };
  struct Case {
    const char* name;
    Buffer buffer;
    uint64_t len;
  };
  const Case cases[] = {
      {"a new buffer, order 0", Buffer::New, P},
      {"a new buffer, order 7", Buffer::New, 128 * P},
      {"a dropped page's buffer, order 0", Buffer::Dropped, P},
      {"a dropped page's buffer, order 6", Buffer::Dropped, 64 * P},
      {"a length that is never pooled", Buffer::NeverPooled, 3 * P + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(P * 1024, P * 64);
    const uint64_t offset = 256 * P;
    if (c.buffer == Buffer::Dropped) {
      // A page of the same length, read and dropped: its buffer, full of other bytes, is the next one taken.
      ASSERT_TRUE(file->read(0, c.len, PageHint::None).ok());
      file->invalidate_cache(0, c.len);
    }
    for (const PageHint hint : {PageHint::None, PageHint::Clean}) {
      file->invalidate_cache(offset, c.len);
      auto r = file->read(offset, c.len, hint);
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(**r, on_disk(offset, c.len));
      auto again = file->read(offset, c.len, hint);  // the read cache's copy
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(**again, on_disk(offset, c.len));
    }
  }
}

// A large page read for a reader holds the file's bytes up to the end its check reports (at least the
// first base page) and zeros after it, whatever buffer it lands in: against the plain read of the same
// page, the same bytes up to that end.
TEST_F(PageReuseFixture, UsedPartReadHoldsTheFileUpToItsEndAndZerosAfter) {
  enum class Before { Nothing, DroppedFullRead, DroppedLongerUsedPart, DroppedAfterEdit };
  struct Case {
    const char* name;
    uint64_t pages;
    std::optional<uint64_t> used;
    PageHint hint;
    Before before;
    uint64_t end;  // where the file's bytes stop
  };
  const std::optional<uint64_t> whole;
  const Case cases[] = {
      {"used part beyond the first page", 16, 5000, PageHint::Clean, Before::Nothing, 5000},
      {"used part inside the first page", 16, 100, PageHint::Clean, Before::Nothing, P},
      {"used part is the whole page", 16, 16 * P, PageHint::Clean, Before::Nothing, 16 * P},
      {"no used length: the whole page", 16, whole, PageHint::Clean, Before::Nothing, 16 * P},
      {"a writer's read: the whole page", 16, 5000, PageHint::None, Before::Nothing, 16 * P},
      {"a page below the size for it: the whole page", 8, 5000, PageHint::Clean, Before::Nothing, 8 * P},
      {"a dropped page's buffer full of its bytes", 16, 5000, PageHint::Clean, Before::DroppedFullRead, 5000},
      {"a dropped page's buffer read to a later end", 16, 5000, PageHint::Clean, Before::DroppedLongerUsedPart, 5000},
      {"a dropped page's buffer edited after its read", 16, 5000, PageHint::Clean, Before::DroppedAfterEdit, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(P * 1024, P * 64);
    const uint64_t len = c.pages * P;
    const uint64_t offset = 256 * P;
    const UsedLengthCheck check(c.used);
    const UsedLengthCheck longer(len - 100);
    switch (c.before) {
      case Before::Nothing:
        break;
      case Before::DroppedFullRead:
        ASSERT_TRUE(file->read(0, len, PageHint::None).ok());
        file->invalidate_cache(0, len);
        break;
      case Before::DroppedLongerUsedPart:
        ASSERT_TRUE(file->read(0, len, PageHint::Clean, &longer).ok());
        file->invalidate_cache(0, len);
        break;
      case Before::DroppedAfterEdit: {
        ASSERT_TRUE(file->read(0, len, PageHint::Clean, &check).ok());
        auto page = file->write(0, len, false, PageNumber());  // takes the read-cache copy
        ASSERT_TRUE(page.ok());
        std::memset(page->memory_mut().data(), 0xAB, len);
        page = file->write(P * 500, P, false, PageNumber());  // releases the edited one
        ASSERT_TRUE(file->cancel_pending_write(0));
        break;
      }
    }
    auto r = file->read(offset, len, c.hint, &check);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const std::vector<uint8_t> disk = on_disk(offset, len);
    const std::span<const uint8_t> got(**r);
    ASSERT_EQ(got.size(), len);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(c.end), disk.begin()));
    EXPECT_TRUE(all_zero(got.subspan(c.end)));
    auto again = file->read(offset, len, c.hint, &check);  // the read cache's copy
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(**again, **r);
  }
}

// Random reads, edits, new pages, frees, evictions and flushes under small budgets, so that buffers are
// dropped and reused all the time; every read must give the model's bytes, a freed page's next read must
// come from the file, and every handle kept across the steps must keep its own. Each place has one length of its own.
TEST_F(PageReuseFixture, ReusedBuffersNeverShowOtherPagesBytes) {
  struct Kept {
    uint64_t offset;
    PageBuffer buffer;
    std::vector<uint8_t> bytes;
  };
  for (uint32_t seed : {11u, 12u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    open(P * 24, P * 12);
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> model = on_disk(0, P * FILE_PAGES);  // what a PageHint::None read must see
    std::vector<Kept> kept;
    const uint64_t lens[] = {P, P, P, 2 * P, 4 * P};
    for (int step = 0; step < 3000; ++step) {
      const uint64_t place = rng() % (FILE_PAGES / 4);
      const uint64_t offset = place * 4 * P;
      const uint64_t len = lens[place % 5];
      const uint64_t op = rng() % 100;
      if (op < 40) {
        auto r = file->read(offset, len, PageHint::None);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        const std::vector<uint8_t> want(model.begin() + offset, model.begin() + offset + len);
        ASSERT_EQ(**r, want) << "step " << step;
        if (kept.size() < 6 && rng() % 4 == 0) kept.push_back({offset, *r, want});
      } else if (op < 70) {
        const bool fresh = op >= 55;
        if (!fresh) {
          // Nobody reads a page while it is being edited in place.
          std::erase_if(kept, [&](const Kept& k) { return k.offset == offset; });
        }
        auto page =
            fresh ? file->write_new_page(offset, len, PageNumber()) : file->write(offset, len, false, PageNumber());
        ASSERT_TRUE(page.ok()) << page.error().to_string();
        ASSERT_EQ(page->memory().size(), len);
        if (fresh) {
          ASSERT_TRUE(all_zero(page->memory())) << "step " << step;
        } else {
          ASSERT_TRUE(std::equal(page->memory().begin(), page->memory().end(), model.begin() + offset))
              << "step " << step;
        }
        const uint8_t fill = static_cast<uint8_t>(rng());
        std::memset(page->memory_mut().data(), fill, len);
        std::memset(model.data() + offset, fill, len);
      } else if (op < 80) {
        // A freed page: both copies go, by the two plain calls or by drop_page, which skips the read cache
        // for a pending page; the model falls back to what the file holds, and the next read must miss.
        if (op < 75) {
          file->invalidate_cache(offset, len);
          file->cancel_pending_write(offset);
        } else {
          file->drop_page(offset, len);
        }
        const std::vector<uint8_t> stored = on_disk(offset, len);
        std::copy(stored.begin(), stored.end(), model.begin() + offset);
        const uint64_t before = backend_calls();
        auto r = file->read(offset, len, PageHint::None);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        ASSERT_EQ(**r, stored) << "step " << step;
        ASSERT_NE(backend_calls(), before) << "a copy of the freed page was left at step " << step;
      } else if (op < 83) {
        ASSERT_TRUE(file->flush_write_buffer().ok());
      } else if (!kept.empty()) {
        kept.erase(kept.begin() + static_cast<long>(rng() % kept.size()));
      }
      for (const Kept& k : kept) ASSERT_EQ(*k.buffer, k.bytes) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace tolv
