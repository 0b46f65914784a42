#include "bench/storage_compare/workloads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "bench/storage_compare/process.h"

namespace storage_compare {
namespace {

// One seed per stream, so a change to one workload's data leaves the others' bytes as they were.
constexpr uint64_t kSeedBulk = 0x636f696e73000001;
constexpr uint64_t kSeedLookups = 0x636f696e73000002;
constexpr uint64_t kSeedChurn = 0x636f696e73000004;
constexpr uint64_t kSeedSmall = 0x636f696e73000005;
constexpr uint64_t kSeedBlobs = 0x636f696e73000006;
constexpr uint64_t kSeedCrash = 0x636f696e73000007;

// Bytes from mt19937_64, whose output the C++ standard fixes, so every platform draws the same data.
class ByteSource {
 public:
  explicit ByteSource(uint64_t seed) : rng_(seed) {}
  void fill(uint8_t* out, size_t n) {
    while (n > 0) {
      uint64_t word = rng_();
      for (size_t i = 0; i < 8 && n > 0; ++i, --n) *out++ = static_cast<uint8_t>(word >> (8 * i));
    }
  }
  template <size_t N>
  std::array<uint8_t, N> array() {
    std::array<uint8_t, N> a;
    fill(a.data(), N);
    return a;
  }
  uint64_t below(uint64_t bound) { return rng_() % bound; }

 private:
  std::mt19937_64 rng_;
};

size_t scaled(size_t count, double scale) {
  return std::max<size_t>(1, static_cast<size_t>(std::llround(static_cast<double>(count) * scale)));
}

// Plans a churn run over `live` (the removable keys, updated to the state after the run).
Churn plan_churn(size_t txns, size_t width, uint64_t seed, std::vector<Key>& live) {
  ByteSource bytes(seed);
  Churn churn;
  churn.txns = txns;
  churn.removed.reserve(txns * width);
  churn.added.reserve(txns * width);
  churn.added_values.reserve(txns * width);
  for (size_t t = 0; t < txns; ++t) {
    for (size_t i = 0; i < width; ++i) {
      size_t j = bytes.below(live.size());
      churn.removed.push_back(live[j]);
      live[j] = live.back();
      live.pop_back();
    }
    for (size_t i = 0; i < width; ++i) {
      churn.added.push_back(bytes.array<36>());
      churn.added_values.push_back(bytes.array<50>());
    }
    live.insert(live.end(), churn.added.end() - static_cast<ptrdiff_t>(width), churn.added.end());
  }
  return churn;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

ByteView view(const Key& k) {
  return ByteView(k);
}
ByteView view(const Value& v) {
  return ByteView(v);
}

// Transaction `index` (0-based) of `total` commits durably when it is every `every`-th, or the last.
Durability durability_of(size_t index, size_t total, size_t every) {
  return (index + 1) % every == 0 || index + 1 == total ? Durability::Immediate : Durability::None;
}

bool same(const std::vector<uint8_t>& got, ByteView want) {
  return got.size() == want.size() && std::equal(got.begin(), got.end(), want.begin());
}

// Workload 1.
Status bulk_load(Engine& e, const DataSet& d) {
  const Plan& p = d.plan;
  size_t txns = (p.bulk_entries + p.bulk_batch - 1) / p.bulk_batch;
  for (size_t t = 0; t < txns; ++t) {
    STORAGE_COMPARE_TRY(e.begin_write(durability_of(t, txns, p.durable_every)));
    size_t end = std::min(p.bulk_entries, (t + 1) * p.bulk_batch);
    for (size_t i = t * p.bulk_batch; i < end; ++i) {
      STORAGE_COMPARE_TRY(e.put(view(d.bulk_keys[i]), view(d.bulk_values[i])));
    }
    STORAGE_COMPARE_TRY(e.commit());
  }
  return {};
}

// Workload 2, one slice of the lookups on the calling thread through its own reader.
Status lookup_slice(Reader& reader, const DataSet& d, size_t begin, size_t end) {
  std::vector<uint8_t> value;
  for (size_t i = begin; i < end; ++i) {
    uint32_t k = d.lookups[i];
    bool found = false;
    STORAGE_COMPARE_TRY(reader.get(view(d.bulk_keys[k]), value, found));
    if (!found || !same(value, view(d.bulk_values[k]))) {
      return Status::failure("lookup " + std::to_string(i) + ": wrong or missing value");
    }
  }
  return {};
}

// The readers are made before the timer starts, so that no engine's connection set-up is timed.
Status lookups_threaded(std::vector<std::unique_ptr<Reader>>& readers, const DataSet& d) {
  size_t n = readers.size();
  std::vector<Status> results(n);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < n; ++t) {
    size_t begin = d.lookups.size() * t / n;
    size_t end = d.lookups.size() * (t + 1) / n;
    threads.emplace_back([&, t, begin, end] { results[t] = lookup_slice(*readers[t], d, begin, end); });
  }
  for (auto& thread : threads) thread.join();
  for (auto& s : results) STORAGE_COMPARE_TRY(s);
  return {};
}

// Workload 3 (and the untimed checks of workload 7): every entry once, in strictly ascending order.
// With `expected_hash`, the sum of the entries' hashes must match it too.
Status scan_all(Reader& reader, size_t expected_entries, const uint64_t* expected_hash) {
  size_t count = 0;
  bool ordered = true;
  uint64_t hash = 0;
  Key previous{};
  STORAGE_COMPARE_TRY(reader.scan([&](ByteView key, ByteView value) {
    bool ascending =
        count == 0 || std::lexicographical_compare(previous.begin(), previous.end(), key.begin(), key.end());
    if (key.size() != previous.size() || !ascending) {
      ordered = false;
    } else {
      std::copy(key.begin(), key.end(), previous.begin());
    }
    if (expected_hash != nullptr) hash += entry_hash(key, value);
    ++count;
  }));
  if (!ordered) return Status::failure("scan: keys out of order or of the wrong size");
  if (count != expected_entries) {
    return Status::failure("scan: " + std::to_string(count) + " entries, expected " + std::to_string(expected_entries));
  }
  if (expected_hash != nullptr && hash != *expected_hash) return Status::failure("scan: wrong keys or values");
  return {};
}

Status scan_all(Engine& e, size_t expected_entries) {
  std::unique_ptr<Reader> reader;
  STORAGE_COMPARE_TRY(e.begin_read(reader));
  return scan_all(*reader, expected_entries, nullptr);
}

// Workload 4 (and the killed run of workload 7). `committed` is told the number of transactions done.
Status churn(Engine& e, const Churn& c, const Plan& p, const std::function<void(size_t)>& committed) {
  size_t w = p.churn_width;
  for (size_t t = 0; t < c.txns; ++t) {
    STORAGE_COMPARE_TRY(e.begin_write(durability_of(t, c.txns, p.durable_every)));
    for (size_t i = t * w; i < (t + 1) * w; ++i) {
      bool found = false;
      STORAGE_COMPARE_TRY(e.remove(view(c.removed[i]), found));
      if (!found) return Status::failure("churn transaction " + std::to_string(t) + ": a key to remove is missing");
    }
    for (size_t i = t * w; i < (t + 1) * w; ++i) STORAGE_COMPARE_TRY(e.put(view(c.added[i]), view(c.added_values[i])));
    STORAGE_COMPARE_TRY(e.commit());
    if (committed) committed(t + 1);
  }
  return {};
}

// Workload 5.
Status small_commits(Engine& e, const DataSet& d) {
  for (size_t i = 0; i < d.small_keys.size(); ++i) {
    STORAGE_COMPARE_TRY(e.begin_write(Durability::Immediate));
    STORAGE_COMPARE_TRY(e.put(view(d.small_keys[i]), view(d.small_values[i])));
    STORAGE_COMPARE_TRY(e.commit());
  }
  return {};
}

// Workload 6, written one value per transaction with the runs' durability rule.
Status blob_write(Engine& e, const DataSet& d) {
  size_t n = d.blob_keys.size();
  for (size_t i = 0; i < n; ++i) {
    STORAGE_COMPARE_TRY(e.begin_write(durability_of(i, n, d.plan.durable_every)));
    STORAGE_COMPARE_TRY(e.put(view(d.blob_keys[i]), d.blob(i)));
    STORAGE_COMPARE_TRY(e.commit());
  }
  return {};
}

Status blob_read(Reader& reader, const DataSet& d) {
  std::vector<uint8_t> value;
  for (size_t i = 0; i < d.blob_keys.size(); ++i) {
    bool found = false;
    STORAGE_COMPARE_TRY(reader.get(view(d.blob_keys[i]), value, found));
    if (!found || !same(value, d.blob(i))) return Status::failure("blob " + std::to_string(i) + ": wrong or missing");
  }
  return {};
}

// Workload 7's timed part: open the existing file and read the probe keys (the first reads are where
// an engine that recovers lazily does its recovery).
Status reopen_and_probe(Engine& e, const DataSet& d, const std::filesystem::path& dir) {
  STORAGE_COMPARE_TRY(e.open(dir, false));
  std::unique_ptr<Reader> reader;
  STORAGE_COMPARE_TRY(e.begin_read(reader));
  std::vector<uint8_t> value;
  for (size_t i = 0; i < d.plan.probes; ++i) {
    size_t k = i % d.stable;
    bool found = false;
    STORAGE_COMPARE_TRY(reader->get(view(d.bulk_keys[k]), value, found));
    if (!found || !same(value, view(d.bulk_values[k]))) return Status::failure("reopen probe: wrong or missing value");
  }
  return {};
}

// Workload 7's killed run: a child process reopens the file, runs the crash churn, and is killed once
// it has committed past the middle, with several non-durable commits after its last durable one.
Status kill_in_churn(const EngineFactory& make, const DataSet& d, const std::filesystem::path& dir) {
  const Plan& p = d.plan;
  size_t txns = d.crash_churn.txns;
  size_t kill_after = std::min(txns / 2 + p.durable_every / 2, txns - 1);
  return run_child_and_kill([&](const std::function<void()>& ready) -> Status {
    // Never destroyed: the child must stop the way a killed process does, without closing anything.
    Engine* e = make().release();
    STORAGE_COMPARE_TRY(e->open(dir, false));
    if (kill_after == 0) ready();
    return churn(*e, d.crash_churn, p, [&](size_t done) {
      if (done == kill_after) ready();
    });
  });
}

using Report = std::function<void(Row, double, size_t)>;

void record(Row row, double total, size_t runs, Timings& timings, const Report& report) {
  timings.seconds[row] = total / static_cast<double>(runs);
  timings.runs[row] = runs;
  if (report) report(row, timings.seconds[row], runs);
}

// Runs `step` and records its time in `row`.
Status timed(Row row, Timings& timings, const Report& report, const std::function<Status()>& step) {
  auto start = Clock::now();
  STORAGE_COMPARE_TRY(step());
  record(row, seconds_since(start), 1, timings, report);
  return {};
}

// Repetitions of a short row: enough for about a quarter second, at most `most`.
size_t repetitions(double first, size_t most) {
  if (first >= kShortRow) return 1;
  double wanted = 0.25 / std::max(first, 1e-6);
  return std::clamp<size_t>(static_cast<size_t>(std::ceil(wanted)), 2, most);
}

// A read-only row: one run, and when that is short, as many more as repetitions() asks, timed together
// as one measurement.
Status timed_repeated(Row row, Timings& timings, const Report& report, const std::function<Status()>& step) {
  auto start = Clock::now();
  STORAGE_COMPARE_TRY(step());
  double first = seconds_since(start);
  size_t runs = repetitions(first, 1000);
  if (runs == 1) {
    record(row, first, 1, timings, report);
    return {};
  }
  start = Clock::now();
  for (size_t i = 0; i < runs; ++i) STORAGE_COMPARE_TRY(step());
  record(row, seconds_since(start), runs, timings, report);
  return {};
}

// A row that needs untimed work before each run (`prepare`, which the first run skips): each run is
// timed on its own and the row gets their mean.
Status timed_each(Row row, Timings& timings, const Report& report, size_t most, const std::function<Status()>& prepare,
                  const std::function<Status()>& step) {
  auto start = Clock::now();
  STORAGE_COMPARE_TRY(step());
  double total = seconds_since(start);
  size_t runs = repetitions(total, most);
  for (size_t i = 1; i < runs; ++i) {
    STORAGE_COMPARE_TRY(prepare());
    start = Clock::now();
    STORAGE_COMPARE_TRY(step());
    total += seconds_since(start);
  }
  record(row, total, runs, timings, report);
  return {};
}

// Replaces the files in `dir` with copies of those in `saved`.
Status restore_folder(const std::filesystem::path& saved, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!ec) std::filesystem::copy(saved, dir, std::filesystem::copy_options::recursive, ec);
  return ec ? Status::failure("restore " + dir.string() + ": " + ec.message()) : Status();
}

}  // namespace

Plan Plan::at_scale(double scale) {
  Plan p;
  p.bulk_entries = scaled(p.bulk_entries, scale);
  p.bulk_batch = std::min(p.bulk_batch, p.bulk_entries);
  p.lookups = scaled(p.lookups, scale);
  p.churn_txns = scaled(p.churn_txns, scale);
  p.small_commits = scaled(p.small_commits, scale);
  p.blobs = scaled(p.blobs, scale);
  p.probes = std::min(p.probes, p.bulk_entries / 2);
  return p;
}

DataSet DataSet::generate(const Plan& plan) {
  DataSet d;
  d.plan = plan;
  ByteSource bulk(kSeedBulk);
  d.bulk_keys.resize(plan.bulk_entries);
  d.bulk_values.resize(plan.bulk_entries);
  for (size_t i = 0; i < plan.bulk_entries; ++i) {
    bulk.fill(d.bulk_keys[i].data(), d.bulk_keys[i].size());
    bulk.fill(d.bulk_values[i].data(), d.bulk_values[i].size());
    d.bulk_hash += entry_hash(view(d.bulk_keys[i]), view(d.bulk_values[i]));
  }
  ByteSource lookups(kSeedLookups);
  d.lookups.resize(plan.lookups);
  for (auto& k : d.lookups) k = static_cast<uint32_t>(lookups.below(plan.bulk_entries));

  d.stable = std::max<size_t>(1, plan.probes);
  std::vector<Key> live(d.bulk_keys.begin() + static_cast<ptrdiff_t>(d.stable), d.bulk_keys.end());
  d.churn = plan_churn(plan.churn_txns, plan.churn_width, kSeedChurn, live);
  d.crash_churn = plan_churn(plan.churn_txns, plan.churn_width, kSeedCrash, live);

  ByteSource small(kSeedSmall);
  for (size_t i = 0; i < plan.small_commits; ++i) {
    d.small_keys.push_back(small.array<36>());
    d.small_values.push_back(small.array<50>());
  }
  ByteSource blobs(kSeedBlobs);
  for (size_t i = 0; i < plan.blobs; ++i) d.blob_keys.push_back(blobs.array<36>());
  d.blob_source.resize(plan.blob_size + 8 * plan.blobs);
  blobs.fill(d.blob_source.data(), d.blob_source.size());
  return d;
}

uint64_t entry_hash(ByteView key, ByteView value) {
  uint64_t h = 0x9e3779b97f4a7c15 ^ (key.size() << 32) ^ value.size();
  auto mix = [&h](ByteView bytes) {
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      h = (h ^ word) * 0xff51afd7ed558ccd;
      h ^= h >> 29;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
    h = (h ^ tail) * 0xc4ceb9fe1a85ec53;
    h ^= h >> 32;
  };
  mix(key);
  mix(value);
  return h;
}

ByteView DataSet::blob(size_t i) const {
  return ByteView(blob_source.data() + 8 * i, plan.blob_size);
}

std::string row_label(Row row, const Plan& p) {
  auto n = [](size_t v) { return std::to_string(v); };
  switch (row) {
    case kBulkLoad:
      return "1 bulk load " + n(p.bulk_entries) + " (" + n(p.bulk_batch) + "/txn)";
    case kLookupsOneThread:
      return "2 point lookups " + n(p.lookups) + ", 1 thread";
    case kLookupsThreads:
      return "2 point lookups " + n(p.lookups) + ", " + n(p.reader_threads) + " threads";
    case kScan:
      return "3 full ordered scan";
    case kChurn:
      return "4 churn " + n(p.churn_txns) + " txns -" + n(p.churn_width) + "/+" + n(p.churn_width);
    case kSmallCommits:
      return "5 durable commits " + n(p.small_commits) + " x 1 insert";
    case kBlobWrite:
      return "6 write " + n(p.blobs) + " x " + n(p.blob_size >> 20) + " MiB";
    case kBlobRead:
      return "6 read back " + n(p.blobs) + " x " + n(p.blob_size >> 20) + " MiB";
    case kClose:
      return "6 close after the writes";
    case kReopenClean:
      return "7 reopen after clean close";
    case kReopenKilled:
      return "7 reopen after kill in churn";
    case kRowCount:
      break;
  }
  return "";
}

Status run_workloads(const EngineFactory& make, const DataSet& d, const std::filesystem::path& dir, Timings& timings,
                     const Report& report) {
  const Plan& p = d.plan;
  std::unique_ptr<Engine> engine = make();
  Engine& e = *engine;
  STORAGE_COMPARE_TRY(e.open(dir, true));
  STORAGE_COMPARE_TRY(timed(kBulkLoad, timings, report, [&] { return bulk_load(e, d); }));
  {
    std::vector<std::unique_ptr<Reader>> readers(p.reader_threads);
    for (auto& r : readers) STORAGE_COMPARE_TRY(e.begin_read(r));
    STORAGE_COMPARE_TRY(timed_repeated(kLookupsOneThread, timings, report,
                                       [&] { return lookup_slice(*readers[0], d, 0, p.lookups); }));
    STORAGE_COMPARE_TRY(timed_repeated(kLookupsThreads, timings, report, [&] { return lookups_threaded(readers, d); }));
    STORAGE_COMPARE_TRY(timed_repeated(kScan, timings, report,
                                       [&] { return scan_all(*readers[0], p.bulk_entries, &d.bulk_hash); }));
  }
  STORAGE_COMPARE_TRY(timed(kChurn, timings, report, [&] { return churn(e, d.churn, p, nullptr); }));
  STORAGE_COMPARE_TRY(timed(kSmallCommits, timings, report, [&] { return small_commits(e, d); }));
  STORAGE_COMPARE_TRY(timed(kBlobWrite, timings, report, [&] { return blob_write(e, d); }));
  {
    std::unique_ptr<Reader> reader;
    STORAGE_COMPARE_TRY(e.begin_read(reader));
    STORAGE_COMPARE_TRY(timed_repeated(kBlobRead, timings, report, [&] { return blob_read(*reader, d); }));
  }
  size_t entries = p.bulk_entries + p.small_commits + p.blobs;
  STORAGE_COMPARE_TRY(timed(kClose, timings, report, [&] { return e.close(); }));

  // Each run of the reopen rows is open and probes; the close between runs is not timed.
  STORAGE_COMPARE_TRY(timed_each(
      kReopenClean, timings, report, 1000, [&] { return e.close(); }, [&] { return reopen_and_probe(e, d, dir); }));
  STORAGE_COMPARE_TRY(scan_all(e, entries));
  STORAGE_COMPARE_TRY(e.close());

  // A repeated run reopens a fresh copy of the files the killed child left.
  STORAGE_COMPARE_TRY(kill_in_churn(make, d, dir));
  std::filesystem::path saved = dir;
  saved += ".killed";
  STORAGE_COMPARE_TRY(restore_folder(dir, saved));
  Status s = timed_each(
      kReopenKilled, timings, report, 10,
      [&] {
        STORAGE_COMPARE_TRY(e.close());
        return restore_folder(saved, dir);
      },
      [&] { return reopen_and_probe(e, d, dir); });
  std::error_code ec;
  std::filesystem::remove_all(saved, ec);
  STORAGE_COMPARE_TRY(s);
  // Churn keeps the number of entries, so any state the recovery may rightly return has this count.
  STORAGE_COMPARE_TRY(scan_all(e, entries));
  return e.close();
}

}  // namespace storage_compare
