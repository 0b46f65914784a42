// Helpers for the chain tests: test access to a Chain's private state, a manual clock, temporary folders,
// regtest chains over a MemDisk or in a file, and header chains with the right bits and chosen times and
// versions. Header-only: every tests/<area>/ folder is its own binary.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "src/chain.h"
#include "src/params.h"
#include "src/platform/clock.h"
#include "src/pow.h"
#include "tests/pagestore/pagestore_mem_backend.h"

namespace fenk {

// A friend of Chain: reads and changes what the tests must place or inspect directly.
struct ChainTestAccess {
  static HeaderIndex& index(Chain& c) { return c.index_; }
  static std::vector<Hash256>& active(Chain& c) { return c.active_; }
  static std::vector<Hash256>& best_headers(Chain& c) { return c.best_headers_; }
  static tolv::Database& db(Chain& c) { return c.db_; }
  static auto& waiting(Chain& c) { return c.waiting_; }
  static HashSet& candidates(Chain& c) { return c.candidates_; }
  static std::optional<Hash256>& held_back(Chain& c) { return c.held_back_; }
  static uint64_t& last_block_data(Chain& c) { return c.last_block_data_; }
  static auto& deployment_cache(Chain& c) { return c.deployment_cache_; }
  static HeaderEntry& entry(Chain& c, const Hash256& h) {
    auto it = c.index_.find(h);
    if (it == c.index_.end()) fatal("test asked for an unindexed entry");
    return it->second;
  }
};

namespace testing_chain {

inline constexpr uint32_t kVersion = 0x2000'0000;

// A clock the test sets: unix seconds and monotonic nanoseconds move only when told.
class ManualClock final : public platform::Clock {
 public:
  uint64_t unix_seconds() const override { return unix_.load(); }
  uint64_t monotonic_nanos() const override { return mono_.load(); }
  void set_unix(uint64_t s) { unix_.store(s); }
  void advance_nanos(uint64_t n) { mono_.fetch_add(n); }

 private:
  std::atomic<uint64_t> unix_{0};
  std::atomic<uint64_t> mono_{1'000'000'000};
};

// A folder with a random name under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    std::mt19937_64 rng((static_cast<uint64_t>(rd()) << 32) ^ rd());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name = "fenk-chain-";
    for (int i = 0; i < 16; ++i) name.push_back(kDigits[rng() % 16]);
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes a chain of headers on a parent with the bits the chain requires, at chosen times and versions.
class HeaderMaker {
 public:
  // Continues from the indexed block `parent`.
  HeaderMaker(const Chain& chain, const Hash256& parent) : params_(&chain.params()) {
    const HeaderEntry* e = chain.header_entry(parent);
    if (e == nullptr) fatal("header maker on an unindexed parent");
    prev_ = parent;
    time_ = e->header.time;
    anchor_ = e->anchor_time;
    height_ = e->height;
  }

  // The next header at `time` (0: the parent's time + 600) with `version`; `nonce` tells siblings apart.
  BlockHeader next(uint64_t time = 0, uint32_t version = kVersion, uint64_t nonce = 0) {
    BlockHeader h;
    h.version = version;
    h.prev = prev_;
    h.merkle_root.bytes[0] = static_cast<uint8_t>(height_ + 1);
    h.time = time != 0 ? time : time_ + 600;
    h.bits = pow::next_bits(*params_, time_, anchor_, height_);
    h.nonce = nonce;
    if (height_ == 0) anchor_ = h.time;
    prev_ = h.block_hash();
    time_ = h.time;
    height_ += 1;
    return h;
  }

  // `count` headers 600 s apart.
  std::vector<BlockHeader> take(size_t count, uint32_t version = kVersion, uint64_t nonce = 0) {
    std::vector<BlockHeader> out;
    for (size_t i = 0; i < count; ++i) out.push_back(next(0, version, nonce));
    return out;
  }

  const Hash256& last_hash() const { return prev_; }
  uint32_t height() const { return height_; }

 private:
  const Params* params_;
  Hash256 prev_;
  uint64_t time_ = 0;
  uint64_t anchor_ = 0;
  uint32_t height_ = 0;
};

// A regtest chain in a temporary folder or over a MemDisk, with a manual clock and a commit log.
class ChainBuilder {
 public:
  enum class Where { Memory, File };

  explicit ChainBuilder(Where where = Where::Memory, Params p = Params::regtest())
      : params(std::move(p)),
        clock(std::make_shared<ManualClock>()),
        log(std::make_shared<CommitLog>()) {
    // Far enough past the genesis block that long test chains are not dated in the future.
    clock->set_unix(params.genesis.header.time + 100'000'000);
    if (where == Where::Memory) {
      disk = std::make_shared<tolv::testing::MemDisk>();
    } else {
      dir.emplace();
    }
  }

  std::filesystem::path path() const { return dir ? dir->path() / "chain.db" : std::filesystem::path("chain.db"); }

  Result<std::unique_ptr<Chain>, std::string> try_open() {
    ChainOptions options;
    options.clock = clock;
    options.commit_log = log;
    if (disk) options.backend = std::make_unique<tolv::testing::MemBackend>(disk);
    return Chain::open(params, path(), std::move(options));
  }

  // The opened chain; a failed open fails the test and gives null.
  std::unique_ptr<Chain> open() {
    auto c = try_open();
    EXPECT_TRUE(c.ok()) << c.error();
    if (!c.ok()) return nullptr;
    return std::move(c).value();
  }

  // Accepts `count` headers on `parent` (the best header when null) 600 s apart; returns their hashes.
  static std::vector<Hash256> extend(Chain& chain, size_t count, const Hash256* parent = nullptr, uint64_t nonce = 0) {
    HeaderMaker maker(chain, parent ? *parent : chain.best_headers().back());
    std::vector<BlockHeader> headers = maker.take(count, kVersion, nonce);
    auto r = chain.accept_headers(headers);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    std::vector<Hash256> hashes;
    for (const BlockHeader& h : headers) hashes.push_back(h.block_hash());
    return hashes;
  }

  Params params;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<CommitLog> log;
  std::shared_ptr<tolv::testing::MemDisk> disk;  // set for a chain in memory
  std::optional<TempDir> dir;                    // set for a chain in a file
};

}  // namespace testing_chain
}  // namespace fenk
