// A child process creates a database file and is killed at random moments of the creation. Every reopen
// either finds no file and creates it, or opens a complete empty database; no file is left that does not
// open, and the creation's temporary file does not outlive the next creation.
// The child is this test binary started again in the creator's role.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "tests/common/child_process.h"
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

// The child: reports that it runs, then creates the file; it is killed somewhere in between or after.
TEST(CreationKillChild, DISABLED_Creator) {
  const std::filesystem::path file = test_child::argument();
  if (file.empty()) GTEST_SKIP() << "runs only as the child of ProcessKill.KilledCreationLeavesNoFileThatFailsToOpen";
  test_child::report("started");
  auto db = small_options().create(file);
  test_child::report(db.ok() ? "created" : "failed");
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
    auto child = test_child::ChildProcess::start("CreationKillChild.DISABLED_Creator", file);
    ASSERT_TRUE(child);
    // The random moment counts from the child's start, not from the spawn: starting a process takes
    // longer than the creation.
    ASSERT_EQ(child->next_report().value_or("no report"), "started");
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<uint64_t>(window.count())));
    child->kill();
    const test_child::Exit exit = child->wait();
    std::optional<std::string> outcome = child->next_report();
    ASSERT_TRUE(exit.killed || exit.code == 0) << "the child failed by itself";
    ASSERT_NE(outcome.value_or(""), "failed") << "the creation failed by itself";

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
