// Page store figures: allocation and free, a flush of 10,000 dirty pages, read-cache hits from 8 threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tolv/src/tree_store/page_store/file_backend.h"
#include "tolv/src/tree_store/page_store/page_manager.h"

namespace {

using namespace tolv;

// Times a page manager over a temporary file in three ways. The allocation and flush benchmarks
// open a file and manager of their own on each run and close the manager at the end. The read
// benchmark's threads share one static manager, whose pages are committed and read once before
// timing starts. Failures while opening or filling a manager abort the process.
constexpr uint64_t P = 4096;

struct TempFile {
  std::string path;
  TempFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolv-bench-XXXXXX").string();
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) std::abort();
    ::close(fd);
    // mkstemp creates an empty file to claim a unique name. Only the name is kept, so the path
    // does not exist when the manager is opened on it.
    std::filesystem::remove(tmpl);
    path = tmpl;
  }
  ~TempFile() { std::filesystem::remove(path); }
};

std::unique_ptr<PageManager> open_manager(const std::string& path, uint64_t read_cache, uint64_t write_cache) {
  auto file = FileHandle::open_read_write(path);
  if (!file.ok()) std::abort();
  auto backend = FileBackend::create(std::move(*file));
  if (!backend.ok()) std::abort();
  auto pm = PageManager::create(std::move(*backend), true, P, std::nullopt, read_cache, write_cache);
  if (!pm.ok()) std::abort();
  return std::move(*pm);
}

void BM_AllocateAndFree(benchmark::State& state) {
  TempFile f;
  auto pm = open_manager(f.path, 64 << 20, 256 << 20);
  PageTracker tracker;
  for (auto _ : state) {
    PageNumber n;
    {
      // The page handle lives only in this block, so it is gone before the number is freed.
      // Nothing is committed in the loop, so the page is still uncommitted then.
      auto page = pm->allocate(P, tracker);
      n = page->get_page_number();
    }
    benchmark::DoNotOptimize(n);
    (void)pm->free_if_uncommitted(n, tracker);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  (void)pm->close();
}
BENCHMARK(BM_AllocateAndFree);

// 10,000 dirty pages reach the file: without a sync (non-durable commit) and with one (durable commit).
void BM_Flush10000Pages(benchmark::State& state) {
  const bool durable = state.range(0) != 0;
  TempFile f;
  auto pm = open_manager(f.path, 0, 512 << 20);
  PageTracker tracker;
  std::vector<PageNumber> previous;
  TransactionId id = 1;
  for (auto _ : state) {
    // Freeing the last round's pages and dirtying new ones stays off the clock, which leaves the
    // commit alone to be timed. In the first round there is nothing to free.
    state.PauseTiming();
    for (const PageNumber& p : previous) (void)pm->free(p, tracker);
    previous.clear();
    for (int i = 0; i < 10000; ++i) {
      auto page = pm->allocate(P, tracker);
      std::memset(page->memory_mut().data(), i & 0xFF, P);
      previous.push_back(page->get_page_number());
    }
    state.ResumeTiming();
    // The id starts at 1 for each new file and rises with every commit, so no two commits to one
    // file share an id.
    auto r = durable ? pm->commit(std::nullopt, std::nullopt, id++, false, TrimPolicy::Never)
                     : pm->non_durable_commit(std::nullopt, std::nullopt, id++);
    if (!r.ok()) state.SkipWithError(r.error().to_string().c_str());
  }
  state.SetItemsProcessed(10000 * static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(10000 * static_cast<int64_t>(P) * static_cast<int64_t>(state.iterations()));
  (void)pm->close();
}
// Real time is used because waiting on the disk takes no processor time.
BENCHMARK(BM_Flush10000Pages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

struct SharedCache {
  // Declared before pm, so it is destroyed after it: the manager goes first, then its file is
  // removed.
  TempFile file;
  std::unique_ptr<PageManager> pm;
  std::vector<PageNumber> pages;
  SharedCache() {
    pm = open_manager(file.path, 256 << 20, 256 << 20);
    PageTracker tracker;
    for (int i = 0; i < 4096; ++i) pages.push_back(pm->allocate(P, tracker)->get_page_number());
    if (!pm->commit(std::nullopt, std::nullopt, 1, false, TrimPolicy::Never).ok()) std::abort();
    // Reads every page once so the timed reads find them cached. 4096 pages of 4096 bytes come to
    // 16 MiB.
    for (const PageNumber& p : pages) (void)pm->get_page(p, PageHint::Clean);
  }
};

SharedCache& shared_cache() {
  static SharedCache cache;
  return cache;
}

void BM_ReadCacheHits(benchmark::State& state) {
  SharedCache& c = shared_cache();
  // Spreads the threads' starting points: thread 1 begins at page 977, thread 7 at 6839 % 4096 =
  // 2743.
  size_t i = static_cast<size_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    auto page = c.pm->get_page(c.pages[i % c.pages.size()], PageHint::Clean);
    benchmark::DoNotOptimize(page->memory().data());
    // 7 and 4096 share no factor, so a thread visits all the pages before it repeats one.
    i += 7;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ReadCacheHits)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
