// The header index: lookups, insertion, the two hash lists, the reorganisation guard, the candidate
// tips, invalid marks, median time past, block linking and the synchronisation test.
#include <algorithm>
#include <utility>

#include "src/chain.h"
#include "src/chain_engine.h"
#include "src/pow.h"

namespace fenk {

using namespace header_status;

namespace {

constexpr uint64_t kSyncQuietNanos = 180ull * 1'000'000'000ull;
// Must equal the span check_headers keeps while it walks a batch, or the median would depend on
// how headers are split into batches.
constexpr size_t kRecentTimes = 11;

}  // namespace

Chain::Chain(Params params, tolv::Database db, ChainOptions& options)
    : params_(std::move(params)),
      clock_(std::move(options.clock)),
      commit_log_(std::move(options.commit_log)),
      workers_(options.workers != nullptr ? options.workers : &WorkerPool::process()),
      invalid_block_sink_(std::move(options.invalid_block_sink)),
      db_(std::move(db)) {
  // The system clock is not owned here, so the pointer gets a deleter that does nothing.
  if (!clock_) clock_ = std::shared_ptr<const platform::Clock>(&platform::system_clock(), [](const platform::Clock*) {});
  // Starts the quiet period at construction, so is_synced cannot report a quiet network in the
  // first 180 seconds. Needs clock_ to be set already.
  last_block_data_ = clock_->monotonic_nanos();
}

Chain::~Chain() = default;

// --- lookups -------------------------------------------------------------------------------------------------

const HeaderEntry* Chain::header_entry(const Hash256& hash) const {
  const auto it = index_.find(hash);
  return it == index_.end() ? nullptr : &it->second;
}

// For hashes the caller knows to be indexed. A miss is a broken invariant and ends in fatal; use
// header_entry where a hash may be unknown.
const HeaderEntry& Chain::entry_of(const Hash256& hash) const {
  const auto it = index_.find(hash);
  if (it == index_.end()) fatal("no entry found for key");
  return it->second;
}

HeaderEntry& Chain::entry_of(const Hash256& hash) {
  const auto it = index_.find(hash);
  if (it == index_.end()) fatal("no entry found for key");
  return it->second;
}

bool Chain::is_invalid(const Hash256& hash) const {
  const HeaderEntry* e = header_entry(hash);
  return e != nullptr && (e->status & INVALID) != 0;
}

bool Chain::is_in_active_chain(const Hash256& hash) const {
  const HeaderEntry* e = header_entry(hash);
  // Slot n of active_ holds the hash at height n, so one comparison decides membership. The bound
  // comes first because a side branch can be higher than the active tip.
  return e != nullptr && e->height < active_.size() && active_[e->height] == hash;
}

const HeaderEntry& Chain::tip_entry() const {
  if (active_.empty()) fatal("the active chain is empty");
  return entry_of(active_.back());
}

const HeaderEntry& Chain::best_header_entry() const {
  if (best_headers_.empty()) fatal("the best-header chain is empty");
  return entry_of(best_headers_.back());
}

// --- insertion and the hash lists --------------------------------------------------------------------------------

namespace chain {

// Makes list the chain from genesis to hash, with each hash at the index of its height. It walks
// back from hash and stops at the first slot that already matches, since everything below that is
// shared. For example, moving a list with tip 5 to a tip at height 7 that forks at 3 grows it to 8
// slots, rewrites 7, 6, 5 and 4, and stops at 3.
void point_chain_at(const HeaderIndex& index, std::vector<Hash256>& list, const Hash256& hash) {
  const auto found = index.find(hash);
  if (found == index.end()) fatal("no entry found for key");
  list.resize(static_cast<size_t>(found->second.height) + 1);
  Hash256 at = hash;
  const HeaderEntry* e = &found->second;
  for (;;) {
    Hash256& slot = list[e->height];
    if (slot == at) return;
    slot = at;
    // Genesis has no indexed parent, so the walk must end here when the list started out empty.
    if (e->height == 0) return;
    at = e->header.prev;
    const auto parent = index.find(at);
    if (parent == index.end()) fatal("no entry found for key");
    e = &parent->second;
  }
}

// Sorts its own copy, so the caller's order is kept. An even count gives the upper middle: 10, 20,
// 30, 40 yields 30.
uint64_t median_time(std::vector<uint64_t> times) {
  if (times.empty()) fatal("median of no times");
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace chain

// Derives height, total work and anchor from the parent, which must already be indexed unless this
// is genesis. The result may move the best-header chain, and a status with DATA goes on to
// link_block_data.
void Chain::insert_header(const Hash256& hash, const BlockHeader& header, HeaderStatus status) {
  HeaderEntry entry;
  entry.header = header;
  const U256 work = pow::work_from_bits(header.bits);
  entry.sequence = header_sequence_++;
  if (hash == params_.genesis_hash) {
    entry.height = 0;
    entry.chain_work = work;
    entry.anchor_time = header.time;
    entry.status = status;
  } else {
    const HeaderEntry& parent = entry_of(header.prev);
    entry.height = parent.height + 1;
    entry.chain_work = parent.chain_work.saturating_add(work);
    entry.anchor_time = parent.height == 0 ? header.time : parent.anchor_time;
    // An invalid parent makes the child invalid, so a stored mark on one header reaches its
    // descendants again when the index is loaded.
    entry.status = static_cast<HeaderStatus>(status | (parent.status & INVALID));
  }
  entry.linked = false;
  const bool invalid = (entry.status & INVALID) != 0;
  // Copied out because entry is moved into the index on the next line.
  const U256 chain_work = entry.chain_work;
  index_.insert_or_assign(hash, std::move(entry));

  if (best_headers_.empty()) {
    if (!invalid) chain::point_chain_at(index_, best_headers_, hash);
  } else if (!invalid && chain_work > best_header_entry().chain_work) {
    // A header that directly extends the best one needs no guard. A switch to another branch does,
    // and a branch that fails it is remembered in held_back_ while the best chain stays put. The
    // test looks hash up, so it must follow the insertion.
    if (header.prev != best_headers_.back() && is_held_back(hash)) {
      held_back_ = hash;
    } else {
      chain::point_chain_at(index_, best_headers_, hash);
    }
  }
  if ((status & DATA) != 0) link_block_data(hash);
}

// --- reorganisation guard and candidates --------------------------------------------------------------------------

bool Chain::is_held_back(const Hash256& hash) const {
  if (active_.empty()) return false;
  const HeaderEntry& entry = entry_of(hash);
  Hash256 fork = hash;
  while (!is_in_active_chain(fork)) fork = entry_of(fork).header.prev;
  // The branch grows from the active tip and replaces nothing.
  if (fork == active_.back()) return false;
  const HeaderEntry& fork_entry = entry_of(fork);
  const HeaderEntry& tip = tip_entry();

  std::optional<uint32_t> first_on_time;
  // Depth is counted from the first ON_TIME block above the fork. Blocks below it add no
  // protection, and with none at all the branch is not held back.
  for (size_t h = static_cast<size_t>(fork_entry.height) + 1; h < active_.size(); ++h) {
    if ((entry_of(active_[h]).status & ON_TIME) != 0) {
      first_on_time = static_cast<uint32_t>(h);
      break;
    }
  }
  if (!first_on_time) return false;
  const uint32_t depth = tip.height - *first_on_time + 1;
  if (depth >= kFinalDepth) return true;

  const U256 a = tip.chain_work - fork_entry.chain_work;
  const U256 b = entry.chain_work - fork_entry.chain_work;
  // The deeper the replaced part, the more work the branch needs since the fork: more than the
  // active side up to depth 2, then 1.25, 1.5, 1.75 and, from depth 6, 2 times as much. At depth 4
  // with a = 100 the factor is 6, so b must exceed 150. Multiplying both sides keeps this in whole
  // numbers.
  const uint32_t k = std::min<uint32_t>(depth, 6);
  const uint64_t factor = 4 + (k > 2 ? k - 2 : 0);
  return !(b.saturating_mul(4) > a.saturating_mul(factor));
}

// Recomputes the best-header chain and the candidates from the whole index. The active chain must
// be set first, as its tip is both the work threshold and the fallback.
void Chain::rebuild_candidates() {
  const U256 tip_work = tip_entry().chain_work;
  std::vector<std::pair<const Hash256*, const HeaderEntry*>> more_work;
  for (const auto& [hash, entry] : index_) {
    if ((entry.status & INVALID) == 0 && entry.chain_work > tip_work) more_work.emplace_back(&hash, &entry);
  }
  // Most work first; among equals the header indexed earlier wins.
  std::sort(more_work.begin(), more_work.end(), [](const auto& x, const auto& y) {
    if (x.second->chain_work != y.second->chain_work) return x.second->chain_work > y.second->chain_work;
    return x.second->sequence < y.second->sequence;
  });
  Hash256 best = active_.back();
  for (const auto& [hash, entry] : more_work) {
    if (!is_held_back(*hash)) {
      best = *hash;
      break;
    }
  }
  chain::point_chain_at(index_, best_headers_, best);

  HashSet fresh;
  // A candidate must have block data all the way down. Held-back branches are not filtered out
  // here.
  for (const auto& [hash, entry] : more_work) {
    if (entry->linked) fresh.insert(*hash);
  }
  candidates_ = std::move(fresh);
}

// Equal work is dropped too: only a branch with strictly more work can replace the tip.
void Chain::prune_candidates(const U256& work) {
  std::erase_if(candidates_, [&](const Hash256& h) { return entry_of(h).chain_work <= work; });
}

// The held-back branch stays recorded, so each call tests again that it still has more work, is
// not active and is not invalid.
bool Chain::is_contested() const {
  if (!held_back_) return false;
  const HeaderEntry& e = entry_of(*held_back_);
  return e.chain_work > tip_entry().chain_work && !is_in_active_chain(*held_back_) && (e.status & INVALID) == 0;
}

Result<void, ChainError> Chain::mark_invalid(const Hash256& hash) {
  HeaderEntry& marked = entry_of(hash);
  marked.status |= INVALID;
  std::vector<std::pair<uint32_t, const Hash256*>> above;
  for (const auto& [h, e] : index_) {
    if (e.height > marked.height) above.emplace_back(e.height, &h);
  }
  // Parents must come before children so that one pass carries the mark down: with 100 marked, 101
  // takes it from 100, then 102 from 101.
  std::sort(above.begin(), above.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first < y.first;
    return *x.second < *y.second;
  });
  for (const auto& [height, h] : above) {
    HeaderEntry& e = entry_of(*h);
    if ((entry_of(e.header.prev).status & INVALID) != 0) e.status |= INVALID;
  }

  // Just this row is written. Descendants get the mark again from insert_header on the next load.
  const HeaderRecord record{marked.header, marked.height, marked.status};
  auto txn = db_.begin_write();
  if (!txn.ok()) return err(ChainError::from_transaction_error(txn.error()));
  {
    auto table = txn->open_table(chain::HEADERS);
    if (!table.ok()) return err(ChainError::from_table_error(table.error()));
    const auto bytes = record.to_bytes();
    TOLV_TRY(chain::write_row(*table, hash.bytes, tolv::ByteView(bytes)));
  }
  TOLV_TRY(commit(std::move(txn).value(), CommitKind::MarkInvalid));
  rebuild_candidates();
  return {};
}

// Collected from hash backwards, then reversed to oldest first, the order in which check_headers
// drops old times. Near genesis there are fewer: height 3 gives 4. The result is never empty, as
// median_time requires.
std::vector<uint64_t> Chain::recent_times(const Hash256& hash) const {
  std::vector<uint64_t> times;
  const HeaderEntry* e = &entry_of(hash);
  for (;;) {
    times.push_back(e->header.time);
    if (times.size() == kRecentTimes || e->height == 0) break;
    e = &entry_of(e->header.prev);
  }
  std::reverse(times.begin(), times.end());
  return times;
}

// --- block linking and sync state -----------------------------------------------------------------------------------

void Chain::link_block_data(const Hash256& hash) {
  const HeaderEntry& entry = entry_of(hash);
  if (hash != params_.genesis_hash) {
    // Without a linked parent the block waits under the parent's hash and is picked up when that
    // parent links.
    if (!entry_of(entry.header.prev).linked) {
      waiting_[entry.header.prev].push_back(hash);
      return;
    }
  }
  // A list of pending blocks instead of recursion, so a long run of waiting descendants does not
  // deepen the call stack.
  std::vector<Hash256> work{hash};
  while (!work.empty()) {
    const Hash256 h = work.back();
    work.pop_back();
    HeaderEntry& e = entry_of(h);
    e.linked = true;
    // An invalid block is linked but never becomes a candidate here.
    if ((e.status & INVALID) == 0 && !loading_) candidates_.insert(h);
    if (waiting_.empty()) continue;
    if (const auto it = waiting_.find(h); it != waiting_.end()) {
      // Moved out first, because erasing the entry destroys its list.
      std::vector<Hash256> children = std::move(it->second);
      waiting_.erase(it);
      work.insert(work.end(), children.begin(), children.end());
    }
  }
}

bool Chain::is_synced() const {
  const HeaderEntry& best = best_header_entry();
  const HeaderEntry& tip = tip_entry();
  if (best.chain_work <= tip.chain_work) return true;
  // Up to two headers ahead still counts as synced. The sum is 64-bit so it cannot wrap.
  if (best.height <= static_cast<uint64_t>(tip.height) + 2) return true;
  const uint64_t now = clock_->monotonic_nanos();
  // Being further behind counts as synced once no block data has come for 180 seconds. The first
  // comparison keeps the unsigned difference from wrapping.
  return now > last_block_data_ && now - last_block_data_ > kSyncQuietNanos;
}

bool Chain::has_tip_work(const Hash256& hash) const {
  const HeaderEntry* e = header_entry(hash);
  return e != nullptr && e->chain_work >= tip_entry().chain_work;
}

// Passes the same four inputs check_headers uses for a header on top of the tip, so a block built
// with this value meets that rule.
uint32_t Chain::next_bits() const {
  const HeaderEntry& tip = tip_entry();
  return pow::next_bits(params_, tip.header.time, tip.anchor_time, tip.height);
}

}  // namespace fenk
