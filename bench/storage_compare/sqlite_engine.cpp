// SQLite through its public C API: a WITHOUT ROWID table "coins" keyed by a blob, in WAL mode.
//
// Durability: synchronous=FULL syncs the WAL at every commit (Immediate). A non-durable commit (None)
// runs with synchronous=OFF, which never syncs, or in the second set-up with synchronous=NORMAL, which
// syncs the WAL only before a checkpoint copies it into the database. SQLite refuses to change the
// setting inside a transaction, so begin_write sets it first. The second set-up also reads through a
// memory map as large as any file here (PRAGMA mmap_size, per connection).
// The page cache gets the same budget as the node gives tolv (about 256 MiB). Every connection is
// used by one thread at a time, so they are opened without SQLite's own mutexes.
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "bench/storage_compare/engine.h"

namespace storage_compare {
namespace {

constexpr const char* kFileName = "sqlite.db";
constexpr const char* kCacheSize = "PRAGMA cache_size=-262144";  // KiB
// SQLite caps the map at its build's limit (2 GiB by default), more than every file here.
constexpr const char* kMmapSize = "PRAGMA mmap_size=8589934592";

Status sqlite_failure(sqlite3* db, const std::string& what) {
  return Status::failure("SQLite " + what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

Status exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return Status::failure(std::string("SQLite ") + sql + ": " + text);
}

// One prepared statement, finalized with its owner.
class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Status prepare(sqlite3* db, const char* sql) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
      return sqlite_failure(db, std::string("prepare ") + sql);
    }
    return {};
  }
  void reset() {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

void bind_blob(sqlite3_stmt* stmt, int index, ByteView bytes) {
  // A zero-length blob must still bind as a blob, not as NULL.
  static const uint8_t empty = 0;
  sqlite3_bind_blob64(stmt, index, bytes.empty() ? &empty : bytes.data(), bytes.size(), SQLITE_STATIC);
}

ByteView column_blob(sqlite3_stmt* stmt, int column) {
  const void* data = sqlite3_column_blob(stmt, column);
  int size = sqlite3_column_bytes(stmt, column);
  return ByteView(static_cast<const uint8_t*>(data), static_cast<size_t>(size));
}

// Runs a statement that yields no rows to completion.
Status run(sqlite3* db, sqlite3_stmt* stmt, const char* what) {
  int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return rc == SQLITE_DONE ? Status() : sqlite_failure(db, what);
}

Status open_connection(const std::filesystem::path& file, int flags, sqlite3*& db) {
  db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    Status s = sqlite_failure(db, "open " + file.string());
    sqlite3_close(db);
    db = nullptr;
    return s;
  }
  return {};
}

// A read transaction on one connection: BEGIN, and the first statement fixes the snapshot.
class SqliteReader final : public Reader {
 public:
  // `owned` is closed with the reader; otherwise `release` runs when the reader goes.
  SqliteReader(sqlite3* db, bool owned, std::function<void()> release)
      : db_(db), owned_(owned), release_(std::move(release)) {}
  ~SqliteReader() override {
    get_.reset();
    scan_.reset();
    if (begun_) (void)exec(db_, "COMMIT");
    if (owned_) sqlite3_close(db_);
    if (release_) release_();
  }
  SqliteReader(const SqliteReader&) = delete;
  SqliteReader& operator=(const SqliteReader&) = delete;

  Status start() {
    STORAGE_COMPARE_TRY(get_.prepare(db_, "SELECT v FROM coins WHERE k=?1"));
    STORAGE_COMPARE_TRY(scan_.prepare(db_, "SELECT k, v FROM coins ORDER BY k"));
    STORAGE_COMPARE_TRY(exec(db_, "BEGIN"));
    begun_ = true;
    return {};
  }

  Status get(ByteView key, std::vector<uint8_t>& value, bool& found) override {
    sqlite3_stmt* stmt = get_.get();
    bind_blob(stmt, 1, key);
    int rc = sqlite3_step(stmt);
    found = rc == SQLITE_ROW;
    if (found) {
      ByteView bytes = column_blob(stmt, 0);
      value.assign(bytes.begin(), bytes.end());
      rc = sqlite3_step(stmt);
    }
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE ? Status() : sqlite_failure(db_, "get");
  }

  Status scan(const std::function<void(ByteView, ByteView)>& visit) override {
    sqlite3_stmt* stmt = scan_.get();
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) visit(column_blob(stmt, 0), column_blob(stmt, 1));
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE ? Status() : sqlite_failure(db_, "scan");
  }

 private:
  sqlite3* db_;
  bool owned_;
  std::function<void()> release_;
  bool begun_ = false;
  Statement get_;
  Statement scan_;
};

class SqliteEngine final : public Engine {
 public:
  explicit SqliteEngine(SqliteSetup setup) : setup_(setup) {}
  ~SqliteEngine() override { (void)close(); }
  SqliteEngine(const SqliteEngine&) = delete;
  SqliteEngine& operator=(const SqliteEngine&) = delete;

  std::string_view name() const override { return setup_ == SqliteSetup::NormalMmap ? "SQLite N+mmap" : "SQLite"; }

  Status open(const std::filesystem::path& dir, bool fresh) override {
    file_ = dir / kFileName;
    if (fresh) {
      std::error_code ec;
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(file_.string() + suffix, ec);
    } else if (!std::filesystem::exists(file_)) {
      return Status::failure("SQLite: no database file at " + file_.string());
    }
    int flags = SQLITE_OPEN_READWRITE | (fresh ? SQLITE_OPEN_CREATE : 0);
    STORAGE_COMPARE_TRY(open_connection(file_, flags, db_));
    Status s = configure(fresh);
    if (!s.ok()) (void)close();
    return s;
  }

  Status close() override {
    if (db_ == nullptr) return {};
    put_.reset();
    delete_.reset();
    begin_.reset();
    commit_.reset();
    // The last connection to close checkpoints the WAL into the database and removes it.
    int rc = sqlite3_close(db_);
    Status s = rc == SQLITE_OK ? Status() : sqlite_failure(db_, "close");
    db_ = nullptr;
    return s;
  }

  Status begin_write(Durability durability) override {
    bool full = durability == Durability::Immediate;
    if (full != sync_full_) {
      const char* relaxed = setup_ == SqliteSetup::NormalMmap ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=OFF";
      STORAGE_COMPARE_TRY(exec(db_, full ? "PRAGMA synchronous=FULL" : relaxed));
      sync_full_ = full;
    }
    return run(db_, begin_.get(), "begin");
  }

  Status put(ByteView key, ByteView value) override {
    bind_blob(put_.get(), 1, key);
    bind_blob(put_.get(), 2, value);
    return run(db_, put_.get(), "put");
  }

  Status remove(ByteView key, bool& found) override {
    bind_blob(delete_.get(), 1, key);
    STORAGE_COMPARE_TRY(run(db_, delete_.get(), "delete"));
    found = sqlite3_changes(db_) > 0;
    return {};
  }

  Status commit() override {
    Status s = run(db_, commit_.get(), "commit");
    if (!s.ok() && !sqlite3_get_autocommit(db_)) (void)exec(db_, "ROLLBACK");
    return s;
  }

  // The first reader uses the engine's own connection and its warm cache; readers beside it (the
  // threaded lookups) get connections of their own, as SQLite needs one per concurrent reader.
  Status begin_read(std::unique_ptr<Reader>& reader) override {
    std::unique_ptr<SqliteReader> r;
    bool expected = false;
    if (main_in_use_.compare_exchange_strong(expected, true)) {
      r = std::make_unique<SqliteReader>(db_, false, [this] { main_in_use_ = false; });
    } else {
      sqlite3* db = nullptr;
      STORAGE_COMPARE_TRY(open_connection(file_, SQLITE_OPEN_READWRITE, db));
      r = std::make_unique<SqliteReader>(db, true, nullptr);
      STORAGE_COMPARE_TRY(exec(db, kCacheSize));
      if (setup_ == SqliteSetup::NormalMmap) STORAGE_COMPARE_TRY(exec(db, kMmapSize));
    }
    STORAGE_COMPARE_TRY(r->start());
    reader = std::move(r);
    return {};
  }

 private:
  Status configure(bool fresh) {
    STORAGE_COMPARE_TRY(exec(db_, "PRAGMA journal_mode=WAL"));
    STORAGE_COMPARE_TRY(exec(db_, kCacheSize));
    if (setup_ == SqliteSetup::NormalMmap) STORAGE_COMPARE_TRY(exec(db_, kMmapSize));
    STORAGE_COMPARE_TRY(exec(db_, "PRAGMA synchronous=FULL"));
    sync_full_ = true;
    if (fresh) {
      STORAGE_COMPARE_TRY(exec(db_, "CREATE TABLE coins(k BLOB PRIMARY KEY NOT NULL, v BLOB NOT NULL) WITHOUT ROWID"));
    }
    STORAGE_COMPARE_TRY(put_.prepare(db_, "INSERT OR REPLACE INTO coins(k, v) VALUES(?1, ?2)"));
    STORAGE_COMPARE_TRY(delete_.prepare(db_, "DELETE FROM coins WHERE k=?1"));
    STORAGE_COMPARE_TRY(begin_.prepare(db_, "BEGIN IMMEDIATE"));
    STORAGE_COMPARE_TRY(commit_.prepare(db_, "COMMIT"));
    return {};
  }

  SqliteSetup setup_;
  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
  bool sync_full_ = true;                 // the connection's synchronous setting is FULL
  std::atomic<bool> main_in_use_{false};  // a Reader holds the engine's own connection
  Statement put_, delete_, begin_, commit_;
};

}  // namespace

std::unique_ptr<Engine> make_sqlite_engine(SqliteSetup setup) {
  // Memory statistics take one process-wide mutex on every allocation, which serializes concurrent
  // readers; SQLite's own advice for speed is to turn them off. Must come before SQLite initializes.
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
  return std::make_unique<SqliteEngine>(setup);
}

}  // namespace storage_compare
