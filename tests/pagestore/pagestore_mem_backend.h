// An in-memory StorageBackend for the page-store tests. It keeps what was synced apart from the writes and
// length changes since, so a test can build the file as a power loss would leave it, and it can fail its
// n-th call (once, or from then on, as a crash does).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/common/io_errors.h"
#include "tolv/src/tree_store/page_store/file_backend.h"

namespace tolv::testing {

struct MemDisk {
  struct Op {
    bool is_write;
    uint64_t offset;  // write offset, or the new length
    std::vector<uint8_t> data;
  };

  mutable std::mutex mutex;
  std::vector<uint8_t> durable;  // bytes and length as of the last sync
  std::vector<uint8_t> current;  // what reads see
  std::vector<Op> pending;       // changes since the last sync, in order
  mutable uint64_t calls = 0;
  std::optional<uint64_t> fail_at;  // the call number (from 1) that fails
  bool fail_from_then_on = false;   // a crash: every later call fails too
  int fail_errno = test_io::DEVICE_ERROR;
  uint64_t syncs = 0;
  uint64_t writes = 0;
  bool closed = false;

  explicit MemDisk(std::vector<uint8_t> initial = {}) : durable(initial), current(std::move(initial)) {}

  // A new disk holding this one's bytes and unsynced changes (no failure plan, no counts): a file as a
  // killed process leaves it, to be opened again as often as a test likes.
  std::shared_ptr<MemDisk> copy_contents() const {
    std::lock_guard<std::mutex> g(mutex);
    auto copy = std::make_shared<MemDisk>();
    copy->durable = durable;
    copy->current = current;
    copy->pending = pending;
    return copy;
  }

  // Whether this call fails; counts it. Requires: mutex held.
  bool should_fail() const {
    ++calls;
    if (!fail_at) return false;
    return fail_from_then_on ? calls >= *fail_at : calls == *fail_at;
  }

  // The file a power loss at this moment could leave: the synced bytes, then each unsynced change kept or
  // lost at random (writes possibly torn in 64-byte pieces), the length being the synced one or that of a
  // kept length change. Writes beyond the chosen length are lost.
  std::vector<uint8_t> crash_image(std::mt19937_64& rng) const {
    std::lock_guard<std::mutex> g(mutex);
    std::vector<uint8_t> img = durable;
    for (const Op& op : pending) {
      if (!op.is_write && rng() % 2 == 0) img.resize(op.offset, 0);
    }
    for (const Op& op : pending) {
      if (!op.is_write) continue;
      const unsigned mode = rng() % 3;  // 0 lost, 1 whole, 2 torn
      if (mode == 0) continue;
      for (size_t i = 0; i < op.data.size(); i += 64) {
        if (mode == 2 && rng() % 2 == 0) continue;
        for (size_t j = i; j < std::min(op.data.size(), i + 64); ++j) {
          if (op.offset + j < img.size()) img[op.offset + j] = op.data[j];
        }
      }
    }
    return img;
  }
};

class MemBackend final : public StorageBackend {
 public:
  explicit MemBackend(std::shared_ptr<MemDisk> disk) : disk_(std::move(disk)) {}

  std::string debug_text() const override { return "MemBackend"; }

  Result<uint64_t, IoError> len() const override {
    std::lock_guard<std::mutex> g(disk_->mutex);
    if (disk_->should_fail()) return err(io_error_from_os(disk_->fail_errno));
    return static_cast<uint64_t>(disk_->current.size());
  }
  Result<void, IoError> read(uint64_t offset, std::span<uint8_t> out) const override {
    std::lock_guard<std::mutex> g(disk_->mutex);
    if (disk_->should_fail()) return err(io_error_from_os(disk_->fail_errno));
    if (offset > disk_->current.size() || disk_->current.size() - offset < out.size())
      return err(IoError::unexpected_eof());
    std::copy(disk_->current.begin() + static_cast<ptrdiff_t>(offset),
              disk_->current.begin() + static_cast<ptrdiff_t>(offset + out.size()), out.begin());
    return {};
  }
  Result<void, IoError> set_len(uint64_t len) override {
    std::lock_guard<std::mutex> g(disk_->mutex);
    if (disk_->should_fail()) return err(io_error_from_os(disk_->fail_errno));
    disk_->current.resize(len, 0);
    disk_->pending.push_back({false, len, {}});
    return {};
  }
  Result<void, IoError> sync_data() override {
    std::lock_guard<std::mutex> g(disk_->mutex);
    if (disk_->should_fail()) return err(io_error_from_os(disk_->fail_errno));
    disk_->durable = disk_->current;
    disk_->pending.clear();
    ++disk_->syncs;
    return {};
  }
  Result<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) override {
    std::lock_guard<std::mutex> g(disk_->mutex);
    if (disk_->should_fail()) return err(io_error_from_os(disk_->fail_errno));
    if (offset + data.size() > disk_->current.size()) disk_->current.resize(offset + data.size(), 0);
    std::copy(data.begin(), data.end(), disk_->current.begin() + static_cast<ptrdiff_t>(offset));
    disk_->pending.push_back({true, offset, std::vector<uint8_t>(data.begin(), data.end())});
    ++disk_->writes;
    return {};
  }
  Result<void, IoError> close() override {
    std::lock_guard<std::mutex> g(disk_->mutex);
    if (disk_->should_fail()) return err(io_error_from_os(disk_->fail_errno));
    disk_->closed = true;
    return {};
  }

 private:
  std::shared_ptr<MemDisk> disk_;
};

}  // namespace tolv::testing
