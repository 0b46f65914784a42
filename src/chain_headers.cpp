// Header acceptance: the header rules, then the new headers stored and indexed.
#include <utility>

#include "src/chain.h"
#include "src/chain_engine.h"
#include "src/pow.h"

namespace fenk {

using namespace header_status;

namespace {

// Longest run of header times the median is taken over. With 11 sorted times the median is the
// sixth, at index 5.
constexpr size_t kMedianSpan = 11;

// What the rules need of the header before the one being checked.
struct RunningContext {
  Hash256 expected_parent;
  uint64_t previous_time = 0;
  // Time of the branch's header at height 1, passed on to next_bits. It is the genesis time only
  // while the parent is genesis.
  uint64_t anchor = 0;
  uint32_t height = 0;
  bool carried_invalid = false;
  std::vector<uint64_t> times;  // up to 11, oldest first

  // Makes the header just handled the parent of the next one. A height of 0 here means the parent
  // was genesis, so this header sits at height 1 and its time becomes the anchor, the same rule
  // insert_header applies.
  void advance(const Hash256& hash, const BlockHeader& header) {
    times.push_back(header.time);
    if (times.size() > kMedianSpan) times.erase(times.begin());
    previous_time = header.time;
    if (height == 0) anchor = header.time;
    height += 1;
    expected_parent = hash;
  }
};

// The first checkpoint at this height decides. A checkpoint hash that does not parse counts as a
// conflict, so a bad entry blocks its height instead of being skipped.
bool conflicts_with_checkpoint(const Params& params, uint32_t height, const Hash256& hash) {
  for (const Checkpoint& c : params.checkpoints) {
    if (c.height != height) continue;
    const std::optional<Hash256> expected = Hash256::from_hex(c.hash);
    return !expected || *expected != hash;
  }
  return false;
}

}  // namespace

bool Chain::forks_below_final_depth(const Hash256& parent) const {
  if (!is_in_active_chain(parent)) return false;
  const uint32_t parent_height = entry_of(parent).height;
  // Past this line at least kFinalDepth active blocks lie above the parent, so the slot read next
  // exists. The fork is refused only if the first block it would replace is marked ON_TIME.
  if (tip_entry().height - parent_height <= kFinalDepth - 1) return false;
  return (entry_of(active_[parent_height + 1]).status & ON_TIME) != 0;
}

// Walks the batch in order and returns just the headers not yet indexed, changing nothing. Any
// failure drops the whole batch, including headers that already passed.
Result<std::vector<std::pair<Hash256, BlockHeader>>, ChainError> Chain::check_headers(
    const std::vector<BlockHeader>& headers) const {
  std::vector<std::pair<Hash256, BlockHeader>> fresh;
  if (headers.empty()) return fresh;
  const HeaderEntry* parent = header_entry(headers.front().prev);
  if (parent == nullptr) return err(ChainError::unknown_parent());

  RunningContext ctx;
  ctx.expected_parent = headers.front().prev;
  ctx.previous_time = parent->header.time;
  ctx.anchor = parent->anchor_time;
  ctx.height = parent->height;
  ctx.carried_invalid = (parent->status & INVALID) != 0;
  ctx.times = recent_times(headers.front().prev);
  const uint64_t now = clock_->unix_seconds();
  // Saturates instead of wrapping: a clock near the 64-bit maximum would otherwise give a tiny
  // limit and refuse every header.
  const uint64_t limit = now > UINT64_MAX - kMaxFutureSeconds ? UINT64_MAX : now + kMaxFutureSeconds;

  for (const BlockHeader& h : headers) {
    if (h.prev != ctx.expected_parent) return err(ChainError::invalid("headers do not connect"));
    const Hash256 hash = h.block_hash();
    const uint32_t next_height = ctx.height + 1;
    // A known header skips the rules but still advances the context, because later headers are
    // checked against its time, height and anchor.
    if (const HeaderEntry* known = header_entry(hash)) {
      ctx.carried_invalid = ctx.carried_invalid || (known->status & INVALID) != 0;
      ctx.advance(hash, h);
      continue;
    }
    if (ctx.carried_invalid) return err(ChainError::invalid("builds on an invalid block"));
    // Checked for the first new header only: the parent of each later one is itself new and so
    // cannot be in the active chain.
    if (fresh.empty() && forks_below_final_depth(ctx.expected_parent))
      return err(ChainError::rejected("forks off below the final depth"));
    if (h.bits != pow::next_bits(params_, ctx.previous_time, ctx.anchor, ctx.height))
      return err(ChainError::invalid("wrong difficulty"));
    // A time equal to the median fails too; it must be strictly later.
    if (h.time <= chain::median_time(ctx.times)) return err(ChainError::invalid("block time too early"));
    if (h.time > limit) return err(ChainError::rejected("block time too far in the future"));
    if (conflicts_with_checkpoint(params_, next_height, hash))
      return err(ChainError::invalid("conflicts with a checkpoint"));
    fresh.emplace_back(hash, h);
    ctx.carried_invalid = false;
    ctx.advance(hash, h);
  }
  return fresh;
}

Result<void, ChainError> Chain::accept_headers(const std::vector<BlockHeader>& headers) {
  TOLV_TRY_ASSIGN(const auto fresh, check_headers(headers));
  if (fresh.empty()) return {};
  // The parent of the first new header is either the batch's starting parent or a known header in
  // it, so it is indexed and entry_of finds it.
  const uint32_t first_height = entry_of(fresh.front().second.prev).height + 1;
  TOLV_TRY(store_headers(fresh, first_height));
  // Only after the commit, so that memory never holds a header the file lacks.
  for (const auto& [hash, header] : fresh) insert_header(hash, header, 0);
  return {};
}

Result<void, ChainError> Chain::store_headers(const std::vector<std::pair<Hash256, BlockHeader>>& headers,
                                              uint32_t first_height) {
  auto begun = db_.begin_write();
  if (!begun.ok()) return err(ChainError::from_transaction_error(begun.error()));
  tolv::WriteTransaction txn = std::move(begun).value();
  if (!txn.set_durability(tolv::Durability::None).ok()) return err(ChainError::durability_refused());
  {
    auto table = txn.open_table(chain::HEADERS);
    if (!table.ok()) return err(ChainError::from_table_error(table.error()));
    // The new headers form one unbroken run, so their heights count up by one from first_height.
    uint32_t height = first_height;
    for (const auto& [hash, header] : headers) {
      const auto bytes = HeaderRecord{header, height++, 0}.to_bytes();
      TOLV_TRY(chain::write_row(*table, hash.bytes, tolv::ByteView(bytes)));
    }
  }
  return commit(std::move(txn), CommitKind::Headers);
}

}  // namespace fenk
