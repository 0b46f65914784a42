// Crash without corruption: a scripted workload of mixed commits over the page store's in-memory
// power-loss backend is cut off at every backend call; the file is rebuilt as several kinds of power loss
// would leave it and reopened. The content must be the last acknowledged durable state or the one in
// flight, the file must pass the integrity check, and further commits and a reopen must stay consistent.
#include <gtest/gtest.h>

#include <random>

#include "tests/tables/tables_fixture.h"

namespace tables_test {
namespace {

using tolv::Durability;
using tolv::testing::MemDisk;

const TableDefinition<Key32, ByteView> UNDO("undo");
const TableDefinition<Key32, ByteView>* const TABLES[] = {&HEADERS, &BLOCKS, &UNDO};
using State = std::map<std::string, Model>;

struct Step {
  const TableDefinition<Key32, ByteView>* table;
  std::map<uint64_t, std::optional<Bytes>> writes;
  Durability durability;
};

std::vector<Step> script() {
  std::mt19937_64 rng(5);
  std::vector<Step> steps;
  for (int i = 0; i < 14; ++i) {
    Step s{TABLES[i < 4 ? i % 2 : rng() % 3], {}, (i % 3 == 1) ? Durability::None : Durability::Immediate};
    const int n = i == 5 ? 60 : 12;
    for (int j = 0; j < n; ++j) {
      const uint64_t k = rng() % 80;
      // Some values span several pages, so pages of higher orders come and go.
      const size_t len = rng() % 10 == 0 ? 5000 + rng() % 9000 : 1 + rng() % 600;
      if (i > 3 && rng() % 4 == 0) {
        s.writes[k] = std::nullopt;
      } else {
        s.writes[k] = value_of(rng(), len);
      }
    }
    steps.push_back(std::move(s));
  }
  return steps;
}

void apply_step(State& state, const Step& s) {
  Model& m = state[std::string(s.table->name())];
  for (const auto& [k, v] : s.writes) {
    if (v) {
      m[k] = *v;
    } else {
      m.erase(k);
    }
  }
}

State read_state(Database& db) {
  State out;
  for (const auto* def : TABLES) {
    if (auto m = read_model(db, *def)) out[std::string(def->name())] = *m;
  }
  return out;
}

bool commit_step(Database& db, const Step& s) {
  auto txn = db.begin_write();
  if (!txn.ok()) return false;
  if (!txn->set_durability(s.durability).ok()) return false;
  {
    auto table = txn->open_table(*s.table);
    if (!table.ok()) return false;
    for (const auto& [k, v] : s.writes) {
      const bool ok = v ? table->insert(key32(k), *v).ok() : table->remove(key32(k)).ok();
      if (!ok) return false;
    }
  }
  return std::move(*txn).commit().ok();
}

constexpr uint64_t REGION = 32 * PAGE;        // small regions: the file grows and shrinks across them
constexpr uint64_t WRITE_BUDGET = 16 * PAGE;  // dirty pages reach the file before their commit

std::optional<Database> open_disk(const std::shared_ptr<MemDisk>& disk) {
  auto db = Database::open(std::make_unique<tolv::testing::MemBackend>(disk), true, PAGE, REGION, CACHE, WRITE_BUDGET,
                           [](tolv::RepairControl&) {});
  if (!db.ok()) return std::nullopt;
  return std::move(db).value();
}

// What a run acknowledged: the last durable state and, when a durable commit was cut off, its state.
struct Outcome {
  bool created = false;  // the first open finished
  State acknowledged;
  std::optional<State> in_flight;
};

Outcome run(const std::shared_ptr<MemDisk>& disk, const std::vector<Step>& steps) {
  Outcome out;
  std::optional<Database> db = open_disk(disk);
  if (!db) return out;
  out.created = true;
  State latest;
  bool failed = false;
  for (const Step& s : steps) {
    State next = latest;
    apply_step(next, s);
    if (!commit_step(*db, s)) {
      if (s.durability == Durability::Immediate) out.in_flight = next;
      failed = true;
      break;
    }
    latest = next;
    if (s.durability == Durability::Immediate) out.acknowledged = latest;
  }
  // Releasing the database commits everything durably, if the disk still works.
  if (!failed) out.in_flight = latest;
  db.reset();
  return out;
}

void check_reopened(const Bytes& image, const Outcome& outcome, const std::string& what) {
  SCOPED_TRACE(what);
  auto disk = std::make_shared<MemDisk>(image);
  auto opened = Database::open(std::make_unique<tolv::testing::MemBackend>(disk), true, PAGE, REGION, CACHE,
                               WRITE_BUDGET, [](tolv::RepairControl&) {});
  if (!opened.ok() && !outcome.created) {
    // Cut while the file was being created: it never became a database and is refused as such.
    EXPECT_EQ(opened.error().to_string(), "I/O error: invalid data");
    return;
  }
  ASSERT_TRUE(opened.ok()) << "reopen failed: " << opened.error().to_string();
  std::optional<Database> db(std::move(opened).value());
  const State found = read_state(*db);
  auto same = [&](const State& want) {
    // A table created empty counts as absent.
    State a = found, b = want;
    std::erase_if(a, [](const auto& kv) { return kv.second.empty(); });
    std::erase_if(b, [](const auto& kv) { return kv.second.empty(); });
    return a == b;
  };
  ASSERT_TRUE(same(outcome.acknowledged) || (outcome.in_flight && same(*outcome.in_flight)))
      << "the content is neither the acknowledged state nor the one in flight";
  // Further commits and a clean close keep the file consistent.
  State state = found;
  Step more{&HEADERS, {{1, value_of(99, 300)}, {2, std::nullopt}, {3, value_of(98, 7000)}}, Durability::None};
  ASSERT_TRUE(commit_step(*db, more));
  apply_step(state, more);
  Step durable{&UNDO, {{4, value_of(97, 50)}}, Durability::Immediate};
  ASSERT_TRUE(commit_step(*db, durable));
  apply_step(state, durable);
  db.reset();
  const std::vector<std::string> problems = check_integrity(disk->current);
  EXPECT_TRUE(problems.empty()) << problems.front();
  db = open_disk(disk);
  ASSERT_TRUE(db);
  State after = read_state(*db);
  std::erase_if(after, [](const auto& kv) { return kv.second.empty(); });
  std::erase_if(state, [](const auto& kv) { return kv.second.empty(); });
  EXPECT_EQ(after, state);
}

// The cuts are spread over shards that run as separate tests, so that they run in parallel.
constexpr uint64_t SHARDS = 8;

class Crash : public ::testing::TestWithParam<uint64_t> {};

TEST_P(Crash, EveryCutRecoversWithoutCorruption) {
  const std::vector<Step> steps = script();
  auto dry = std::make_shared<MemDisk>();
  const Outcome full = run(dry, steps);
  const uint64_t calls = dry->calls;
  ASSERT_GT(calls, 100u);
  if (GetParam() == 0) check_reopened(dry->current, full, "no crash");

  for (uint64_t cut = 1 + GetParam(); cut <= calls; cut += SHARDS) {
    SCOPED_TRACE("cut at backend call " + std::to_string(cut) + " of " + std::to_string(calls));
    auto disk = std::make_shared<MemDisk>();
    disk->fail_at = cut;
    disk->fail_from_then_on = true;
    const Outcome outcome = run(disk, steps);
    if (disk->durable.empty()) continue;  // cut before the file was created
    check_reopened(disk->durable, outcome, "synced bytes only");
    check_reopened(disk->current, outcome, "every write kept");
    std::mt19937_64 rng(cut);
    check_reopened(disk->crash_image(rng), outcome, "writes kept, lost or torn at random");
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, Crash, ::testing::Range(uint64_t{0}, SHARDS));

constexpr uint64_t REPAIR_SHARDS = 4;

State without_empty_tables(State s) {
  std::erase_if(s, [](const auto& kv) { return kv.second.empty(); });
  return s;
}

// A crash during the repair itself, at every backend call of the reopen after a killed writer, the file
// then left as a power loss would leave it (the killed writer's unsynced pages possibly lost too): the
// next open finds exactly the last durable commit, and the file passes the integrity check.
class RepairCrash : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RepairCrash, EveryCutInTheRepairKeepsTheDurableCommit) {
  // The killed writer: the script ends with non-durable commits, whose pages reached the file unsynced.
  const std::vector<Step> steps = script();
  ASSERT_EQ(steps.back().durability, Durability::None);
  auto writer = std::make_shared<MemDisk>();
  State durable;
  std::shared_ptr<MemDisk> killed;
  {
    std::optional<Database> db = open_disk(writer);
    ASSERT_TRUE(db);
    State latest;
    for (const Step& s : steps) {
      ASSERT_TRUE(commit_step(*db, s));
      apply_step(latest, s);
      if (s.durability == Durability::Immediate) durable = latest;
    }
    killed = writer->copy_contents();
  }
  ASSERT_FALSE(killed->pending.empty());
  durable = without_empty_tables(durable);
  auto killed_disk = [&] { return killed->copy_contents(); };

  uint64_t repair_calls = 0;
  {
    auto dry = killed_disk();
    std::optional<Database> db = open_disk(dry);
    ASSERT_TRUE(db);
    repair_calls = dry->calls;
    EXPECT_EQ(without_empty_tables(read_state(*db)), durable);
  }
  ASSERT_GT(repair_calls, 5u);

  for (uint64_t cut = 1 + GetParam(); cut <= repair_calls; cut += REPAIR_SHARDS) {
    SCOPED_TRACE("repair cut at backend call " + std::to_string(cut) + " of " + std::to_string(repair_calls));
    auto disk = killed_disk();
    disk->fail_at = cut;
    disk->fail_from_then_on = true;
    {
      auto cut_open = Database::open(std::make_unique<tolv::testing::MemBackend>(disk), true, PAGE, REGION, CACHE,
                                     WRITE_BUDGET, [](tolv::RepairControl&) {});
      EXPECT_FALSE(cut_open.ok());
    }
    // The repair's unsynced writes are few (headers mostly), so several random losses and tears of them.
    std::vector<std::pair<std::string, Bytes>> images = {{"synced bytes only", disk->durable},
                                                         {"every write kept", disk->current}};
    std::mt19937_64 rng(cut);
    for (int i = 0; i < 8; ++i) images.emplace_back("at random, image " + std::to_string(i), disk->crash_image(rng));
    for (const auto& [what, image] : images) {
      SCOPED_TRACE(what);
      auto again = std::make_shared<MemDisk>(image);
      {
        std::optional<Database> db = open_disk(again);
        ASSERT_TRUE(db);
        EXPECT_EQ(without_empty_tables(read_state(*db)), durable);
      }
      const std::vector<std::string> problems = check_integrity(again->current);
      EXPECT_TRUE(problems.empty()) << problems.front();
    }
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, RepairCrash, ::testing::Range(uint64_t{0}, REPAIR_SHARDS));

}  // namespace
}  // namespace tables_test
