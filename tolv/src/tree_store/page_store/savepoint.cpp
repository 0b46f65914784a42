/*
 * Converts a savepoint record between its fields and its fixed 50-byte form; encode and from_bytes
 * must agree on the offsets, which are 0 for the version, 1 and 9 for the two ids, 17 for the root
 * flag and 18 for the root.
 */
#include "tolv/src/tree_store/page_store/savepoint.h"

#include <string>

namespace tolv {

std::array<uint8_t, SerializedSavepoint::SIZE> SerializedSavepoint::encode(SavepointId savepoint_id,
                                                                           TransactionId transaction_id,
                                                                           const std::optional<TreeHeader>& root) {
  // Zero-filled, so a record without a root ends in 32 zero bytes after its flag.
  std::array<uint8_t, SIZE> out{};
  out[0] = VERSION;
  write_u64_le(out, 1, savepoint_id.value);
  write_u64_le(out, 9, transaction_id);
  out[17] = root ? 1 : 0;
  if (root) {
    const auto header = root->to_bytes();
    std::copy(header.begin(), header.end(), out.begin() + 18);
  }
  return out;
}

Result<Savepoint, StorageError> Savepoint::from_bytes(ByteView bytes, std::shared_ptr<TransactionTracker> tracker) {
  // The length is checked first because every later read uses a fixed offset; the root's 32 bytes
  // from offset 18 end exactly at 50.
  if (bytes.size() != SerializedSavepoint::SIZE) {
    return err(StorageError::corrupted("Persistent savepoint of " + std::to_string(bytes.size()) + " bytes, expected " +
                                       std::to_string(SerializedSavepoint::SIZE)));
  }
  if (bytes[0] != SerializedSavepoint::VERSION) {
    return err(StorageError::corrupted("Persistent savepoint of version " + std::to_string(bytes[0]) + ", expected " +
                                       std::to_string(SerializedSavepoint::VERSION)));
  }
  const uint8_t not_null = bytes[17];
  if (not_null > 1) {
    return err(StorageError::corrupted("Persistent savepoint: assertion failed: not_null == 0 || not_null == 1"));
  }
  std::optional<TreeHeader> root;
  if (not_null == 1) root = TreeHeader::from_bytes(bytes.subspan(18, TreeHeader::SERIALIZED_SIZE));
  return Savepoint(SavepointId{read_u64_le(bytes, 1)}, read_u64_le(bytes, 9), root, std::move(tracker));
}

}  // namespace tolv
