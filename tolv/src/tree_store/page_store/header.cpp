/*
 * Turns the 320-byte super-header and its two commit slots into stored bytes and back, and chooses
 * the slot to go on from after a crash. Decoding checks each slot's format version and checksum,
 * then passes the geometry to DatabaseLayout::from_stored. A failed checksum does not stop it but
 * is reported in a RepairInfo, which recover_primary_slot weighs together with the two-phase flag.
 * The flags and geometry lie outside the slots and so outside their checksums; the geometry is
 * judged by its values instead.
 */
#include "tolv/src/tree_store/page_store/header.h"

#include <algorithm>
#include <string>

#include "tolv/src/fatal.h"
#include "tolv/src/tree_store/page_store/xxh3.h"

namespace tolv {

namespace {

// Offsets from the start of the header. The flags byte directly follows the 9 magic bytes. Slot 1
// begins at 64 + 128 = 192 and ends at 320, which is DB_HEADER_SIZE.
constexpr size_t FLAGS_OFFSET = 9;
constexpr size_t PAGE_SIZE_OFFSET = 12;
constexpr size_t REGION_HEADER_PAGES_OFFSET = 16;
constexpr size_t REGION_MAX_DATA_PAGES_OFFSET = 20;
constexpr size_t FULL_REGION_COUNT_OFFSET = 24;
constexpr size_t TRAILING_DATA_PAGES_OFFSET = 28;
constexpr size_t SLOT_0_OFFSET = 64;
constexpr size_t SLOT_1_OFFSET = SLOT_0_OFFSET + COMMIT_SLOT_SIZE;

// The primary flag is bit 0, so the masked byte is itself the slot index. For example, flags 5
// mean slot 1 is primary, two-phase commit is on and no recovery is required.
constexpr uint8_t PRIMARY_BIT = 1;
constexpr uint8_t RECOVERY_REQUIRED_BIT = 2;
constexpr uint8_t TWO_PHASE_COMMIT_BIT = 4;

// Offsets from the start of a slot. The checksum comes last, at 112 + 16 = 128, so that it can
// cover all bytes before it.
constexpr size_t VERSION_OFFSET = 0;
constexpr size_t DATA_ROOT_PRESENT_OFFSET = 1;
constexpr size_t SYSTEM_ROOT_PRESENT_OFFSET = 2;
constexpr size_t DATA_ROOT_OFFSET = 8;
constexpr size_t SYSTEM_ROOT_OFFSET = 40;
constexpr size_t TRANSACTION_ID_OFFSET = 104;
constexpr size_t SLOT_CHECKSUM_OFFSET = 112;

// Writes nothing for an absent root, so `out` must arrive zeroed: the zero presence byte is what
// get_root reads as "no root".
void put_root(std::span<uint8_t> out, size_t present_at, size_t root_at, const std::optional<TreeHeader>& root) {
  if (!root) return;
  out[present_at] = 1;
  const auto bytes = root->to_bytes();
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<ptrdiff_t>(root_at));
}

// Any nonzero presence byte counts as present. With a zero one the root's bytes are not looked at.
std::optional<TreeHeader> get_root(std::span<const uint8_t> in, size_t present_at, size_t root_at) {
  if (in[present_at] == 0) return std::nullopt;
  return TreeHeader::from_bytes(in.subspan(root_at, TreeHeader::SERIALIZED_SIZE));
}

}  // namespace

std::array<uint8_t, COMMIT_SLOT_SIZE> CommitSlot::to_bytes() const {
  if (version != FILE_FORMAT_VERSION) fatal("commit slot of a format version other than 3 in memory");
  std::array<uint8_t, COMMIT_SLOT_SIZE> out{};
  out[VERSION_OFFSET] = version;
  put_root(out, DATA_ROOT_PRESENT_OFFSET, DATA_ROOT_OFFSET, data_root);
  put_root(out, SYSTEM_ROOT_PRESENT_OFFSET, SYSTEM_ROOT_OFFSET, system_root);
  write_u64_le(out, TRANSACTION_ID_OFFSET, transaction_id);
  // Must follow all the field writes: a byte below 112 changed after this would make the slot
  // decode as corrupted.
  const Checksum sum = xxh3::hash128_with_seed(std::span<const uint8_t>(out).first(SLOT_CHECKSUM_OFFSET), 0);
  const auto sum_bytes = sum.to_bytes();
  std::copy(sum_bytes.begin(), sum_bytes.end(), out.begin() + SLOT_CHECKSUM_OFFSET);
  return out;
}

Result<std::pair<CommitSlot, bool>, DatabaseError> CommitSlot::from_bytes(std::span<const uint8_t> bytes) {
  // A short span is a caller's mistake and stops the program, while bad contents are returned as
  // errors. SuperHeader::from_bytes passes exactly 128 bytes.
  if (bytes.size() < COMMIT_SLOT_SIZE) fatal("commit slot decoded from fewer than 128 bytes");
  // The version is judged before the checksum, so a slot with version byte 0 or 7 is refused
  // outright instead of being returned as corrupted.
  const uint8_t version = bytes[VERSION_OFFSET];
  if (version == 1 || version == 2) return err(DatabaseError(DatabaseError::UpgradeRequired{version}));
  if (version != FILE_FORMAT_VERSION) {
    return err(
        DatabaseError(StorageError::corrupted("Expected file format version <= " + std::to_string(FILE_FORMAT_VERSION) +
                                              ", found " + std::to_string(version))));
  }
  CommitSlot slot;
  slot.version = version;
  slot.data_root = get_root(bytes, DATA_ROOT_PRESENT_OFFSET, DATA_ROOT_OFFSET);
  slot.system_root = get_root(bytes, SYSTEM_ROOT_PRESENT_OFFSET, SYSTEM_ROOT_OFFSET);
  slot.transaction_id = read_u64_le(bytes, TRANSACTION_ID_OFFSET);
  const Checksum expected = xxh3::hash128_with_seed(bytes.first(SLOT_CHECKSUM_OFFSET), 0);
  // A mismatch is a result, not an error, so that the caller can still fall back on the other
  // slot.
  const bool corrupted = Checksum::from_bytes(bytes.subspan(SLOT_CHECKSUM_OFFSET, 16)) != expected;
  return std::make_pair(std::move(slot), corrupted);
}

SuperHeader SuperHeader::with_layout(const DatabaseLayout& layout) {
  SuperHeader h;
  // These three fields must be set before set_layout, which compares them with the layout and
  // would stop the program on the zeros of a new header.
  h.page_size = layout.page_size();
  h.region_header_pages = layout.region_header_pages();
  h.region_max_data_pages = layout.region_max_data_pages();
  h.set_layout(layout);
  return h;
}

// Repeats the check from_bytes made on the same fields, so a decoded header passes until its
// fields are changed. A default-constructed header, with page size 0, stops the program.
DatabaseLayout SuperHeader::layout() const {
  auto layout = DatabaseLayout::from_stored(full_region_count, trailing_region_data_pages, region_header_pages,
                                            region_max_data_pages, page_size);
  if (!layout.ok()) fatal("super-header holds a geometry the decoder should have refused");
  return std::move(layout).value();
}

// Only the number of full regions and the size of the trailing region can change here; the shape
// of a full region is fixed once the header exists.
void SuperHeader::set_layout(const DatabaseLayout& layout) {
  const RegionLayout& full = layout.full_region_layout();
  if (full.num_pages != region_max_data_pages || full.header_pages != region_header_pages ||
      full.page_size != page_size) {
    fatal("layout of another region geometry stored in the super-header");
  }
  if (const auto& trailing = layout.trailing_region()) {
    if (trailing->header_pages != region_header_pages || trailing->page_size != page_size) {
      fatal("trailing region of another geometry stored in the super-header");
    }
  }
  // Becomes 0 when the layout has no trailing region, which is the stored mark for none.
  trailing_region_data_pages = layout.trailing_region_data_pages();
  full_region_count = layout.num_full_regions();
}

std::array<uint8_t, DB_HEADER_SIZE> SuperHeader::to_bytes(bool with_magic) const {
  // The slot index is or-ed into the flags unmasked, so a value of 2 would set the recovery bit.
  if (primary_slot > 1) fatal("primary slot other than 0 or 1");
  std::array<uint8_t, DB_HEADER_SIZE> out{};
  // Without the magic the first 9 bytes stay zero, and decoding them sets invalid_magic_number.
  if (with_magic) std::copy(MAGICNUMBER.begin(), MAGICNUMBER.end(), out.begin());
  out[FLAGS_OFFSET] = static_cast<uint8_t>(primary_slot | (recovery_required ? RECOVERY_REQUIRED_BIT : 0) |
                                           (two_phase_commit ? TWO_PHASE_COMMIT_BIT : 0));
  write_u32_le(out, PAGE_SIZE_OFFSET, page_size);
  write_u32_le(out, REGION_HEADER_PAGES_OFFSET, region_header_pages);
  write_u32_le(out, REGION_MAX_DATA_PAGES_OFFSET, region_max_data_pages);
  write_u32_le(out, FULL_REGION_COUNT_OFFSET, full_region_count);
  write_u32_le(out, TRAILING_DATA_PAGES_OFFSET, trailing_region_data_pages);
  const auto slot0 = slots[0].to_bytes();
  const auto slot1 = slots[1].to_bytes();
  std::copy(slot0.begin(), slot0.end(), out.begin() + SLOT_0_OFFSET);
  std::copy(slot1.begin(), slot1.end(), out.begin() + SLOT_1_OFFSET);
  return out;
}

Result<std::pair<SuperHeader, RepairInfo>, DatabaseError> SuperHeader::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() < DB_HEADER_SIZE) {
    return err(DatabaseError(
        StorageError::corrupted("super-header shorter than " + std::to_string(DB_HEADER_SIZE) + " bytes")));
  }
  SuperHeader h;
  const uint8_t flags = bytes[FLAGS_OFFSET];
  h.primary_slot = flags & PRIMARY_BIT;
  h.recovery_required = (flags & RECOVERY_REQUIRED_BIT) != 0;
  h.two_phase_commit = (flags & TWO_PHASE_COMMIT_BIT) != 0;
  h.page_size = read_u32_le(bytes, PAGE_SIZE_OFFSET);
  h.region_header_pages = read_u32_le(bytes, REGION_HEADER_PAGES_OFFSET);
  h.region_max_data_pages = read_u32_le(bytes, REGION_MAX_DATA_PAGES_OFFSET);
  h.full_region_count = read_u32_le(bytes, FULL_REGION_COUNT_OFFSET);
  h.trailing_region_data_pages = read_u32_le(bytes, TRAILING_DATA_PAGES_OFFSET);
  // A format error in either slot, the secondary included, ends the decoding here. A failed
  // checksum passes through as the pair's second member.
  TOLV_TRY_ASSIGN(auto slot0, CommitSlot::from_bytes(bytes.subspan(SLOT_0_OFFSET, COMMIT_SLOT_SIZE)));
  TOLV_TRY_ASSIGN(auto slot1, CommitSlot::from_bytes(bytes.subspan(SLOT_1_OFFSET, COMMIT_SLOT_SIZE)));
  h.slots[0] = std::move(slot0.first);
  h.slots[1] = std::move(slot1.first);
  // A damaged geometry must be refused here: everything after decoding trusts it.
  auto layout = DatabaseLayout::from_stored(h.full_region_count, h.trailing_region_data_pages, h.region_header_pages,
                                            h.region_max_data_pages, h.page_size);
  if (!layout.ok()) return err(DatabaseError(std::move(layout).error()));
  // The checksum results belong to slot positions and are turned into roles here. With slot 1
  // primary and slot 0 damaged, secondary_corrupted is set. A wrong magic is likewise only
  // reported, so the caller must look at it.
  RepairInfo info;
  info.invalid_magic_number = !std::equal(MAGICNUMBER.begin(), MAGICNUMBER.end(), bytes.begin());
  info.primary_corrupted = h.primary_slot == 0 ? slot0.second : slot1.second;
  info.secondary_corrupted = h.primary_slot == 0 ? slot1.second : slot0.second;
  return std::make_pair(std::move(h), info);
}

// `repair` must come from decoding this header, with primary_slot unchanged since: its flags name
// roles, and a swap would make them describe the wrong slots.
Result<bool, StorageError> SuperHeader::recover_primary_slot(const RepairInfo& repair) {
  // Under two-phase commit an intact primary stays, even when the secondary has a larger
  // transaction id.
  if (two_phase_commit) {
    if (repair.primary_corrupted) return err(StorageError::corrupted("Primary is corrupted despite 2-phase commit"));
    return true;
  }
  // The ids are not compared here: an intact secondary replaces a damaged primary even if it is
  // older.
  if (repair.primary_corrupted) {
    if (repair.secondary_corrupted) return err(StorageError::corrupted("Both commit slots are corrupted"));
    swap_primary();
    return false;
  }
  // Both slots are intact, so the newer commit wins: primary 7 and secondary 8 swap, while equal
  // ids keep the primary.
  if (!repair.secondary_corrupted && secondary().transaction_id > primary().transaction_id) {
    swap_primary();
    return false;
  }
  return true;
}

}  // namespace tolv
