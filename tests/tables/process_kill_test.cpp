// A child process writes to a real file with mixed durability and reports every acknowledged durable
// commit; it is killed at random moments, many times. Every reopen after a durable commit must repair;
// every reopen must keep every acknowledged durable commit (the content is exactly that of a commit at or
// after the last one acknowledged) and leave a file that passes the integrity check. The child is this
// test binary started again in the writer's role.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "tests/common/child_process.h"
#include "tests/common/temp_dir.h"
#include "tests/tables/tables_fixture.h"

namespace tables_test {
namespace {

constexpr uint64_t KEYS = 64;

// The writes of commit k; the content after commit s is that of commits 1..s.
void commit_writes(uint64_t k, Model& model) {
  model[k % KEYS] = value_of(k, 20 + (k * 37) % 700);
  if (k % 5 == 0) model.erase((k * 7 + 3) % KEYS);
}

Model model_after(uint64_t s) {
  Model m;
  for (uint64_t k = 1; k <= s; ++k) commit_writes(k, m);
  return m;
}

tolv::DatabaseOptions options(tolv::RepairCallback callback = [](tolv::RepairControl&) {}) {
  tolv::DatabaseOptions o;
  o.read_cache_size = CACHE;
  o.write_cache_size = 16 * PAGE;  // dirty pages reach the file before their commit
  o.repair_callback = std::move(callback);
  return o;
}

uint64_t stored_sequence(Database& db) {
  auto txn = db.begin_read();
  if (!txn.ok()) return 0;
  auto meta = txn->open_table(META);
  if (!meta.ok()) return 0;
  auto seq = meta->get("seq");
  if (!seq.ok() || !*seq) return 0;
  return tolv::read_u64_le((**seq).bytes(), 0);
}

// The child: continues the sequence until it is killed; reports each durable commit.
[[noreturn]] void writer(const std::filesystem::path& file) {
  test_child::report("started");
  auto db = options().create(file);
  if (!db.ok()) std::_Exit(2);
  for (uint64_t k = stored_sequence(*db) + 1;; ++k) {
    auto txn = db->begin_write();
    if (!txn.ok()) std::_Exit(3);
    const bool durable = k % 3 == 0;
    if (!durable && !txn->set_durability(tolv::Durability::None).ok()) std::_Exit(4);
    {
      auto headers = txn->open_table(HEADERS);
      if (!headers.ok()) std::_Exit(5);
      if (!headers->insert(key32(k % KEYS), value_of(k, 20 + (k * 37) % 700)).ok()) std::_Exit(6);
      if (k % 5 == 0 && !headers->remove(key32((k * 7 + 3) % KEYS)).ok()) std::_Exit(7);
      auto meta = txn->open_table(META);
      Bytes seq(8);
      tolv::write_u64_le(seq, 0, k);
      if (!meta.ok() || !meta->insert("seq", seq).ok()) std::_Exit(8);
    }
    if (!std::move(*txn).commit().ok()) std::_Exit(9);
    if (durable) test_child::report(std::to_string(k));
  }
}

TEST(ProcessKillChild, DISABLED_Writer) {
  const std::filesystem::path file = test_child::argument();
  if (file.empty()) GTEST_SKIP() << "runs only as the child of ProcessKill.AcknowledgedDurableCommitsSurvive";
  writer(file);
}

Bytes file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ProcessKill, AcknowledgedDurableCommitsSurvive) {
  const uint64_t seed = 4711;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const test_temp::TempDir dir("tolv-kill");
  const auto file = dir.path() / "chain.db";
  uint64_t acknowledged = 0;

  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto child = test_child::ChildProcess::start("ProcessKillChild.DISABLED_Writer", file);
    ASSERT_TRUE(child);
    // The random moment counts from the child's start, not from the spawn: starting a process takes
    // far longer on some systems (wine) than the whole window.
    ASSERT_EQ(child->next_report().value_or("no report"), "started");
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 120));
    child->kill();
    const test_child::Exit exit = child->wait();
    ASSERT_TRUE(exit.killed) << "the writer stopped by itself with status " << exit.code;
    bool acknowledged_now = false;  // a durable commit of this round removed the saved allocator state
    while (std::optional<std::string> line = child->next_report()) {
      acknowledged = std::max<uint64_t>(acknowledged, std::stoull(*line));
      acknowledged_now = true;
    }

    bool repaired = false;
    auto db = options([&](tolv::RepairControl&) { repaired = true; }).create(file);
    if (!db.ok() && acknowledged == 0 && db.error().to_string() == "I/O error: invalid data") {
      std::filesystem::remove(file);  // killed while the file was being created
      continue;
    }
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    // A writer killed before its first durable commit leaves the saved state valid: it is loaded.
    if (acknowledged_now) {
      EXPECT_TRUE(repaired);
    }
    const uint64_t seq = stored_sequence(*db);
    ASSERT_GE(seq, acknowledged);
    EXPECT_EQ(read_model(*db, HEADERS).value_or(Model{}), model_after(seq));
    { Database closing = std::move(*db); }
    const std::vector<std::string> problems = check_integrity(file_bytes(file));
    ASSERT_TRUE(problems.empty()) << problems.front();
  }
  EXPECT_GT(acknowledged, 0u);
}

}  // namespace
}  // namespace tables_test
