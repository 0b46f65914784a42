// Coin set statistics: the count and total value of the unspent coins of the last commit.
#include <utility>

#include "src/chain.h"

namespace fenk {

Result<std::pair<uint64_t, Amount>, ChainError> Chain::coin_stats() {
  auto txn = db_.begin_read();
  if (!txn.ok()) return err(ChainError::from_transaction_error(txn.error()));
  auto table = txn->open_table(chain::COINS);
  if (!table.ok()) return err(ChainError::from_table_error(table.error()));
  auto range = table->iter();
  if (!range.ok()) return err(ChainError::from_storage_error(range.error()));
  uint64_t count = 0;
  Amount total = 0;
  for (;;) {
    auto row = range->next();
    if (!row.ok()) return err(ChainError::from_storage_error(row.error()));
    if (!*row) break;
    ++count;
    auto coin = Coin::from_bytes((*row)->second.bytes());
    if (!coin.ok()) return err(ChainError::from_decode_error(coin.error()));
    // The rows are untrusted and a coin's value is not bounded when it is read.
    if (__builtin_add_overflow(total, coin->output.value, &total)) {
      return err(ChainError::storage("coin total out of range"));
    }
  }
  return std::pair<uint64_t, Amount>(count, total);
}

}  // namespace fenk
