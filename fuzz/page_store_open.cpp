// Opening a database file whose super-header (after a valid magic) and pages are arbitrary bytes, then
// using it as the page manager's callers do: reading the roots' pages, allocating, freeing, committing,
// rolling back, closing and opening again. Nothing a file holds may crash the program or trip a
// sanitizer; every failure must be an error value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tests/pagestore/pagestore_mem_backend.h"
#include "tolv/src/tree_store/page_store/page_manager.h"

namespace {

using tolv::PageManager;
using tolv::testing::MemBackend;
using tolv::testing::MemDisk;

constexpr uint64_t MAX_FILE = uint64_t{8} << 20;

// The file: the magic, the fuzzed rest of the header, then as many bytes as the header's own layout
// names (give or take a page, picked by `mode`), the fuzzed page bytes repeated over them.
std::vector<uint8_t> build_file(std::span<const uint8_t> header_rest, std::span<const uint8_t> pages, uint8_t mode) {
  std::vector<uint8_t> file(tolv::DB_HEADER_SIZE, 0);
  std::copy(tolv::MAGICNUMBER.begin(), tolv::MAGICNUMBER.end(), file.begin());
  std::copy(header_rest.begin(), header_rest.end(), file.begin() + tolv::MAGICNUMBER_SIZE);
  auto decoded = tolv::SuperHeader::from_bytes(file);
  uint64_t len = tolv::DB_HEADER_SIZE + (mode >> 2);
  if (decoded.ok()) {
    const uint64_t wanted = decoded->first.layout().len();
    const uint64_t page = decoded->first.page_size;
    if (wanted <= MAX_FILE) {
      len = wanted;
      if ((mode & 3) == 1) len += page;
      if ((mode & 3) == 2 && len > page) len -= page;
      if ((mode & 3) == 3) len += 1;
    }
  }
  len = std::max<uint64_t>(len, tolv::DB_HEADER_SIZE);
  const size_t header_bytes = file.size();
  file.resize(len, 0);
  for (size_t i = header_bytes; !pages.empty() && i < file.size(); ++i)
    file[i] = pages[(i - header_bytes) % pages.size()];
  return file;
}

void exercise(PageManager& pm, uint8_t mode) {
  for (const auto& root : {pm.get_data_root(), pm.get_system_root()}) {
    if (!root) continue;
    (void)pm.get_page(root->root, tolv::PageHint::Clean);
    (void)pm.get_page(root->root, tolv::PageHint::None);
    (void)pm.mark_page_allocated(root->root);
  }
  tolv::PageTracker tracker;
  std::vector<tolv::PageNumber> pages;
  for (uint64_t len : {uint64_t{1}, uint64_t{pm.get_page_size()} * 3, uint64_t{pm.get_page_size()} * 40}) {
    auto page = pm.allocate(len, tracker);
    if (page.ok()) pages.push_back(page->get_page_number());
  }
  if (!pages.empty()) (void)pm.free_if_uncommitted(pages.front(), tracker);
  const auto id = pm.get_last_committed_transaction_id();
  if (!id.ok()) return;
  if (mode & 16) {
    (void)pm.rollback_uncommitted_writes();
  } else if (mode & 32) {
    (void)pm.non_durable_commit(pm.get_data_root(), pm.get_system_root(), *id + 1);
  } else {
    (void)pm.commit(pm.get_data_root(), pm.get_system_root(), *id + 1, (mode & 64) != 0, tolv::TrimPolicy::Always);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t HEADER_REST = tolv::DB_HEADER_SIZE - tolv::MAGICNUMBER_SIZE;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::span<const uint8_t> rest(data + 1, size - 1);
  const auto header_rest = rest.first(std::min(rest.size(), HEADER_REST));
  const auto pages = rest.subspan(header_rest.size());
  auto disk = std::make_shared<MemDisk>(build_file(header_rest, pages, mode));
  // The requested page size: the stored one when it is one the engine accepts, else the common one.
  uint64_t page_size = 4096;
  if (header_rest.size() >= 7) {
    const uint32_t stored = tolv::read_u32_le(header_rest, 3);
    if (stored >= 512 && stored <= 65536 && (stored & (stored - 1)) == 0) page_size = stored;
  }
  for (int round = 0; round < 2; ++round) {
    auto opened = PageManager::create(std::make_unique<MemBackend>(disk), true, page_size, std::nullopt, 64 * 1024,
                                      64 * 1024, (mode & 128) != 0);
    if (!opened.ok()) return 0;
    exercise(**opened, mode);
    (void)(*opened)->close();
    disk->durable = disk->current;
  }
  return 0;
}
