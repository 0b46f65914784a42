// LMDB through its public C API. One named database "coins" in a single file (MDB_NOSUBDIR) with its
// "-lock" file beside it.
//
// Durability: the environment is opened with LMDB's default, a synced commit (data pages synced before
// the meta page is written and synced). A non-durable transaction sets MDB_NOSYNC on the environment
// before it begins and commits without any sync; an Immediate one clears it again. A synced commit
// flushes the whole file, so it also makes every earlier unsynced commit durable, in the safe order.
// Syncing a NOSYNC environment with mdb_env_sync after the commit instead would write the meta page
// before the data pages are known to be on disk, which is weaker than what LMDB itself promises.
#include <lmdb.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "bench/storage_compare/engine.h"

namespace storage_compare {
namespace {

constexpr const char* kFileName = "lmdb.mdb";
constexpr const char* kTableName = "coins";
// Address space reserved for the map; the file grows only as pages are used.
constexpr size_t kMapSize = size_t{64} << 30;

Status lmdb_failure(const char* what, int rc) {
  return Status::failure(std::string("LMDB ") + what + ": " + mdb_strerror(rc));
}

MDB_val to_val(ByteView bytes) {
  return MDB_val{bytes.size(), const_cast<uint8_t*>(bytes.data())};
}

ByteView from_val(const MDB_val& v) {
  return ByteView(static_cast<const uint8_t*>(v.mv_data), v.mv_size);
}

class LmdbReader final : public Reader {
 public:
  LmdbReader(MDB_txn* txn, MDB_dbi dbi) : txn_(txn), dbi_(dbi) {}
  ~LmdbReader() override { mdb_txn_abort(txn_); }
  LmdbReader(const LmdbReader&) = delete;
  LmdbReader& operator=(const LmdbReader&) = delete;

  Status get(ByteView key, std::vector<uint8_t>& value, bool& found) override {
    MDB_val k = to_val(key);
    MDB_val v;
    int rc = mdb_get(txn_, dbi_, &k, &v);
    found = rc == 0;
    if (rc == MDB_NOTFOUND) return {};
    if (rc != 0) return lmdb_failure("get", rc);
    ByteView bytes = from_val(v);
    value.assign(bytes.begin(), bytes.end());
    return {};
  }

  Status scan(const std::function<void(ByteView, ByteView)>& visit) override {
    MDB_cursor* cursor = nullptr;
    int rc = mdb_cursor_open(txn_, dbi_, &cursor);
    if (rc != 0) return lmdb_failure("cursor open", rc);
    MDB_val k, v;
    for (rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      visit(from_val(k), from_val(v));
    }
    mdb_cursor_close(cursor);
    if (rc != MDB_NOTFOUND) return lmdb_failure("cursor step", rc);
    return {};
  }

 private:
  MDB_txn* txn_;
  MDB_dbi dbi_;
};

class LmdbEngine final : public Engine {
 public:
  LmdbEngine() = default;
  ~LmdbEngine() override { (void)close(); }
  LmdbEngine(const LmdbEngine&) = delete;
  LmdbEngine& operator=(const LmdbEngine&) = delete;

  std::string_view name() const override { return "LMDB"; }

  Status open(const std::filesystem::path& dir, bool fresh) override {
    std::filesystem::path file = dir / kFileName;
    if (fresh) {
      std::error_code ec;
      std::filesystem::remove(file, ec);
      std::filesystem::remove(file.string() + "-lock", ec);
    } else if (!std::filesystem::exists(file)) {
      return Status::failure("LMDB: no database file at " + file.string());
    }
    int rc = mdb_env_create(&env_);
    if (rc != 0) return lmdb_failure("env create", rc);
    if ((rc = mdb_env_set_mapsize(env_, kMapSize)) != 0 || (rc = mdb_env_set_maxdbs(env_, 1)) != 0) {
      return fail_open("env setup", rc);
    }
    // NOTLS ties reader slots to transactions, so a reader may be made and used on any thread.
    if ((rc = mdb_env_open(env_, file.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0644)) != 0) return fail_open("env open", rc);
    sync_off_ = false;
    return open_table(fresh);
  }

  Status close() override {
    if (env_ == nullptr) return {};
    if (txn_ != nullptr) {
      mdb_txn_abort(txn_);
      txn_ = nullptr;
    }
    mdb_env_close(env_);
    env_ = nullptr;
    return {};
  }

  Status begin_write(Durability durability) override {
    bool want_off = durability == Durability::None;
    if (want_off != sync_off_) {
      int rc = mdb_env_set_flags(env_, MDB_NOSYNC, want_off ? 1 : 0);
      if (rc != 0) return lmdb_failure("set sync flag", rc);
      sync_off_ = want_off;
    }
    int rc = mdb_txn_begin(env_, nullptr, 0, &txn_);
    if (rc != 0) {
      txn_ = nullptr;
      return lmdb_failure("begin write", rc);
    }
    return {};
  }

  Status put(ByteView key, ByteView value) override {
    MDB_val k = to_val(key);
    MDB_val v = to_val(value);
    int rc = mdb_put(txn_, dbi_, &k, &v, 0);
    return rc == 0 ? Status() : lmdb_failure("put", rc);
  }

  Status remove(ByteView key, bool& found) override {
    MDB_val k = to_val(key);
    int rc = mdb_del(txn_, dbi_, &k, nullptr);
    found = rc == 0;
    return rc == 0 || rc == MDB_NOTFOUND ? Status() : lmdb_failure("delete", rc);
  }

  Status commit() override {
    int rc = mdb_txn_commit(txn_);
    txn_ = nullptr;  // freed by the commit, also when it fails
    return rc == 0 ? Status() : lmdb_failure("commit", rc);
  }

  Status begin_read(std::unique_ptr<Reader>& reader) override {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return lmdb_failure("begin read", rc);
    reader = std::make_unique<LmdbReader>(txn, dbi_);
    return {};
  }

 private:
  Status fail_open(const char* what, int rc) {
    mdb_env_close(env_);
    env_ = nullptr;
    return lmdb_failure(what, rc);
  }

  // A new table needs a (synced) write transaction; an existing one is found by a read transaction.
  Status open_table(bool create) {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, create ? 0 : MDB_RDONLY, &txn);
    if (rc != 0) return fail_open("begin", rc);
    rc = mdb_dbi_open(txn, kTableName, create ? MDB_CREATE : 0, &dbi_);
    if (rc != 0) {
      mdb_txn_abort(txn);
      return fail_open("open table", rc);
    }
    if ((rc = mdb_txn_commit(txn)) != 0) return fail_open("commit", rc);
    return {};
  }

  MDB_env* env_ = nullptr;
  MDB_txn* txn_ = nullptr;  // the live write transaction
  MDB_dbi dbi_ = 0;
  bool sync_off_ = false;  // MDB_NOSYNC is set on the environment
};

}  // namespace

std::unique_ptr<Engine> make_lmdb_engine() {
  return std::make_unique<LmdbEngine>();
}

}  // namespace storage_compare
