#include "src/pow.h"

#include <argon2.h>

#include <array>
#include <cstring>
#include <new>
#include <utility>

#include "src/params.h"
#include "src/result.h"

namespace fenk {
namespace {

__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

constexpr uint32_t kSignBit = 0x00800000;
constexpr uint32_t kMantissaMask = 0x007fffff;
constexpr uint32_t kBitsOfOne = 0x01010000;
constexpr size_t kHashSize = 32;
constexpr size_t kArgonBlockBytes = 1024;
constexpr uint32_t kArgonMinMemoryKib = 8;
constexpr std::align_val_t kMemoryAlignment{64};
constexpr std::array<uint8_t, 21> kPowSalt = {'f', 'e', 'n', 'k', ' ', 'p', 'r', 'o', 'o', 'f', ' ',
                                              'o', 'f', ' ', 'w', 'o', 'r', 'k', ' ', 'v', '1'};

// ---- the hasher's memory, handed to libargon2 through its allocation callbacks ----------------

// libargon2's callbacks carry no context, so the hashing thread parks its hasher's memory here for
// the duration of one argon2_ctx call.
thread_local uint8_t* t_parked_memory = nullptr;
thread_local size_t t_parked_bytes = 0;

int hand_out_parked_memory(uint8_t** memory, size_t bytes_to_allocate) {
  if (t_parked_memory == nullptr || bytes_to_allocate != t_parked_bytes) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = t_parked_memory;
  t_parked_memory = nullptr;
  return ARGON2_OK;
}

// The memory stays with its hasher.
void keep_parked_memory(uint8_t*, size_t) {}

}  // namespace

void PowHasher::FreeAligned::operator()(uint8_t* p) const {
  ::operator delete(p, kMemoryAlignment);
}

PowHasher::PowHasher(const Params& params) : PowHasher(params.pow_memory_kib) {}

PowHasher::PowHasher(uint32_t memory_kib) : memory_kib_(memory_kib) {
  if (memory_kib < kArgonMinMemoryKib) fatal("proof-of-work memory below Argon2id's minimum of 8 KiB");
  // One lane of four slices: Argon2id rounds the memory down to whole slices.
  memory_bytes_ = static_cast<size_t>(memory_kib / 4) * 4 * kArgonBlockBytes;
  void* p = ::operator new(memory_bytes_, kMemoryAlignment, std::nothrow);
  if (p == nullptr) fatal("out of memory for a proof-of-work hasher");
  std::memset(p, 0, memory_bytes_);
  memory_.reset(static_cast<uint8_t*>(p));
}

PowHasher::~PowHasher() = default;

PowHasher::PowHasher(PowHasher&& other) noexcept
    : memory_kib_(std::exchange(other.memory_kib_, 0)),
      memory_bytes_(std::exchange(other.memory_bytes_, 0)),
      memory_(std::move(other.memory_)) {}

PowHasher& PowHasher::operator=(PowHasher&& other) noexcept {
  memory_kib_ = std::exchange(other.memory_kib_, 0);
  memory_bytes_ = std::exchange(other.memory_bytes_, 0);
  memory_ = std::move(other.memory_);
  return *this;
}

Hash256 PowHasher::hash(const BlockHeader& header) {
  std::array<uint8_t, BlockHeader::kSize> password = header.to_bytes();
  std::array<uint8_t, kPowSalt.size()> salt = kPowSalt;
  Hash256 out;
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = kHashSize;
  ctx.pwd = password.data();
  ctx.pwdlen = password.size();
  ctx.salt = salt.data();
  ctx.saltlen = salt.size();
  ctx.t_cost = 1;
  ctx.m_cost = memory_kib_;
  ctx.lanes = 1;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = hand_out_parked_memory;
  ctx.free_cbk = keep_parked_memory;
  ctx.flags = ARGON2_DEFAULT_FLAGS;

  t_parked_memory = memory_.get();
  t_parked_bytes = memory_bytes_;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  t_parked_memory = nullptr;
  if (rc != ARGON2_OK) fatal("argon2 parameters are fixed and valid");
  return out;
}

std::unique_ptr<PowHasher> PowHasherPool::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.empty()) return nullptr;
  std::unique_ptr<PowHasher> h = std::move(idle_.back());
  idle_.pop_back();
  return h;
}

void PowHasherPool::give_back(std::unique_ptr<PowHasher> hasher) {
  if (!hasher) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < kMaxIdle) {
      if (idle_.capacity() == 0) idle_.reserve(kMaxIdle);
      idle_.push_back(std::move(hasher));
      return;
    }
  }
  // A surplus hasher's memory is released here, after the lock.
}

size_t PowHasherPool::idle_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

namespace pow {

std::optional<U256> target_from_bits(uint32_t bits) {
  if ((bits & kSignBit) != 0) return std::nullopt;
  const uint32_t size = bits >> 24;
  const uint32_t mantissa = bits & kMantissaMask;
  if (size > 32 || mantissa == 0) return std::nullopt;
  const U256 m(mantissa);
  const U256 target = size > 3 ? m << (8 * (size - 3)) : m >> (8 * (3 - size));
  if (target.is_zero()) return std::nullopt;
  if (compact_from_target(target) != bits) return std::nullopt;
  return target;
}

uint32_t compact_from_target(const U256& target) {
  uint32_t size = (target.bit_length() + 7) / 8;
  uint32_t mantissa =
      static_cast<uint32_t>((size > 3 ? target >> (8 * (size - 3)) : target << (8 * (3 - size))).low_u64());
  if ((mantissa & kSignBit) != 0) {
    mantissa >>= 8;
    ++size;
  }
  return (size << 24) | mantissa;
}

U256 work_from_bits(uint32_t bits) {
  const std::optional<U256> target = target_from_bits(bits);
  if (!target) return U256();
  // floor(2^256 / (t + 1)) without a 257-bit number; a valid target is below 2^255, so t + 1
  // cannot overflow.
  return (~*target / target->saturating_add(U256(1))).saturating_add(U256(1));
}

bool meets_target(const Hash256& hash, const U256& target) { return U256::from_le_bytes(hash.bytes) <= target; }

bool check_pow(const Params& params, PowHasherPool& pool, const BlockHeader& header) {
  const std::optional<U256> target = target_from_bits(header.bits);
  if (!target || *target > params.pow_limit) return false;
  std::unique_ptr<PowHasher> hasher = pool.take();
  // A hasher made for another memory size would give another network's hash.
  if (!hasher || hasher->memory_kib() != params.pow_memory_kib) hasher = std::make_unique<PowHasher>(params);
  const Hash256 hash = hasher->hash(header);
  const bool ok = meets_target(hash, *target);
  pool.give_back(std::move(hasher));
  return ok;
}

}  // namespace pow

// ---- ASERT -------------------------------------------------------------------------------------

namespace {

constexpr int kRadixBits = 16;  // the exponent is a fixed-point number with 16 fraction bits
constexpr i128 kRadix = i128{1} << kRadixBits;

// floor(a / b) for b > 0; C++ division truncates towards zero.
i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}

// The exponent split into whole halvings and a 16-bit fraction: exponent = shifts + frac / 2^16.
struct Exponent {
  i128 shifts;
  uint32_t frac;  // 0 to 65,535
};

// Steps 4 to 6: how far the parent lies behind its ideal time, in half-lives, rounded down.
Exponent schedule_exponent(const Params& params, uint64_t parent_time, uint64_t anchor_time, uint32_t parent_height) {
  if (params.half_life == 0) fatal("half_life of the network is 0");
  const i128 behind = static_cast<i128>(parent_time) - static_cast<i128>(anchor_time) -
                      static_cast<i128>(params.target_spacing) * static_cast<i128>(parent_height - 1);
  const i128 e = floor_div(behind * kRadix, static_cast<i128>(params.half_life));
  const i128 shifts = e >> kRadixBits;  // arithmetic: rounds towards minus infinity
  return {shifts, static_cast<uint32_t>(e - shifts * kRadix)};
}

// Step 7: 65,536 × 2^(frac / 65,536), approximated by a cubic; 65,536 to 131,071.
uint64_t fraction_factor(uint32_t frac) {
  const u128 f = frac;
  const u128 poly =
      u128{195'766'423'245'049} * f + u128{971'821'376} * f * f + u128{5'127} * f * f * f + (u128{1} << 47);
  return static_cast<uint64_t>(kRadix) + static_cast<uint64_t>(poly >> 48);
}

// A 320-bit unsigned number: a 256-bit target times a 17-bit factor, before it is shifted back.
struct Wide {
  std::array<uint64_t, 5> limbs{};  // least significant first

  static Wide product(const U256& a, uint64_t factor) {
    Wide w;
    uint64_t carry = 0;
    for (size_t i = 0; i < 4; ++i) {
      const u128 p = static_cast<u128>(a.limbs()[i]) * factor + carry;
      w.limbs[i] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    w.limbs[4] = carry;
    return w;
  }

  Wide shifted_right(unsigned count) const {
    Wide r;
    if (count >= 320) return r;
    const size_t whole = count / 64;
    const unsigned part = count % 64;
    for (size_t i = 0; i + whole < 5; ++i) {
      r.limbs[i] = limbs[i + whole] >> part;
      if (part != 0 && i + whole + 1 < 5) r.limbs[i] |= limbs[i + whole + 1] << (64 - part);
    }
    return r;
  }

  bool fits_u256() const { return limbs[4] == 0; }
  U256 low_u256() const { return U256::from_limbs({limbs[0], limbs[1], limbs[2], limbs[3]}); }
  // Numeric comparison with a 256-bit value.
  bool greater_than(const U256& v) const { return !fits_u256() || low_u256() > v; }
};

// Steps 9 to 11: ref × factor × 2^(shifts - 16), kept within 1 to pow_limit.
// Requires: -256 <= shifts <= 256.
U256 scaled_target(const U256& ref, uint64_t factor, int shifts, const U256& pow_limit) {
  const Wide product = Wide::product(ref, factor);
  Wide next;
  if (shifts < kRadixBits) {
    next = product.shifted_right(static_cast<unsigned>(kRadixBits - shifts));
  } else {
    const unsigned k = static_cast<unsigned>(shifts - kRadixBits);
    if (product.greater_than(pow_limit >> k)) return pow_limit;
    next = Wide::product(product.low_u256() << k, 1);
  }
  if (next.greater_than(pow_limit)) return pow_limit;
  const U256 n = next.low_u256();
  return n.is_zero() ? U256(1) : n;
}

}  // namespace

namespace pow {

uint32_t next_bits(const Params& params, uint64_t parent_time, uint64_t anchor_time, uint32_t parent_height) {
  if (params.no_retarget) return compact_from_target(params.pow_limit);
  if (parent_height == 0) return params.pow_limit_bits;
  const std::optional<U256> ref = target_from_bits(params.pow_limit_bits);
  if (!ref) fatal("pow_limit_bits of the network is not a valid target");
  const Exponent e = schedule_exponent(params, parent_time, anchor_time, parent_height);
  if (e.shifts > 256) return compact_from_target(params.pow_limit);
  if (e.shifts < -256) return kBitsOfOne;
  const U256 next = scaled_target(*ref, fraction_factor(e.frac), static_cast<int>(e.shifts), params.pow_limit);
  return compact_from_target(next);
}

}  // namespace pow
}  // namespace fenk
