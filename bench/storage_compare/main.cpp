// storage_compare: the chain's storage workloads on tolv, LMDB and SQLite, side by side. Each engine runs
// in a process of its own, several times with the order of the engines rotated; the table gives each
// workload's median time per engine and the median and range of tolv's ratio to every other engine.
#include <lmdb.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "bench/spread.h"
#include "bench/storage_compare/engine.h"
#include "bench/storage_compare/process.h"
#include "bench/storage_compare/workloads.h"

namespace storage_compare {
namespace {

// The --child option, which run_parent passes to the processes it starts, is accepted by
// parse_options but not listed here.
constexpr const char* kUsage =
    "usage: bench_storage_compare [--scale S] [--dir PATH] [--engines LIST] [--repeat N]\n"
    "  --scale S       multiply every count (entries, lookups, transactions, commits, values) by S;\n"
    "                  at least 0.0001, default 1 (the full workloads). --scale 0.01 is a quick smoke run.\n"
    "  --dir PATH      folder for the engines' files (created if missing; the files stay there).\n"
    "                  Default: a fresh folder in the system's temporary folder, removed at the end.\n"
    "  --engines LIST  comma-separated subset of tolv,lmdb,sqlite,sqlite-nm to run (default: all built).\n"
    "  --repeat N      runs of every engine, each in a new process, the order rotated (default 3).\n";

// One engine configuration: a column of the table.
struct EngineKind {
  const char* id;     // its name on the command line
  const char* label;  // its column heading
  EngineFactory make;  // empty: not part of this build
};

// An engine's position in this list is its identity everywhere else: Options::selected,
// Options::child and the parent's timings are all indexed by it. tolv must stay first and stay
// listed even when it isn't built, because run_parent takes index 0 as the numerator of every
// ratio.
std::vector<EngineKind> engine_kinds() {
  std::vector<EngineKind> kinds;
  kinds.push_back({"tolv", "tolv", {}});
#if FENK_BENCH_TOLV
  kinds.back().make = make_tolv_engine;
#endif
  kinds.push_back({"lmdb", "LMDB", make_lmdb_engine});
  kinds.push_back({"sqlite", "SQLite OFF", [] { return make_sqlite_engine(SqliteSetup::Plain); }});
  kinds.push_back({"sqlite-nm", "SQLite N+mmap", [] { return make_sqlite_engine(SqliteSetup::NormalMmap); }});
  return kinds;
}

// Filled by parse_options in both roles: the parent uses dir as the common folder, while a child
// gets its engine's own subfolder there.
struct Options {
  double scale = 1.0;
  std::filesystem::path dir;  // empty: a fresh temporary folder
  std::vector<bool> selected;  // by index into engine_kinds()
  size_t repeat = 3;
  int child = -1;  // this process runs the workloads of this engine once and prints its timings
};

// Replaces the whole selection, so a repeated --engines option overrides the earlier one. Naming
// an engine twice has no further effect.
bool parse_engines(const std::string& list, const std::vector<EngineKind>& kinds, Options& o) {
  o.selected.assign(kinds.size(), false);
  size_t start = 0;
  // The test is <= so that an empty last piece is still looked at and refused. For "lmdb," the
  // first piece ends at 4 and start becomes 5, equal to the length, so the empty name is looked up
  // and fails. For "lmdb" start also becomes 5, but the length is 4 and the loop ends.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(start, end - start);
    bool known = false;
    for (size_t i = 0; i < kinds.size(); ++i) {
      if (name == kinds[i].id) o.selected[i] = known = true;
    }
    if (!known) return false;
    start = end + 1;
  }
  return true;
}

int engine_index(const std::string& name, const std::vector<EngineKind>& kinds) {
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (name == kinds[i].id) return static_cast<int>(i);
  }
  return -1;
}

// Returns false (after printing why) on a bad command line.
bool parse_options(int argc, char** argv, const std::vector<EngineKind>& kinds, Options& o) {
  // Engines that aren't built are selected too; run_parent leaves them out when it builds its
  // order.
  o.selected.assign(kinds.size(), true);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    // Each option from here on takes a value, so one standing last is refused. As other names are
    // refused here too, the final else-branch below can only be --engines.
    if (i + 1 >= argc ||
        (arg != "--scale" && arg != "--dir" && arg != "--engines" && arg != "--repeat" && arg != "--child")) {
      std::fprintf(stderr, "bench_storage_compare: unknown or incomplete option '%s'\n%s", arg.c_str(), kUsage);
      return false;
    }
    std::string value = argv[++i];
    if (arg == "--scale") {
      char* end = nullptr;
      o.scale = std::strtod(value.c_str(), &end);
      // Refuses an empty value and trailing characters such as "1x". The range test is written as
      // a negation so that "nan", which strtod accepts, fails it as well.
      if (end == value.c_str() || *end != '\0' || !(o.scale >= 0.0001 && o.scale <= 100)) {
        std::fprintf(stderr, "bench_storage_compare: --scale must be a number from 0.0001 to 100, not '%s'\n",
                     value.c_str());
        return false;
      }
    } else if (arg == "--repeat") {
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      // A value too large for long comes back from strtol as LONG_MAX, so the upper bound refuses
      // it too.
      if (end == value.c_str() || *end != '\0' || n < 1 || n > 100) {
        std::fprintf(stderr, "bench_storage_compare: --repeat must be a number from 1 to 100, not '%s'\n",
                     value.c_str());
        return false;
      }
      o.repeat = static_cast<size_t>(n);
    } else if (arg == "--dir") {
      o.dir = value;
    } else if (arg == "--child") {
      o.child = engine_index(value, kinds);
      if (o.child < 0) return false;
    } else if (!parse_engines(value, kinds, o)) {
      std::fprintf(stderr, "bench_storage_compare: --engines takes names from tolv,lmdb,sqlite,sqlite-nm, not '%s'\n",
                   value.c_str());
      return false;
    }
  }
  return true;
}

// A new folder under the system's temporary folder, or an empty path when none could be made.
std::filesystem::path make_temp_folder() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return {};
  std::random_device random;
  // create_directory returns false without an error when the folder already exists, so a name in
  // use just leads to another draw. Only a folder made by this call is returned, which matters
  // because run_parent deletes it at the end.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[48];
    std::snprintf(name, sizeof name, "storage_compare.%08x", static_cast<unsigned>(random()));
    std::filesystem::path dir = base / name;
    if (std::filesystem::create_directory(dir, ec)) return dir;
  }
  return {};
}

// Picks the unit and digits by size: 1.5 gives "1.50 s", 0.25 gives "250.0 ms" and 0.0015 gives
// "1.500 ms".
std::string format_duration(double s) {
  char text[32];
  if (s >= 1) {
    std::snprintf(text, sizeof text, "%.2f s", s);
  } else if (s >= 0.01) {
    std::snprintf(text, sizeof text, "%.1f ms", s * 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.3f ms", s * 1e3);
  }
  return text;
}

// The child's side: one run of the workloads, each row printed as "row seconds runs" on stdout.
int run_child(const Options& o, const EngineKind& kind) {
  if (!kind.make) {
    std::fprintf(stderr, "bench_storage_compare: %s is not part of this build\n", kind.id);
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(o.dir, ec);
  Plan plan = Plan::at_scale(o.scale);
  DataSet data = DataSet::generate(plan);
  Timings timings;
  // Standard output carries only the rows that parse_timings reads, because run_self captures it.
  // Progress for the user goes to standard error, which the child shares with the parent.
  Status s = run_workloads(kind.make, data, o.dir, timings, [&](Row row, double seconds, size_t runs) {
    std::printf("%zu %.9g %zu\n", static_cast<size_t>(row), seconds, runs);
    // Output to a pipe is buffered in blocks; flushing each row lets the finished ones reach the
    // parent even if a later workload crashes the process.
    std::fflush(stdout);
    std::fprintf(stderr, "  %-13s %-40s %12s%s\n", kind.label, row_label(row, plan).c_str(),
                 format_duration(seconds).c_str(), runs > 1 ? (" (mean of " + std::to_string(runs) + ")").c_str() : "");
  });
  if (!s.ok()) {
    std::fprintf(stderr, "bench_storage_compare: %s failed: %s\n", kind.label, s.message().c_str());
    return 1;
  }
  return 0;
}

// Timings of one child's run from its output.
Timings parse_timings(const std::string& out) {
  Timings t;
  std::istringstream lines(out);
  size_t row = 0, runs = 0;
  double seconds = 0;
  // Reading stops at the first text that doesn't fit the three-number pattern. Rows that were
  // never printed keep the default from Timings, and the bound check keeps an unknown row number
  // from writing outside the arrays.
  while (lines >> row >> seconds >> runs) {
    if (row < kRowCount) {
      t.seconds[row] = seconds;
      t.runs[row] = runs;
    }
  }
  return t;
}

using bench::Spread;
using bench::spread;

// Ratios 0.8, 1.0 and 0.9 give "0.90 (0.80-1.00)".
std::string format_ratio(const Spread& s) {
  if (!s.ok) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", s.median, s.low, s.high);
  return text;
}

// Runs the rounds through run_self, one child at a time, and prints the table once all have ended.
// A failed child doesn't stop the rest; it only turns the exit status into 1.
int run_parent(const Options& o, const std::vector<EngineKind>& kinds) {
  std::filesystem::path dir = o.dir;
  bool temporary = dir.empty();
  std::error_code ec;
  if (temporary) {
    dir = make_temp_folder();
    if (dir.empty()) {
      std::fprintf(stderr, "bench_storage_compare: cannot make a temporary folder\n");
      return 1;
    }
  } else if (std::filesystem::create_directories(dir, ec); ec) {
    std::fprintf(stderr, "bench_storage_compare: cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }

  // Holds indices into kinds, not positions in the table. If it stays empty, the inner loop below
  // never runs, so the remainder by order.size() is never taken with zero.
  std::vector<size_t> order;
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (o.selected[i] && kinds[i].make) order.push_back(i);
  }
  // Used here only for the row labels; each child builds its own plan from the same scale.
  Plan plan = Plan::at_scale(o.scale);
  std::printf("storage_compare: scale %g, folder %s, %zu runs of each engine\nLMDB %d.%d.%d, SQLite %s, tolv %s\n",
              o.scale, dir.c_str(), o.repeat, MDB_VERSION_MAJOR, MDB_VERSION_MINOR, MDB_VERSION_PATCH,
              sqlite3_libversion(), kinds[0].make ? "adapter built" : "adapter not built (FENK_BENCH_TOLV=OFF)");
  std::fflush(stdout);

  // runs[k][r]: engine k's timings in round r (negative rows when it failed).
  std::vector<std::vector<Timings>> runs(kinds.size(), std::vector<Timings>(o.repeat));
  int status = 0;
  char scale[32];
  // 17 significant digits bring a double back unchanged, so the child works at exactly the
  // parent's scale.
  std::snprintf(scale, sizeof scale, "%.17g", o.scale);
  for (size_t r = 0; r < o.repeat; ++r) {
    for (size_t j = 0; j < order.size(); ++j) {
      // With three engines the rounds run 0 1 2, then 1 2 0, then 2 0 1, so no engine always has
      // the same place in a round.
      size_t k = order[(j + r) % order.size()];
      std::fprintf(stderr, "round %zu of %zu: %s\n", r + 1, o.repeat, kinds[k].label);
      std::filesystem::path folder = dir / kinds[k].id;
      std::string out;
      Status s = run_self({"--child", kinds[k].id, "--scale", scale, "--dir", folder.string()}, out);
      // Parsed before the status is checked, so rows finished before a failure are kept.
      runs[k][r] = parse_timings(out);
      if (!s.ok()) {
        status = 1;
        std::fprintf(stderr, "bench_storage_compare: %s, round %zu: %s\n", kinds[k].label, r + 1, s.message().c_str());
      }
      // In a temporary folder each run's files go before the next child starts, so the engines'
      // files don't pile up on the disk.
      if (temporary) std::filesystem::remove_all(folder, ec);
    }
  }

  // The table: the median time of every engine, then tolv's ratio to each other engine, median (range).
  std::printf("\n%-34s", "workload");
  for (size_t k : order) std::printf(" %13s", kinds[k].label);
  std::vector<size_t> others;
  for (size_t k : order) {
    if (k != 0 && o.selected[0] && kinds[0].make) others.push_back(k);
  }
  for (size_t k : others) std::printf(" %22s", (std::string("tolv/") + kinds[k].label).c_str());
  std::printf("\n");
  for (size_t row = 0; row < kRowCount; ++row) {
    std::printf("%-34s", row_label(static_cast<Row>(row), plan).c_str());
    for (size_t k : order) {
      std::vector<double> v;
      // spread refuses the whole set if one figure is negative, so a single failed round shows as
      // "failed" even when the others succeeded.
      for (const Timings& t : runs[k]) v.push_back(t.seconds[row]);
      Spread s = spread(v);
      std::printf(" %13s", s.ok ? format_duration(s.median).c_str() : "failed");
    }
    for (size_t k : others) {
      std::vector<double> v;
      for (size_t r = 0; r < o.repeat; ++r) {
        double a = runs[0][r].seconds[row], b = runs[k][r].seconds[row];
        // Pairs the times of the same round, so the result is the median of the ratios, not the
        // ratio of the medians. tolv at 2, 4 and 3 s against 4, 4 and 2 s gives 0.5, 1 and 1.5,
        // printed as "1.00 (0.50-1.50)"; below 1 tolv is faster. A missing time or a zero divisor
        // becomes -1, which turns the cell into "n/a".
        v.push_back(a >= 0 && b > 0 ? a / b : -1);
      }
      std::printf(" %22s", format_ratio(spread(v)).c_str());
    }
    std::printf("\n");
  }
  if (temporary) std::filesystem::remove_all(dir, ec);
  return status;
}

}  // namespace
}  // namespace storage_compare

// The same program serves as parent and child, told apart by --child. It exits with 2 for a bad
// command line and 1 for a failed run, and run_self takes any status but 0 as a failure.
int main(int argc, char** argv) {
  std::vector<storage_compare::EngineKind> kinds = storage_compare::engine_kinds();
  storage_compare::Options options;
  if (!storage_compare::parse_options(argc, argv, kinds, options)) return 2;
  if (options.child >= 0) return storage_compare::run_child(options, kinds[static_cast<size_t>(options.child)]);
  return storage_compare::run_parent(options, kinds);
}
