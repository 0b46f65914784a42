// Test helper: a StorageBackend over a byte vector, with an optional failure of every read after a
// given number of reads (to inject read errors into tree walks).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/common/io_errors.h"
#include "tolv/src/tree_store/page_store/file_backend.h"

namespace btree_test {

// Keeps a file's bytes in memory behind the storage interface, so that trees can be built, damaged
// and reopened without a disk. The bytes live in a shared object apart from the backend: a test
// holds it, changes it directly and opens further backends over it.
struct MemoryFile {
  std::mutex mutex;
  std::vector<uint8_t> bytes;
  // Atomic, like the counter below, so a test can set it without taking the mutex.
  std::atomic<int64_t> reads_left{-1};  // negative: never fail
  std::atomic<uint64_t> reads{0};
};

class MemoryBackend final : public tolv::StorageBackend {
 public:
  explicit MemoryBackend(std::shared_ptr<MemoryFile> file) : file_(std::move(file)) {}

  std::string debug_text() const override { return "memory"; }
  tolv::Result<uint64_t, tolv::IoError> len() const override {
    std::lock_guard<std::mutex> lock(file_->mutex);
    return static_cast<uint64_t>(file_->bytes.size());
  }
  tolv::Result<void, tolv::IoError> read(uint64_t offset, std::span<uint8_t> out) const override {
    std::lock_guard<std::mutex> lock(file_->mutex);
    file_->reads.fetch_add(1);
    // Zero is never counted down further, so the failure lasts. With 2, two reads pass and the
    // third and later ones fail; failed reads are counted in reads too.
    if (file_->reads_left.load() == 0) return tolv::Err{test_io::device_error()};
    if (file_->reads_left.load() > 0) file_->reads_left.fetch_sub(1);
    // Subtracting after the first test avoids offset + size, which could wrap for a huge offset.
    if (offset > file_->bytes.size() || file_->bytes.size() - offset < out.size()) {
      return tolv::Err{tolv::IoError::unexpected_eof()};
    }
    std::memcpy(out.data(), file_->bytes.data() + offset, out.size());
    return {};
  }
  tolv::Result<void, tolv::IoError> set_len(uint64_t len) override {
    std::lock_guard<std::mutex> lock(file_->mutex);
    file_->bytes.resize(len, 0);
    return {};
  }
  tolv::Result<void, tolv::IoError> sync_data() override { return {}; }
  tolv::Result<void, tolv::IoError> write(uint64_t offset, std::span<const uint8_t> data) override {
    std::lock_guard<std::mutex> lock(file_->mutex);
    // A write past the end grows the file, and a gap before offset reads as zeros.
    if (file_->bytes.size() < offset + data.size()) file_->bytes.resize(offset + data.size(), 0);
    std::copy(data.begin(), data.end(), file_->bytes.begin() + static_cast<long>(offset));
    return {};
  }
  tolv::Result<void, tolv::IoError> close() override { return {}; }

 private:
  std::shared_ptr<MemoryFile> file_;
};

}  // namespace btree_test
