// A child process writes to a real file with mixed durability and reports every acknowledged durable
// commit; it is killed at random moments, many times. Every reopen after a durable commit must repair;
// every reopen must keep every acknowledged durable commit (the content is exactly that of a commit at or
// after the last one acknowledged) and leave a file that passes the integrity check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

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

// The child: continues the sequence until it is killed; reports each durable commit on `report`.
[[noreturn]] void writer(const std::filesystem::path& file, int report) {
  auto db = options().create(file);
  if (!db.ok()) _exit(2);
  Model unused;
  for (uint64_t k = stored_sequence(*db) + 1;; ++k) {
    auto txn = db->begin_write();
    if (!txn.ok()) _exit(3);
    const bool durable = k % 3 == 0;
    if (!durable && !txn->set_durability(tolv::Durability::None).ok()) _exit(4);
    {
      auto headers = txn->open_table(HEADERS);
      if (!headers.ok()) _exit(5);
      if (!headers->insert(key32(k % KEYS), value_of(k, 20 + (k * 37) % 700)).ok()) _exit(6);
      if (k % 5 == 0 && !headers->remove(key32((k * 7 + 3) % KEYS)).ok()) _exit(7);
      auto meta = txn->open_table(META);
      Bytes seq(8);
      tolv::write_u64_le(seq, 0, k);
      if (!meta.ok() || !meta->insert("seq", seq).ok()) _exit(8);
    }
    if (!std::move(*txn).commit().ok()) _exit(9);
    if (durable && ::write(report, &k, sizeof k) != sizeof k) _exit(10);
  }
}

Bytes file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ProcessKill, AcknowledgedDurableCommitsSurvive) {
  const uint64_t seed = 4711;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const auto dir = std::filesystem::temp_directory_path() / ("tolv-kill-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto file = dir / "chain.db";
  uint64_t acknowledged = 0;

  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      writer(file, fds[1]);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 120));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << WEXITSTATUS(status);
    uint64_t k = 0;
    bool acknowledged_now = false;  // a durable commit of this round removed the saved allocator state
    while (::read(fds[0], &k, sizeof k) == sizeof k) {
      acknowledged = std::max(acknowledged, k);
      acknowledged_now = true;
    }
    ::close(fds[0]);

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
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tables_test
