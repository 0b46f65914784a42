// Unsigned 256-bit integers for proof-of-work targets and chain work.
//
// A value is four 64-bit limbs, least significant first. No operation wraps silently: additions
// report overflow or saturate, multiplication saturates at all bits set, subtraction of a larger
// value and division by zero are broken invariants. A 32-byte hash reads as a U256 little-endian
// (byte 0 is the least significant).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace fenk {

class U256 {
 public:
  using Limbs = std::array<uint64_t, 4>;  // least significant first
  static constexpr size_t kBytes = 32;

  constexpr U256() = default;
  constexpr explicit U256(uint64_t value) : limbs_{value, 0, 0, 0} {}

  // The value whose limbs, least significant first, are `limbs`.
  static constexpr U256 from_limbs(const Limbs& limbs) {
    U256 v;
    v.limbs_ = limbs;
    return v;
  }
  // 2^256 - 1, all bits set.
  static constexpr U256 max() { return from_limbs({~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}}); }

  // The value of 32 bytes read little-endian (byte 0 least significant).
  static U256 from_le_bytes(std::span<const uint8_t, kBytes> bytes);
  // The 32 little-endian bytes of the value.
  std::array<uint8_t, kBytes> to_le_bytes() const;

  constexpr const Limbs& limbs() const { return limbs_; }
  constexpr uint64_t low_u64() const { return limbs_[0]; }
  constexpr bool is_zero() const { return (limbs_[0] | limbs_[1] | limbs_[2] | limbs_[3]) == 0; }

  // Number of bits needed to hold the value: 0 for 0, 256 when the top bit is set.
  unsigned bit_length() const;
  // The low 128 bits as a double, rounded to nearest; the upper 128 bits are ignored.
  double low_u128_to_double() const;

  friend constexpr bool operator==(const U256& a, const U256& b) = default;
  // Numeric order (most significant limb first).
  friend constexpr std::strong_ordering operator<=>(const U256& a, const U256& b) {
    for (size_t i = 4; i-- > 0;) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] <=> b.limbs_[i];
    }
    return std::strong_ordering::equal;
  }

  // this + other, or nothing when the sum needs more than 256 bits.
  std::optional<U256> checked_add(const U256& other) const;
  // this + other, or all bits set when the sum needs more than 256 bits.
  U256 saturating_add(const U256& other) const;
  // this - other, or nothing when other is greater than this.
  std::optional<U256> checked_sub(const U256& other) const;
  // this - other. Requires: other <= this (a larger subtrahend stops the program).
  U256 operator-(const U256& other) const;
  // this × other, or all bits set when the product needs more than 256 bits.
  U256 saturating_mul(const U256& other) const;
  U256 saturating_mul(uint64_t factor) const { return saturating_mul(U256(factor)); }

  // Shifts by any count; bits shifted out are dropped, so a count of 256 or more gives 0.
  U256 operator<<(unsigned count) const;
  U256 operator>>(unsigned count) const;
  U256 operator~() const;

  struct DivMod;
  // Quotient and remainder of this / divisor. Requires: divisor is not 0 (0 stops the program).
  DivMod divmod(const U256& divisor) const;
  U256 operator/(const U256& divisor) const;
  U256 operator%(const U256& divisor) const;

 private:
  Limbs limbs_{};
};

struct U256::DivMod {
  U256 quotient;
  U256 remainder;
};

}  // namespace fenk
