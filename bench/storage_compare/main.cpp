// storage_compare: the chain's storage workloads on tolv, LMDB and SQLite, side by side, in one run.
// Prints one table: the time of each workload per engine and tolv's ratios to the other two.
#include <lmdb.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "bench/storage_compare/engine.h"
#include "bench/storage_compare/workloads.h"

namespace storage_compare {
namespace {

constexpr const char* kUsage =
    "usage: bench_storage_compare [--scale S] [--dir PATH] [--engines LIST]\n"
    "  --scale S       multiply every count (entries, lookups, transactions, commits, values) by S;\n"
    "                  at least 0.0001, default 1 (the full workloads). --scale 0.01 is a quick smoke run.\n"
    "  --dir PATH      folder for the engines' files (created if missing; the files stay there).\n"
    "                  Default: a fresh folder in the system's temporary folder, removed at the end.\n"
    "  --engines LIST  comma-separated subset of tolv,lmdb,sqlite to run (default: all that are built).\n";

struct Options {
  double scale = 1.0;
  std::filesystem::path dir;  // empty: a fresh temporary folder
  bool run_tolv = true, run_lmdb = true, run_sqlite = true;
};

bool parse_engines(const std::string& list, Options& o) {
  o.run_tolv = o.run_lmdb = o.run_sqlite = false;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(start, end - start);
    if (name == "tolv") {
      o.run_tolv = true;
    } else if (name == "lmdb") {
      o.run_lmdb = true;
    } else if (name == "sqlite") {
      o.run_sqlite = true;
    } else {
      return false;
    }
    start = end + 1;
  }
  return true;
}

// Returns false (after printing why) on a bad command line.
bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc || (arg != "--scale" && arg != "--dir" && arg != "--engines")) {
      std::fprintf(stderr, "bench_storage_compare: unknown or incomplete option '%s'\n%s", arg.c_str(), kUsage);
      return false;
    }
    std::string value = argv[++i];
    if (arg == "--scale") {
      char* end = nullptr;
      o.scale = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end != '\0' || !(o.scale >= 0.0001 && o.scale <= 100)) {
        std::fprintf(stderr, "bench_storage_compare: --scale must be a number from 0.0001 to 100, not '%s'\n",
                     value.c_str());
        return false;
      }
    } else if (arg == "--dir") {
      o.dir = value;
    } else if (!parse_engines(value, o)) {
      std::fprintf(stderr, "bench_storage_compare: --engines takes names from tolv,lmdb,sqlite, not '%s'\n",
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
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[48];
    std::snprintf(name, sizeof name, "storage_compare.%08x", static_cast<unsigned>(random()));
    std::filesystem::path dir = base / name;
    if (std::filesystem::create_directory(dir, ec)) return dir;
  }
  return {};
}

// One column of the table.
struct Column {
  std::string name;
  EngineFactory make;  // empty: the engine is not part of this build
  bool selected = false;
  bool failed = false;
  Timings timings;
};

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

std::string format_seconds(const Column& c, size_t row) {
  if (!c.make) return "n/a";
  if (!c.selected) return "-";
  double s = c.timings.seconds[row];
  if (s < 0) return c.failed ? "failed" : "-";
  return format_duration(s);
}

std::string format_ratio(const Column& a, const Column& b, size_t row) {
  double x = a.make && a.selected ? a.timings.seconds[row] : -1;
  double y = b.make && b.selected ? b.timings.seconds[row] : -1;
  if (x < 0 || y <= 0) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", x / y);
  return text;
}

void print_table(const Plan& plan, const std::vector<Column>& columns) {
  const Column& tolv = columns[0];
  const Column& lmdb = columns[1];
  const Column& sqlite = columns[2];
  std::printf("\n%-40s %12s %12s %12s %10s %12s\n", "workload", tolv.name.c_str(), lmdb.name.c_str(),
              sqlite.name.c_str(), "tolv/LMDB", "tolv/SQLite");
  for (size_t row = 0; row < kRowCount; ++row) {
    std::printf("%-40s %12s %12s %12s %10s %12s\n", row_label(static_cast<Row>(row), plan).c_str(),
                format_seconds(tolv, row).c_str(), format_seconds(lmdb, row).c_str(),
                format_seconds(sqlite, row).c_str(), format_ratio(tolv, lmdb, row).c_str(),
                format_ratio(tolv, sqlite, row).c_str());
  }
}

int run(const Options& o) {
  std::vector<Column> columns(3);
  columns[0].name = "tolv";
#if FENK_BENCH_TOLV
  columns[0].make = make_tolv_engine;
#endif
  columns[1].name = "LMDB";
  columns[1].make = make_lmdb_engine;
  columns[2].name = "SQLite";
  columns[2].make = make_sqlite_engine;
  columns[0].selected = o.run_tolv && columns[0].make;
  columns[1].selected = o.run_lmdb;
  columns[2].selected = o.run_sqlite;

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

  Plan plan = Plan::at_scale(o.scale);
  std::printf("storage_compare: scale %g, folder %s\nLMDB %d.%d.%d, SQLite %s, tolv %s\n", o.scale, dir.c_str(),
              MDB_VERSION_MAJOR, MDB_VERSION_MINOR, MDB_VERSION_PATCH, sqlite3_libversion(),
              columns[0].make ? "adapter built" : "adapter not built (FENK_BENCH_TOLV=OFF)");
  std::fflush(stdout);
  DataSet data = DataSet::generate(plan);

  int status = 0;
  for (Column& c : columns) {
    if (!c.selected) continue;
    Status s = run_workloads(c.make, data, dir, c.timings, [&](Row row, double seconds) {
      std::fprintf(stderr, "  %-7s %-40s %12s\n", c.name.c_str(), row_label(row, plan).c_str(),
                   format_duration(seconds).c_str());
    });
    if (!s.ok()) {
      c.failed = true;
      status = 1;
      std::fprintf(stderr, "bench_storage_compare: %s failed: %s\n", c.name.c_str(), s.message().c_str());
    }
  }
  print_table(plan, columns);
  if (temporary) std::filesystem::remove_all(dir, ec);
  return status;
}

}  // namespace
}  // namespace storage_compare

int main(int argc, char** argv) {
  storage_compare::Options options;
  if (!storage_compare::parse_options(argc, argv, options)) return 2;
  return storage_compare::run(options);
}
