// Block acceptance: a block's data checked against its header and the block rules, stored with its
// header's new status, linked, and handed to chain activation.
#include <utility>

#include "src/chain.h"
#include "src/chain_activate.h"
#include "src/chain_checks.h"
#include "src/chain_engine.h"

namespace fenk {

using namespace header_status;

namespace {

// Stored less than kMaxFutureSeconds after the block's time (a block dated ahead of the clock included).
bool is_on_time(uint64_t now, uint64_t block_time) {
  return now < block_time || now - block_time < Chain::kMaxFutureSeconds;
}

}  // namespace

Result<bool, ChainError> Chain::process_block(Block block) {
  const Bytes encoding = block.to_bytes();
  return process_block(std::move(block), encoding);
}

Result<bool, ChainError> Chain::process_block(Block block, ByteSpan encoding) {
  // A cheap guard of the caller's promise; the bytes themselves are not encoded again to compare.
  if (encoding.size() != block.encoded_size()) fatal("process_block: the bytes are not the block's encoding");
  const Hash256 hash = block.header.block_hash();
  const HeaderEntry* entry = header_entry(hash);
  if (entry == nullptr) return Err{ChainError::unknown_parent()};
  if ((entry->status & INVALID) != 0) return Err{ChainError::invalid("block is known to be invalid")};
  if ((entry->status & DATA) != 0) return Err{ChainError::already_known()};

  const chain::PreparedBlock prepared = chain::prepare_block(hash, std::move(block), *workers_);
  if (chain::merkle_root(prepared) != prepared.block.header.merkle_root) {
    return Err{ChainError::invalid("merkle root mismatch")};
  }
  if (auto checked = chain::check_block(prepared.block, entry->height); !checked.ok()) {
    TOLV_TRY(mark_invalid(hash));
    return Err{std::move(checked).error()};
  }

  const HeaderStatus added =
      static_cast<HeaderStatus>(DATA | (is_on_time(clock_->unix_seconds(), prepared.block.header.time) ? ON_TIME : 0));
  TOLV_TRY(store_block_data(prepared, encoding, added));
  entry_of(hash).status |= added;
  last_block_data_ = clock_->monotonic_nanos();
  link_block_data(hash);

  TOLV_TRY_ASSIGN(const bool tip_changed, activate(&prepared));
  if (is_invalid(hash)) return Err{ChainError::invalid("block failed validation")};
  return tip_changed;
}

// The block's bytes and its header row with `status`, in one commit without durability.
Result<void, ChainError> Chain::store_block_data(const chain::PreparedBlock& block, ByteSpan encoding,
                                                 HeaderStatus status) {
  auto begun = db_.begin_write();
  if (!begun.ok()) return err(ChainError::from_transaction_error(begun.error()));
  tolv::WriteTransaction txn = std::move(begun).value();
  if (!txn.set_durability(tolv::Durability::None).ok()) return err(ChainError::durability_refused());
  {
    auto blocks = txn.open_table(chain::BLOCKS);
    if (!blocks.ok()) return err(ChainError::from_table_error(blocks.error()));
    TOLV_TRY(chain::write_row(*blocks, block.hash.bytes, tolv::ByteView(encoding)));
  }
  {
    auto headers = txn.open_table(chain::HEADERS);
    if (!headers.ok()) return err(ChainError::from_table_error(headers.error()));
    const HeaderRecord record{block.block.header, entry_of(block.hash).height, status};
    const auto bytes = record.to_bytes();
    TOLV_TRY(chain::write_row(*headers, block.hash.bytes, tolv::ByteView(bytes)));
  }
  return commit(std::move(txn), CommitKind::BlockData);
}

}  // namespace fenk
