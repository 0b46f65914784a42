// TransactionGuard: the registration of one live transaction. The B-tree handles of a transaction hold a
// shared reference to its guard, so that the snapshot they read stays registered while any of them lives.
//
// This is the guard's least form: it records the id and the kind of the transaction; the registry that
// a guard's release updates comes with the transaction tracker.
#pragma once

#include <optional>

#include "tolv/src/tree_store/page_store/header.h"

namespace tolv {

// Move-only; shared between handles through std::shared_ptr<TransactionGuard>.
class TransactionGuard {
 public:
  // A guard for a registered transaction.
  TransactionGuard(TransactionId transaction_id, bool write) : transaction_id_(transaction_id), write_(write) {}
  // A guard for reads that are not registered (for example while a database is opened).
  static TransactionGuard unregistered() { return TransactionGuard(); }

  TransactionGuard(TransactionGuard&& other) noexcept = default;
  TransactionGuard& operator=(TransactionGuard&& other) noexcept = default;
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;

  std::optional<TransactionId> transaction_id() const { return transaction_id_; }
  bool is_write() const { return write_; }

 private:
  TransactionGuard() = default;

  std::optional<TransactionId> transaction_id_;
  bool write_ = false;
};

}  // namespace tolv
