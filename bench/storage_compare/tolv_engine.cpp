// tolv through its tables-and-transactions API, set up as the node sets up chain.db: 4096-byte pages and
// the node's cache budgets, one table "coins" of 36-byte keys and byte-string values.
//
// Durability::None maps to the engine's non-durable commit; Immediate to its default durable commit.
// Every transaction opens the table and releases it before the commit, as the chain state does.
#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "bench/storage_compare/engine.h"
#include "tolv/src/db.h"
#include "tolv/src/transactions.h"
#include "tolv/src/types.h"

namespace storage_compare {
namespace {

constexpr const char* kFileName = "tolv.db";
// The node's chain.db settings: nine tenths of 256 MiB for the read cache, one tenth for writing.
constexpr uint64_t kPageSize = 4096;
constexpr uint64_t kReadCacheSize = 241'591'905;
constexpr uint64_t kWriteCacheSize = 26'843'545;

using CoinKey = std::array<uint8_t, 36>;
using CoinTable = tolv::Table<CoinKey, tolv::ByteView>;
using CoinReadTable = tolv::ReadOnlyTable<CoinKey, tolv::ByteView>;

const tolv::TableDefinition<CoinKey, tolv::ByteView> kCoins("coins");

// The engine error's own text.
template <class E>
Status tolv_failure(const char* what, const E& error) {
  return Status::failure(std::string("tolv ") + what + ": " + error.to_string());
}

bool to_key(ByteView bytes, CoinKey& key) {
  if (bytes.size() != key.size()) return false;
  std::memcpy(key.data(), bytes.data(), key.size());
  return true;
}

Status bad_key() {
  return Status::failure("tolv: a coins key is 36 bytes");
}

// A stored key or value as bytes: keys come back as arrays, values as byte views.
ByteView bytes_of(const CoinKey& key) {
  return ByteView(key);
}
ByteView bytes_of(tolv::ByteView value) {
  return value;
}

class TolvReader final : public Reader {
 public:
  TolvReader(tolv::ReadTransaction txn, CoinReadTable table) : txn_(std::move(txn)), table_(std::move(table)) {}

  Status get(ByteView key, std::vector<uint8_t>& value, bool& found) override {
    CoinKey k;
    if (!to_key(key, k)) return bad_key();
    auto guard = table_.get(k);
    if (!guard.ok()) return tolv_failure("get", guard.error());
    found = guard->has_value();
    if (found) {
      ByteView bytes = bytes_of((*guard)->value());
      value.assign(bytes.begin(), bytes.end());
    }
    return {};
  }

  Status scan(const std::function<void(ByteView, ByteView)>& visit) override {
    auto range = table_.iter();
    if (!range.ok()) return tolv_failure("iter", range.error());
    for (;;) {
      auto entry = range->next();
      if (!entry.ok()) return tolv_failure("iter next", entry.error());
      if (!entry->has_value()) return {};
      auto& [key, value] = **entry;
      visit(bytes_of(key.value()), bytes_of(value.value()));
    }
  }

 private:
  tolv::ReadTransaction txn_;
  CoinReadTable table_;
};

class TolvEngine final : public Engine {
 public:
  TolvEngine() = default;
  ~TolvEngine() override { (void)close(); }
  TolvEngine(const TolvEngine&) = delete;
  TolvEngine& operator=(const TolvEngine&) = delete;

  std::string_view name() const override { return "tolv"; }

  Status open(const std::filesystem::path& dir, bool fresh) override {
    std::filesystem::path file = dir / kFileName;
    if (fresh) {
      std::error_code ec;
      std::filesystem::remove(file, ec);
    } else if (!std::filesystem::exists(file)) {
      return Status::failure("tolv: no database file at " + file.string());
    }
    tolv::DatabaseOptions options;
    options.page_size = kPageSize;
    options.read_cache_size = kReadCacheSize;
    options.write_cache_size = kWriteCacheSize;
    auto db = options.create(file);
    if (!db.ok()) return tolv_failure("open", db.error());
    db_.emplace(std::move(*db));
    if (!fresh) return {};
    // Make the table now, as the other engines do, so that a reader finds it before the first write.
    STORAGE_COMPARE_TRY(begin_write(Durability::Immediate));
    return commit();
  }

  // Releasing the Database runs its final commit and closes the file.
  Status close() override {
    table_.reset();
    write_.reset();
    db_.reset();
    return {};
  }

  Status begin_write(Durability durability) override {
    auto txn = db_->begin_write();
    if (!txn.ok()) return tolv_failure("begin write", txn.error());
    write_.emplace(std::move(*txn));
    if (durability == Durability::None) {
      auto set = write_->set_durability(tolv::Durability::None);
      if (!set.ok()) return abandon(tolv_failure("set durability", set.error()));
    }
    auto table = write_->open_table(kCoins);
    if (!table.ok()) return abandon(tolv_failure("open table", table.error()));
    table_.emplace(std::move(*table));
    return {};
  }

  Status put(ByteView key, ByteView value) override {
    CoinKey k;
    if (!to_key(key, k)) return bad_key();
    auto previous = table_->insert(k, value);
    return previous.ok() ? Status() : tolv_failure("insert", previous.error());
  }

  Status remove(ByteView key, bool& found) override {
    CoinKey k;
    if (!to_key(key, k)) return bad_key();
    auto removed = table_->remove(k);  // the guard is released here, before the table is used again
    if (!removed.ok()) return tolv_failure("remove", removed.error());
    found = removed->has_value();
    return {};
  }

  // The table must be released (its root staged) before the commit.
  Status commit() override {
    table_.reset();
    auto committed = std::move(*write_).commit();
    write_.reset();
    return committed.ok() ? Status() : tolv_failure("commit", committed.error());
  }

  Status begin_read(std::unique_ptr<Reader>& reader) override {
    auto txn = db_->begin_read();
    if (!txn.ok()) return tolv_failure("begin read", txn.error());
    auto table = txn->open_table(kCoins);
    if (!table.ok()) return tolv_failure("open table for reading", table.error());
    reader = std::make_unique<TolvReader>(std::move(*txn), std::move(*table));
    return {};
  }

 private:
  // Ends a write transaction that failed before its first change (releasing it rolls it back).
  Status abandon(Status s) {
    table_.reset();
    write_.reset();
    return s;
  }

  std::optional<tolv::Database> db_;
  std::optional<tolv::WriteTransaction> write_;
  std::optional<CoinTable> table_;
};

}  // namespace

std::unique_ptr<Engine> make_tolv_engine() {
  return std::make_unique<TolvEngine>();
}

}  // namespace storage_compare
