// What the chain benchmarks share: a clock that stands still, a way to stop on a failure, and one
// temporary folder per run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "src/platform/clock.h"

namespace bench {

// Unix time fixed at construction; monotonic time from the system.
class FixedClock final : public fenk::platform::Clock {
 public:
  explicit FixedClock(uint64_t unix) : unix_(unix) {}
  uint64_t unix_seconds() const override { return unix_; }
  uint64_t monotonic_nanos() const override { return fenk::platform::monotonic_nanos(); }

 private:
  uint64_t unix_;
};

// Prints the failure and ends the program: a benchmark cannot go on from a broken fixture.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// A folder of random name in the temporary folder, made on the first call and removed with everything in
// it when the program exits (by returning from main or through fail).
inline const std::filesystem::path& bench_dir() {
  struct Folder {
    std::filesystem::path path;
    Folder() {
      std::random_device rd;
      path = std::filesystem::temp_directory_path() / ("fenk-bench-" + std::to_string(rd()) + std::to_string(rd()));
      std::filesystem::create_directories(path);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Folder folder;
  return folder.path;
}

}  // namespace bench
