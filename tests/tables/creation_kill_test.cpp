// A child process creates a database file and is killed at random moments of the creation. Every reopen
// either finds no file and creates it, or opens a complete empty database; no file is left that does not
// open, and the creation's temporary file does not outlive the next creation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "tests/tables/tables_fixture.h"

namespace tables_test {
namespace {

tolv::DatabaseOptions small_options() {
  tolv::DatabaseOptions o;
  o.read_cache_size = CACHE;
  o.write_cache_size = CACHE;
  return o;
}

std::filesystem::path temporary_of(const std::filesystem::path& file) {
  std::filesystem::path t = file;
  t += ".creating";
  return t;
}

// How long one creation takes here, so that the kills fall inside it.
std::chrono::microseconds creation_time(const std::filesystem::path& dir) {
  const auto file = dir / "timing.db";
  const auto start = std::chrono::steady_clock::now();
  { auto db = small_options().create(file); }
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::filesystem::remove(file);
  return std::max(took, std::chrono::microseconds(200));
}

TEST(ProcessKill, KilledCreationLeavesNoFileThatFailsToOpen) {
  const uint64_t seed = 1219;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::random_device entropy;
  const auto dir =
      std::filesystem::temp_directory_path() / ("tolv-create-kill-" + std::to_string(entropy()) + std::to_string(entropy()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "chain.db";
  const auto window = creation_time(dir) * 3 / 2;
  int found_whole = 0;
  int found_none = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto db = small_options().create(file);
      _exit(db.ok() ? 0 : 2);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<uint64_t>(window.count())));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0) << "the creation failed by itself";

    const bool existed = std::filesystem::exists(file);
    (existed ? found_whole : found_none) += 1;
    auto db = small_options().create(file);
    ASSERT_TRUE(db.ok()) << (existed ? "the file left behind does not open: " : "creation failed: ")
                         << db.error().to_string();
    EXPECT_FALSE(std::filesystem::exists(temporary_of(file))) << "the temporary file outlived a creation";
    EXPECT_EQ(read_model(*db, HEADERS), std::nullopt) << "a new database holds a table";
    { Database closing = std::move(*db); }
    std::filesystem::remove(file);
  }
  std::filesystem::remove_all(dir);
  RecordProperty("kills_before_the_file_had_its_name", found_none);
  RecordProperty("kills_after", found_whole);
}

}  // namespace
}  // namespace tables_test
