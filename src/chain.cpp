// Chain errors, the records of chain.db, the reads other subsystems make of it, and the commit wrapper.
#include "src/chain.h"

#include "src/chain_engine.h"

#include <algorithm>
#include <utility>

namespace fenk {

// --- ChainError ---------------------------------------------------------------------------------------------

ChainError ChainError::from_table_error(const tolv::TableError& e) { return storage(e.to_string()); }

ChainError ChainError::from_storage_error(const tolv::StorageError& e) { return storage(e.to_string()); }

ChainError ChainError::from_transaction_error(const tolv::TransactionError& e) {
  // Tested first, so that e.storage() below is dereferenced only for an error that is not
  // StillInUse.
  if (e.is<tolv::TransactionError::StillInUse>()) return storage("Transaction still in use");
  return storage(e.storage()->to_string());
}

ChainError ChainError::from_decode_error(const DecodeError& e) { return storage(e.to_string()); }

// Builds the engine's own error just for its text, so the wording stays the engine's.
ChainError ChainError::durability_refused() { return storage(tolv::DurabilityError().to_string()); }

std::string ChainError::to_string() const {
  switch (kind_) {
    case Kind::Invalid:
      return "invalid: " + message_;
    case Kind::Rejected:
      return message_;
    case Kind::UnknownParent:
      return "parent block not known";
    case Kind::MissingInputs:
      return "inputs missing or already spent";
    case Kind::AlreadyKnown:
      return "already known";
    case Kind::Storage:
      return "database error: " + message_;
  }
  // Reached only if kind_ holds a value outside the enumeration, since each case above returns.
  fatal("unknown chain error kind");
}

// --- records -------------------------------------------------------------------------------------------------

std::array<uint8_t, HeaderRecord::kSize> HeaderRecord::to_bytes() const {
  std::array<uint8_t, kSize> out{};
  const auto h = header.to_bytes();
  std::copy(h.begin(), h.end(), out.begin());
  // Lowest byte first: height 258 (0x0102) is stored as 02 01 00 00, right after the header.
  // decode reads the fields back in this same order, so the two must change together.
  for (size_t i = 0; i < 4; ++i) out[BlockHeader::kSize + i] = static_cast<uint8_t>(height >> (8 * i));
  out[BlockHeader::kSize + 4] = status;
  return out;
}

DecodeResult<HeaderRecord> HeaderRecord::decode(ByteSpan bytes) {
  ByteReader r(bytes);
  HeaderRecord rec;
  auto header = BlockHeader::decode(r);
  if (!header.ok()) return err(header.error());
  rec.header = *header;
  auto height = r.read_u32();
  if (!height.ok()) return err(height.error());
  rec.height = *height;
  auto status = r.read_u8();
  if (!status.ok()) return err(status.error());
  // The status byte is taken as stored; bits without a name in header_status are not refused.
  rec.status = *status;
  return rec;
}

// Appends to `out` without clearing it. No length separates the entries, so a coin's encoding must
// show its own end for from_bytes to find the next key.
void BlockUndo::encode(Bytes& out) const {
  for (const Spent& s : spent) {
    out.insert(out.end(), s.key.begin(), s.key.end());
    s.coin.encode(out);
  }
}

Bytes BlockUndo::to_bytes() const {
  Bytes out;
  encode(out);
  return out;
}

DecodeResult<BlockUndo> BlockUndo::from_bytes(ByteSpan bytes) {
  ByteReader r(bytes);
  BlockUndo undo;
  // The input may end only between entries: an empty value gives an undo with no coins, while 10
  // bytes left after a coin fail in the key read.
  while (!r.empty()) {
    Spent s;
    if (auto key = r.read_into(s.key); !key.ok()) return err(key.error());
    auto coin = Coin::decode(r);
    if (!coin.ok()) return err(coin.error());
    s.coin = std::move(coin).value();
    undo.spent.push_back(std::move(s));
  }
  return undo;
}

namespace chain {

CoinsKey coins_key(const OutPoint& outpoint) {
  CoinsKey key{};
  std::copy(outpoint.txid.bytes.begin(), outpoint.txid.bytes.end(), key.begin());
  // Highest byte first, unlike the height in HeaderRecord: index 258 becomes 00 00 01 02. Compared
  // byte by byte, the keys of one txid then sort by index; lowest byte first would put 256 before
  // 1. Rows already stored are found only while this layout stays.
  for (size_t i = 0; i < 4; ++i) key[Hash256::kSize + i] = static_cast<uint8_t>(outpoint.index >> (8 * (3 - i)));
  return key;
}

bool format_differs(tolv::AccessGuard<tolv::ByteView>&& guard) {
  const Bytes value = std::move(guard).value_to_vec();
  // The size is tested before value[0] is read, so an empty value counts as different instead of
  // being read out of bounds.
  return !(value.size() == 1 && value[0] == kFormatVersion);
}

}  // namespace chain

// --- reads of other subsystems ------------------------------------------------------------------------------------

Result<std::optional<Bytes>, ChainError> Chain::read_block_bytes(const Hash256& hash) {
  auto txn = db_.begin_read();
  if (!txn.ok()) return err(ChainError::from_transaction_error(txn.error()));
  auto table = txn->open_table(chain::BLOCKS);
  if (!table.ok()) return err(ChainError::from_table_error(table.error()));
  // The row is returned as owned Bytes, which stay valid when the table and then the transaction
  // are destroyed on return.
  return chain::read_row(*table, hash.bytes);
}

Result<std::optional<Block>, ChainError> Chain::read_block(const Hash256& hash) {
  TOLV_TRY_ASSIGN(const std::optional<Bytes> bytes, read_block_bytes(hash));
  if (!bytes) return std::optional<Block>();
  auto block = Block::from_bytes(*bytes);
  // A row that does not decode is an error, never "none", so callers can tell damaged data from an
  // absent block.
  if (!block.ok()) return err(ChainError::from_decode_error(block.error()));
  return std::optional<Block>(std::move(block).value());
}

Result<std::optional<Coin>, ChainError> Chain::read_coin(const OutPoint& outpoint) {
  std::optional<Bytes> value;
  {
    // The inner scope ends the read transaction before the coin is decoded; `value` is declared
    // outside it to outlive the table.
    auto txn = db_.begin_read();
    if (!txn.ok()) return err(ChainError::from_transaction_error(txn.error()));
    auto table = txn->open_table(chain::COINS);
    if (!table.ok()) return err(ChainError::from_table_error(table.error()));
    TOLV_TRY_ASSIGN(value, chain::read_row(*table, chain::coins_key(outpoint)));
  }
  if (!value) return std::optional<Coin>();
  auto coin = Coin::from_bytes(*value);
  if (!coin.ok()) return err(ChainError::from_decode_error(coin.error()));
  return std::optional<Coin>(std::move(coin).value());
}

Result<void, ChainError> Chain::flush() {
  // No table is opened: the commit itself is the purpose.
  auto txn = db_.begin_write();
  if (!txn.ok()) return err(ChainError::from_transaction_error(txn.error()));
  return commit(std::move(txn).value(), CommitKind::Flush);
}

void Chain::close() {
  // The moved-to database is released here: its destructor is the clean close.
  tolv::Database closing = std::move(db_);
}

// --- commit wrapper ----------------------------------------------------------------------------------------------

Result<void, ChainError> Chain::commit(tolv::WriteTransaction&& txn, CommitKind kind) {
  // Read before the commit, which consumes the transaction.
  const tolv::Durability durability = txn.durability();
  auto committed = std::move(txn).commit();
  // Logged before the result is tested, so a failed commit leaves a record too, with ok false.
  if (commit_log_) commit_log_->records.push_back(CommitRecord{kind, durability, committed.ok()});
  if (!committed.ok()) return err(ChainError::from_storage_error(committed.error()));
  return {};
}

}  // namespace fenk
