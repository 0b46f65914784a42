// Keys shaped like the coin table's and the page store under them, shared by the B-tree benchmarks so
// both measure the same trees.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tolv/src/fatal.h"
#include "tolv/src/tree_store/page_store/file_backend.h"
#include "tolv/src/tree_store/page_store/page_manager.h"

namespace bench {

using Key36 = std::array<uint8_t, 36>;

// Key i: 32 bytes of a mixed hash of i (like a txid), then the output index.
inline Key36 coin_key(uint64_t i) {
  Key36 key{};
  uint64_t x = i * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t b = 0; b < 32; b += 8) {
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 29;
    std::memcpy(key.data() + b, &x, 8);
  }
  key[35] = static_cast<uint8_t>(i % 4);
  return key;
}

// A page manager over a fresh file `name`-pid in the temporary folder (its path in `path`), with caches
// of 1 GiB each so that every page stays in memory. Stops the benchmark on an error.
inline std::shared_ptr<tolv::PageManager> fresh_page_manager(const std::string& name, uint64_t page_size,
                                                             std::string& path) {
  path = (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))).string();
  std::filesystem::remove(path);
  auto handle = tolv::FileHandle::open_read_write(path);
  if (!handle.ok()) tolv::fatal("bench: cannot create " + path);
  auto backend = tolv::FileBackend::create(std::move(handle).value());
  if (!backend.ok()) tolv::fatal("bench: " + backend.error().to_string());
  auto created = tolv::PageManager::create(std::move(backend).value(), true, page_size, std::nullopt, uint64_t{1} << 30,
                                           uint64_t{1} << 30);
  if (!created.ok()) tolv::fatal("bench: " + created.error().to_string());
  return std::shared_ptr<tolv::PageManager>(std::move(created).value());
}

}  // namespace bench
