// Persistent savepoints as stored in the system table "persistent_savepoints": a record naming one
// committed snapshot, which stays registered as read while the savepoint exists.
//
// SerializedSavepoint, exactly 50 bytes, little-endian: version (3) | savepoint id u64 | transaction id
// u64 | not_null (1: a root follows, 0: none) | root TreeHeader (32; present but not read when not_null
// is 0).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "tolv/src/error.h"
#include "tolv/src/result.h"
#include "tolv/src/transaction_tracker.h"
#include "tolv/src/tree_store/page_store/base.h"
#include "tolv/src/tree_store/page_store/header.h"
#include "tolv/src/types.h"

namespace tolv {

struct SerializedSavepoint {
  static constexpr size_t SIZE = 50;
  static constexpr uint8_t VERSION = 3;

  // The stored form of a savepoint record (for files that hold savepoints; this engine writes none).
  static std::array<uint8_t, SIZE> encode(SavepointId savepoint_id, TransactionId transaction_id,
                                          const std::optional<TreeHeader>& root);
};

// One persistent savepoint, decoded. Holds a share of the tracker; releasing it changes no registration.
class Savepoint {
 public:
  // Decodes a stored record. The record comes from the file: a length other than 50, another version or
  // a not_null byte other than 0 and 1 is StorageError::Corrupted.
  static Result<Savepoint, StorageError> from_bytes(ByteView bytes, std::shared_ptr<TransactionTracker> tracker);

  uint8_t version() const { return version_; }
  SavepointId savepoint_id() const { return savepoint_id_; }
  TransactionId transaction_id() const { return transaction_id_; }
  const std::optional<TreeHeader>& root() const { return root_; }

 private:
  Savepoint(SavepointId savepoint_id, TransactionId transaction_id, std::optional<TreeHeader> root,
            std::shared_ptr<TransactionTracker> tracker)
      : savepoint_id_(savepoint_id), transaction_id_(transaction_id), root_(root), tracker_(std::move(tracker)) {}

  uint8_t version_ = SerializedSavepoint::VERSION;
  SavepointId savepoint_id_;
  TransactionId transaction_id_ = 0;
  std::optional<TreeHeader> root_;
  std::shared_ptr<TransactionTracker> tracker_;
};

}  // namespace tolv
