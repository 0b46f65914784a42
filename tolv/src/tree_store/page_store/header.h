// The database file's super-header: the first 320 bytes of the file, holding the magic, three flag bits,
// the file's geometry and two checksummed commit slots. One slot is primary (the last durable commit); the
// next commit overwrites the other.
//
// Stored form (little-endian): magic "tolv" 1A 0A A9 0D 0A (9), flags (1: bit 0 primary slot, bit 1
// recovery required, bit 2 two-phase commit), 2 zero, page size, region header pages, data pages of a full
// region, full regions, data pages of the trailing region (u32 each; 0 = none), 32 zero, slot 0 (128),
// slot 1 (128).
// Commit slot (128 bytes): version 3, data root present, system root present, 5 zero, data root TreeHeader
// (32), system root TreeHeader (32), 32 zero, transaction id (u64), XXH3-128 of bytes 0..112 (16).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "tolv/src/error.h"
#include "tolv/src/result.h"
#include "tolv/src/tree_store/page_store/base.h"
#include "tolv/src/tree_store/page_store/layout.h"

namespace tolv {

// The id of a write transaction; later commits have larger ids.
using TransactionId = uint64_t;

inline constexpr size_t DB_HEADER_SIZE = 320;
inline constexpr size_t MAGICNUMBER_SIZE = 9;
inline constexpr std::array<uint8_t, MAGICNUMBER_SIZE> MAGICNUMBER = {'t', 'o', 'l', 'v', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};
inline constexpr size_t COMMIT_SLOT_SIZE = 128;

struct CommitSlot {
  uint8_t version = FILE_FORMAT_VERSION;  // always 3 in memory
  std::optional<TreeHeader> data_root;
  std::optional<TreeHeader> system_root;
  TransactionId transaction_id = 0;

  // The 128 stored bytes, checksum included. Requires: version == 3 (the program stops otherwise).
  std::array<uint8_t, COMMIT_SLOT_SIZE> to_bytes() const;
  // The slot and whether its checksum failed (the fields of a corrupted slot are still returned).
  // Versions 1 and 2 give DatabaseError::UpgradeRequired; any other version but 3 DatabaseError::Storage
  // with StorageError::Corrupted. Requires: bytes.size() >= 128.
  static Result<std::pair<CommitSlot, bool>, DatabaseError> from_bytes(std::span<const uint8_t> bytes);

  bool operator==(const CommitSlot&) const = default;
};

// What decoding found for repair.
struct RepairInfo {
  bool invalid_magic_number = false;  // the first 9 bytes are not the magic
  bool primary_corrupted = false;     // the primary slot's checksum failed
  bool secondary_corrupted = false;   // the other slot's checksum failed
};

struct SuperHeader {
  uint8_t primary_slot = 0;  // 0 or 1
  bool recovery_required = false;
  bool two_phase_commit = false;
  uint32_t page_size = 0;
  uint32_t region_header_pages = 0;
  uint32_t region_max_data_pages = 0;
  uint32_t full_region_count = 0;
  uint32_t trailing_region_data_pages = 0;  // 0: no trailing region
  std::array<CommitSlot, 2> slots;

  // A header of `layout` with both slots empty at transaction id 0, slot 0 primary, flags clear.
  static SuperHeader with_layout(const DatabaseLayout& layout);

  // The file's geometry. The decoder accepts only headers whose geometry is valid, so this cannot fail.
  DatabaseLayout layout() const;
  // Stores the geometry of `layout`. Requires: the same full-region geometry as the header's (the program
  // stops otherwise).
  void set_layout(const DatabaseLayout& layout);

  CommitSlot& primary() { return slots[primary_slot]; }
  const CommitSlot& primary() const { return slots[primary_slot]; }
  CommitSlot& secondary() { return slots[primary_slot ^ 1]; }
  const CommitSlot& secondary() const { return slots[primary_slot ^ 1]; }
  void swap_primary() { primary_slot ^= 1; }

  // The 320 stored bytes; the magic is left zero unless `with_magic`.
  std::array<uint8_t, DB_HEADER_SIZE> to_bytes(bool with_magic) const;
  // Decodes a header from at least 320 bytes. A slot's format error is returned (slot 0's first); a
  // shorter buffer or a geometry the engine cannot use is StorageError::Corrupted.
  static Result<std::pair<SuperHeader, RepairInfo>, DatabaseError> from_bytes(std::span<const uint8_t> bytes);

  // Makes the slot to trust after a crash the primary. Returns whether the primary stayed; a primary that
  // cannot be trusted is StorageError::Corrupted ("Primary is corrupted despite 2-phase commit", "Both
  // commit slots are corrupted").
  Result<bool, StorageError> recover_primary_slot(const RepairInfo& repair);

  bool operator==(const SuperHeader&) const = default;
};

}  // namespace tolv
