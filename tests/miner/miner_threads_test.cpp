// The miner's threads on a regtest node mining alone, and regtest generation: blocks found and
// printed, the thread count obeyed, stale jobs left within a hash, found blocks submitted by the
// coordinator at normal priority, refusals, and everything ending at the stop flag.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "src/miner.h"
#include "src/platform/process.h"
#include "tests/miner/miner_fixture.h"

#ifdef __linux__
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace fenk {
namespace {

using testing_miner::Lines;
using testing_miner::MinerNode;
using testing_miner::wait_for;

// On Linux the nice value belongs to the single thread, so the thread id is asked for, not the
// process. Elsewhere the result is a constant 0, and comparisons between threads always agree.
int nice_of_this_thread() {
#ifdef __linux__
  return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
#else
  return 0;
#endif
}

// Hashes per thread, by a hook that never finds (or always finds) a block.
class HashLog {
 public:
  explicit HashLog(Miner& m, bool finds) : miner_(m), finds_(finds) {}
  Hash256 hash(const BlockHeader&) {
    // All workers call this hook at once. The lock guards both maps and the watched value, so a
    // hash is counted wholly before or wholly after a snapshot.
    std::lock_guard lock(mutex_);
    ++counts_[std::this_thread::get_id()];
    // Counts only while the job counter stands at exactly the watched value. Once a new job raises
    // it further, hashing is legitimate again and is no longer recorded here.
    if (miner_.job_counter.load() == stale_) ++after_raise_[std::this_thread::get_id()];
    Hash256 h;
    // As a number, all zero bytes meet any target, and all 0xFF bytes lie above any real one.
    h.bytes.fill(finds_ ? 0x00 : 0xFF);
    return h;
  }
  // Returns a copy, so a test can keep one snapshot and compare it with a later one while the
  // workers go on counting.
  std::map<std::thread::id, uint64_t> counts() {
    std::lock_guard lock(mutex_);
    return counts_;
  }
  void watch_raise_to(uint64_t value) {
    std::lock_guard lock(mutex_);
    stale_ = value;
  }
  std::map<std::thread::id, uint64_t> after_raise() {
    std::lock_guard lock(mutex_);
    return after_raise_;
  }

 private:
  Miner& miner_;
  const bool finds_;
  std::mutex mutex_;
  std::map<std::thread::id, uint64_t> counts_;
  std::map<std::thread::id, uint64_t> after_raise_;
  uint64_t stale_ = 0;
};

// The hash hook is left unset, so real proof of work is done at regtest difficulty. Only the
// output is caught.
TEST(MinerThreads, OneThreadFindsBlocksAndPrintsThem) {
  MinerNode n(1, true, true);
  Lines out;
  miner::Hooks hooks;
  hooks.out = [&](std::string_view line) { out.add(line); };
  miner::start(n.node, hooks);
  // One coordinator and one worker for each processor are started even though only one is to mine;
  // the thread count decides which of them work.
  EXPECT_EQ(n.node->running_threads().size(), 1 + platform::processor_count());
  // A block joins the chain and its line is printed at separate moments, so both counts are
  // awaited before stopping.
  ASSERT_TRUE(wait_for([&] { return n.height() >= 3 && out.get().size() >= 3; }));
  ASSERT_TRUE(n.stop());
  EXPECT_TRUE(n.node->running_threads().empty());
  std::set<std::string> chain;
  {
    // Every printed hash must belong to the active chain. It is read under the chain lock, after
    // the threads have ended.
    auto c = n.node->chain.lock();
    for (const Hash256& h : c->active()) chain.insert("found block " + h.to_hex() + "\n");
  }
  for (const std::string& line : out.get()) EXPECT_TRUE(chain.count(line)) << line;
  EXPECT_TRUE(n.errors.get().empty());
}

TEST(MinerThreads, LoweringThreadsLeavesTheOthersIdle) {
  // There is one worker for each processor, so asking for more than that would wait for threads
  // that never hash.
  const uint32_t workers = std::min(4u, platform::processor_count());
  MinerNode n(workers, true, true);
  HashLog log(n.node->miner, false);
  miner::Hooks hooks;
  hooks.hash = [&](PowHasher&, const BlockHeader& h) { return log.hash(h); };
  miner::start(n.node, hooks);
  ASSERT_TRUE(wait_for([&] { return log.counts().size() == workers; }));

  // The limit is lowered before the snapshot is taken. A worker that had already passed its check
  // can then add at most one hash to its count in before; with the order reversed it could add any
  // number.
  n.node->miner.threads = 1;
  const auto before = log.counts();
  // Wait until the hashing worker has gone on for a while; the others finish at most the hash they were in.
  std::thread::id hashing;
  // The worker still mining is found by its progress, more than 50 hashes past the snapshot. The
  // default thread id means that none has got there yet.
  ASSERT_TRUE(wait_for([&] {
    for (const auto& [id, count] : log.counts())
      if (count > before.at(id) + 50) hashing = id;
    return hashing != std::thread::id();
  }));
  const auto after = log.counts();
  // The idle workers keep their entries in the map, so each one's count can be compared with its
  // earlier value.
  EXPECT_EQ(after.size(), workers);
  for (const auto& [id, count] : after) {
    if (id != hashing) {
      EXPECT_LE(count, before.at(id) + 1);
    }
  }
  ASSERT_TRUE(n.stop());
}

TEST(MinerThreads, AJobCounterRaiseStopsEveryWorkerWithinAHash) {
  const uint32_t workers = std::min(4u, platform::processor_count());
  MinerNode n(workers, true, true);
  Miner& m = n.node->miner;
  HashLog log(m, false);
  miner::Hooks hooks;
  hooks.hash = [&](PowHasher&, const BlockHeader& h) { return log.hash(h); };
  miner::start(n.node, hooks);
  ASSERT_TRUE(wait_for([&] { return log.counts().size() == workers; }));
  // A raise without new_tip: the coordinator keeps the stale job for 30 s, and no worker may hash it.
  log.watch_raise_to(m.job_counter.load() + 1);
  m.raise_job_counter();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // One hash is allowed for a worker that checked the counter just before the raise and was then
  // already on its way into the hook.
  for (const auto& [id, count] : log.after_raise()) EXPECT_LE(count, 1u);
  ASSERT_TRUE(n.stop());
}

// Every hash counts as a find, so workers hand over blocks at once, and the submit hook refuses
// each of them. The hook runs on whichever thread submits, so the nice value read there shows
// whether that thread runs at normal priority.
TEST(MinerThreads, TheCoordinatorSubmitsAtNormalPriorityAndARefusalMakesANewJob) {
  const uint32_t workers = std::min(4u, platform::processor_count());
  MinerNode n(workers, true, true);
  Miner& m = n.node->miner;
  HashLog log(m, true);
  std::mutex mutex;
  std::vector<int> nice_at_submit;
  std::set<uint64_t> jobs_refused;
  // Taken from the test's own thread before the miner starts, as the value the submitting thread
  // has to match.
  const int normal = nice_of_this_thread();
  miner::Hooks hooks;
  hooks.hash = [&](PowHasher&, const BlockHeader& h) { return log.hash(h); };
  hooks.submit = [&](Node&, const Block&) -> Result<void, ChainError> {
    std::lock_guard lock(mutex);
    nice_at_submit.push_back(nice_of_this_thread());
    // A set keeps distinct counter values, so reaching three shows that the counter moved on
    // between refusals and mining did not stick to the refused job.
    jobs_refused.insert(m.job_counter.load());
    return Err{ChainError::rejected("not this one")};
  };
  miner::start(n.node, hooks);
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(mutex);
    return jobs_refused.size() >= 3;
  }));
  ASSERT_TRUE(n.stop());
  std::lock_guard lock(mutex);
  for (int nice : nice_at_submit) EXPECT_EQ(nice, normal);
  const auto errors = n.errors.get();
  ASSERT_FALSE(errors.empty());
  for (const std::string& line : errors) EXPECT_EQ(line, "mined block rejected: not this one\n");
  // The hook replaces the real submission, so no block reaches the chain however many are found.
  EXPECT_EQ(n.height(), 0u);
}

// Workers on all processors and a separate call to generate extend the same chain at once, and a
// single stop flag has to end both.
TEST(MinerThreads, EveryThreadEndsAtTheStopFlagWhileAllMine) {
  const uint32_t all = platform::processor_count();
  MinerNode n(all, true, true);
  miner::Hooks hooks;
  Lines out;
  hooks.out = [&](std::string_view line) { out.add(line); };
  miner::start(n.node, hooks);
  ASSERT_TRUE(wait_for([&] { return n.node->miner.hash_counter.load() > 0 || n.height() > 0; }));
  // Written by the generating thread and read by this one only after the join, so it needs no
  // lock.
  std::optional<Result<std::vector<Hash256>, std::string>> generated;
  std::thread generating([&] { generated = miner::generate(*n.node, 1'000'000); });
  ASSERT_TRUE(wait_for([&] { return n.height() >= 2; }));
  EXPECT_TRUE(n.stop());
  generating.join();
  ASSERT_TRUE(generated && generated->ok());
  // A stop is not an error: generate returns ok with the hashes it has so far, here fewer than the
  // million asked for.
  EXPECT_LT(generated->value().size(), 1'000'000u);
  EXPECT_TRUE(n.node->running_threads().empty());
}

// Mining is switched off and no threads are started, so the blocks come from the calling thread
// alone.
TEST(MinerGenerate, MinesInOrderAndStopsAtTheFlag) {
  MinerNode n;
  auto none = miner::generate(*n.node, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
  EXPECT_EQ(n.height(), 0u);

  const uint64_t counter = n.node->miner.job_counter.load();
  auto three = miner::generate(*n.node, 3);
  ASSERT_TRUE(three.ok()) << three.error();
  ASSERT_EQ(three.value().size(), 3u);
  {
    auto c = n.node->chain.lock();
    // The active chain begins with the genesis block, which generate did not make. Skipping it
    // leaves the new hashes in height order, the order in which they are returned.
    EXPECT_EQ(std::vector<Hash256>(c->active().begin() + 1, c->active().end()), three.value());
  }
  // Each generated block raises the counter once and leaves new_tip set, so running workers would
  // drop their jobs and the coordinator would build a new one on the new tip.
  EXPECT_EQ(n.node->miner.job_counter.load(), counter + 3);
  EXPECT_TRUE(n.node->miner.new_tip.load());

  n.node->stop = true;
  auto stopped = miner::generate(*n.node, 5);
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped.value().empty());
  EXPECT_EQ(n.height(), 3u);
}

// A pool transaction spending nothing that exists, final only from height 3 on: the third block's
// template takes it and the chain refuses that block. The refusal's text is the result, and the two
// blocks before it stay.
TEST(MinerGenerate, TheThirdOfFiveRefusedGivesItsTextAndKeepsTwo) {
  MinerNode n;
  Transaction bad = testing_chain::ChainBuilder::spend_unsigned({OutPoint{Hash256{}, 7}}, {TxOut{50'000, 1, {}}}, 2);
  // A sequence of 0 is not the final one, so the lock time stays in force and keeps the
  // transaction out of blocks 1 and 2.
  bad.inputs[0].sequence = 0;
  {
    auto c = n.node->chain.lock();
    const uint64_t size = bad.encoded_size();
    // Inserted directly into the pool, past the acceptance checks, which would refuse an input
    // that does not exist. The scope then releases the chain before generate needs it.
    c->mempool.insert(bad.txid(), MempoolEntry{bad, 1'000, size, 0});
  }
  const uint64_t counter = n.node->miner.job_counter.load();
  auto r = miner::generate(*n.node, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid: block failed validation");
  EXPECT_EQ(n.height(), 2u);
  // Only the two accepted blocks raise the counter; the refused third does not.
  EXPECT_EQ(n.node->miner.job_counter.load(), counter + 2);
  auto c = n.node->chain.lock();
  const auto& active = c->active();
  ASSERT_EQ(active.size(), 3u);
  for (const Hash256& h : {active[1], active[2]}) {
    auto block = c->read_block(h);
    ASSERT_TRUE(block.ok() && *block);
    // A single transaction, the block's own reward, shows that neither template took the pool
    // transaction before it was final.
    EXPECT_EQ((*block)->transactions.size(), 1u);
  }
}

}  // namespace
}  // namespace fenk
