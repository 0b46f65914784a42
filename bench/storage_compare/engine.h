// The one interface the comparison drives: a key-value store with a single table "coins", one writer
// at a time and snapshot readers. Each engine keeps its own file (or files) in the folder it is given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace storage_compare {

using ByteView = std::span<const uint8_t>;

// Success, or the engine's own error text.
class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status failure(std::string message) { return Status(std::move(message)); }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  explicit Status(std::string message) : failed_(true), message_(std::move(message)) {}
  bool failed_ = false;
  std::string message_;
};

#define STORAGE_COMPARE_TRY(expr)          \
  do {                                     \
    ::storage_compare::Status s_ = (expr); \
    if (!s_.ok()) return s_;               \
  } while (0)

// How a write transaction's commit reaches the disk: Immediate returns only once the commit (and every
// earlier one) is on stable storage; None leaves that to a later Immediate commit or the OS.
enum class Durability { None, Immediate };

// A snapshot of the last commit. Used by one thread at a time; released before its engine is closed.
class Reader {
 public:
  virtual ~Reader() = default;

  // Sets `found`; when found, replaces the contents of `value` with the stored value.
  virtual Status get(ByteView key, std::vector<uint8_t>& value, bool& found) = 0;
  // Calls `visit` for every entry in ascending bytewise key order; its views are valid during the call.
  virtual Status scan(const std::function<void(ByteView key, ByteView value)>& visit) = 0;
};

// One storage engine. Calls come from one thread, except begin_read (and the Readers it makes), which
// may be called from several threads at once while no write transaction is live.
class Engine {
 public:
  virtual ~Engine() = default;

  // Display name of the engine, for the results table.
  virtual std::string_view name() const = 0;
  // Opens the engine's file in `dir`. With `fresh`, any earlier file of this engine there is removed and a
  // new, empty table "coins" is made; without it the file must exist (reopen).
  virtual Status open(const std::filesystem::path& dir, bool fresh) = 0;
  // Closes cleanly. Requires: no live write transaction and no live Reader.
  virtual Status close() = 0;

  // Requires: open, no live write transaction.
  virtual Status begin_write(Durability durability) = 0;
  // Inserts or replaces. Requires: a live write transaction.
  virtual Status put(ByteView key, ByteView value) = 0;
  // Removes the key; `found` tells whether it was present. Requires: a live write transaction.
  virtual Status remove(ByteView key, bool& found) = 0;
  // Commits with the durability given to begin_write; the transaction ends either way.
  virtual Status commit() = 0;

  // A Reader over the last commit (durable or not). Requires: open.
  virtual Status begin_read(std::unique_ptr<Reader>& reader) = 0;
};

// The engines. Each returns a closed engine; open() starts it.
std::unique_ptr<Engine> make_lmdb_engine();
// Plain: synchronous=OFF for a non-durable commit, reads through SQLite's page cache. NormalMmap:
// synchronous=NORMAL for it (a crash or power loss never loses a synced commit) and reads through mmap.
enum class SqliteSetup { Plain, NormalMmap };
std::unique_ptr<Engine> make_sqlite_engine(SqliteSetup setup);
// Defined only when the harness is built with the tolv adapter (FENK_BENCH_TOLV).
std::unique_ptr<Engine> make_tolv_engine();

}  // namespace storage_compare
