// The workloads of the comparison and the data they use, shaped like the chain's "coins" table:
// 36-byte random keys and 50-byte values, all drawn from fixed seeds so every engine gets the same bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/storage_compare/engine.h"

namespace storage_compare {

using Key = std::array<uint8_t, 36>;
using Value = std::array<uint8_t, 50>;

// Sizes of every workload. Counts of entries, transactions and commits scale; the shapes of a
// transaction (its width, how often a commit is durable) and the value sizes do not.
struct Plan {
  size_t bulk_entries = 1'000'000;
  size_t bulk_batch = 10'000;  // entries per bulk-load transaction
  size_t durable_every = 100;  // every n-th transaction of a run commits durably, and the last
  size_t lookups = 1'000'000;
  size_t reader_threads = 8;
  size_t churn_txns = 10'000;
  size_t churn_width = 20;  // keys removed and keys inserted per churn transaction
  size_t small_commits = 1'000;
  size_t blobs = 200;
  size_t blob_size = size_t{1} << 20;
  size_t probes = 1'000;  // lookups that check a reopened database

  // Requires: 0.0001 <= scale (so that every workload has its shape).
  static Plan at_scale(double scale);
};

// One run of churn transactions: transaction t removes removed[t*w, t*w+w) (keys present before it),
// then inserts added[t*w, t*w+w) with added_values.
struct Churn {
  size_t txns = 0;
  std::vector<Key> removed;
  std::vector<Key> added;
  std::vector<Value> added_values;
};

// Everything the workloads write and read, generated once before any engine runs.
struct DataSet {
  Plan plan;
  std::vector<Key> bulk_keys;
  std::vector<Value> bulk_values;
  std::vector<uint32_t> lookups;  // indexes into bulk_keys
  size_t stable = 0;              // bulk_keys[0, stable) are never removed; the reopen probes read them
  Churn churn;                    // workload 4
  Churn crash_churn;              // workload 7: the run that is killed, continuing from workload 4's state
  std::vector<Key> small_keys;
  std::vector<Value> small_values;
  std::vector<Key> blob_keys;
  std::vector<uint8_t> blob_source;  // blob i is blob_source[8i, 8i + blob_size)

  uint64_t bulk_hash = 0;             // entries_hash of the bulk load's entries

  static DataSet generate(const Plan& plan);
  ByteView blob(size_t i) const;
};

// A hash of one entry's key and value; a table's hash is the sum over its entries (any order).
uint64_t entry_hash(ByteView key, ByteView value);

// The rows of the results table, in order.
enum Row : size_t {
  kBulkLoad,
  kLookupsOneThread,
  kLookupsThreads,
  kScan,
  kChurn,
  kSmallCommits,
  kBlobWrite,
  kBlobRead,
  kClose,
  kReopenClean,
  kReopenKilled,
  kRowCount,
};

// The row's label, with the plan's counts.
std::string row_label(Row row, const Plan& plan);

// Seconds taken by each row (per run, for a row repeated inside its measurement); a row stays
// negative until measured.
struct Timings {
  std::array<double, kRowCount> seconds;
  std::array<size_t, kRowCount> runs;
  Timings() {
    seconds.fill(-1);
    runs.fill(0);
  }
};

// Makes a new, closed engine of one kind (the killed run needs its own in the child process).
using EngineFactory = std::function<std::unique_ptr<Engine>()>;

// Runs every workload in order on a fresh file of the engine in `dir`, reporting each time to `report`
// as it is measured; stops at the first failure, which includes a wrong result read back. A read-only
// row that takes less than kShortRow is run again, and reports the mean of its runs.
constexpr double kShortRow = 0.05;
Status run_workloads(const EngineFactory& make, const DataSet& data, const std::filesystem::path& dir, Timings& timings,
                     const std::function<void(Row, double, size_t)>& report);

}  // namespace storage_compare
