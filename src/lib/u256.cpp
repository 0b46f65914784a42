/*
 * Does 256-bit unsigned arithmetic on four 64-bit limbs, with a 128-bit type holding each
 * intermediate sum, difference or product. Addition and subtraction pass a carry or borrow from
 * limb 0 up to limb 3, and what leaves limb 3 decides between a value and nullopt. Division is
 * built from the shifts, the comparison and the subtraction here.
 */
#include "src/lib/u256.h"

#include <bit>

#include "src/result.h"

namespace fenk {
namespace {

__extension__ typedef unsigned __int128 u128;

// Adds with carry in and out; returns the low 64 bits.
inline uint64_t add_carry(uint64_t a, uint64_t b, uint64_t& carry) {
  u128 s = static_cast<u128>(a) + b + carry;
  carry = static_cast<uint64_t>(s >> 64);
  return static_cast<uint64_t>(s);
}

// A difference below zero wraps modulo 2^128 and sets the high half to ones, so its lowest bit is
// the borrow. For 0 - 1 the result is all ones and borrow becomes 1.
inline uint64_t sub_borrow(uint64_t a, uint64_t b, uint64_t& borrow) {
  u128 d = static_cast<u128>(a) - b - borrow;
  borrow = static_cast<uint64_t>(d >> 64) & 1;
  return static_cast<uint64_t>(d);
}

}  // namespace

U256 U256::from_le_bytes(std::span<const uint8_t, kBytes> bytes) {
  Limbs l{};
  // Byte 9, for example, lands in limb 1 at bits 8 to 15, whatever the byte order of the machine.
  for (size_t i = 0; i < kBytes; ++i) l[i / 8] |= static_cast<uint64_t>(bytes[i]) << (8 * (i % 8));
  return from_limbs(l);
}

std::array<uint8_t, U256::kBytes> U256::to_le_bytes() const {
  std::array<uint8_t, kBytes> out{};
  for (size_t i = 0; i < kBytes; ++i) out[i] = static_cast<uint8_t>(limbs_[i / 8] >> (8 * (i % 8)));
  return out;
}

unsigned U256::bit_length() const {
  for (size_t i = 4; i-- > 0;) {
    if (limbs_[i] != 0) return static_cast<unsigned>(64 * i) + static_cast<unsigned>(std::bit_width(limbs_[i]));
  }
  return 0;
}

double U256::low_u128_to_double() const {
  // The compiler's 128-bit conversion rounds to nearest, ties to even.
  return static_cast<double>((static_cast<u128>(limbs_[1]) << 64) | limbs_[0]);
}

std::optional<U256> U256::checked_add(const U256& other) const {
  U256 r;
  uint64_t carry = 0;
  for (size_t i = 0; i < 4; ++i) r.limbs_[i] = add_carry(limbs_[i], other.limbs_[i], carry);
  if (carry != 0) return std::nullopt;
  return r;
}

U256 U256::saturating_add(const U256& other) const {
  return checked_add(other).value_or(max());
}

std::optional<U256> U256::checked_sub(const U256& other) const {
  U256 r;
  uint64_t borrow = 0;
  for (size_t i = 0; i < 4; ++i) r.limbs_[i] = sub_borrow(limbs_[i], other.limbs_[i], borrow);
  if (borrow != 0) return std::nullopt;
  return r;
}

U256 U256::operator-(const U256& other) const {
  std::optional<U256> r = checked_sub(other);
  if (!r) fatal("U256 subtraction of a larger value");
  return *r;
}

U256 U256::saturating_mul(const U256& other) const {
  // Schoolbook product; any part of it at limb 4 or above means overflow.
  Limbs r{};
  for (size_t i = 0; i < 4; ++i) {
    if (limbs_[i] == 0) continue;
    uint64_t carry = 0;
    for (size_t j = 0; j < 4; ++j) {
      // The sum cannot overflow 128 bits: (2^64 - 1)^2 plus two more 64-bit values is at most
      // 2^128 - 1.
      u128 p = static_cast<u128>(limbs_[i]) * other.limbs_[j] + carry;
      if (i + j < 4) {
        p += r[i + j];
        r[i + j] = static_cast<uint64_t>(p);
      } else if (static_cast<uint64_t>(p) != 0) {
        return max();
      }
      carry = static_cast<uint64_t>(p >> 64);
    }
    // After the last column the carry belongs to limb i + 4, which is outside the result.
    if (carry != 0) return max();
  }
  return from_limbs(r);
}

U256 U256::operator<<(unsigned count) const {
  if (count >= 256) return U256();
  const size_t whole = count / 64;
  const unsigned part = count % 64;
  Limbs r{};
  for (size_t i = whole; i < 4; ++i) {
    r[i] = limbs_[i - whole] << part;
    // A 64-bit shift by 64 is undefined, hence the test of part. For count 70, whole is 1 and part
    // is 6, so limb 2 becomes limb 1 << 6 with the top 6 bits of limb 0 below it.
    if (part != 0 && i > whole) r[i] |= limbs_[i - whole - 1] >> (64 - part);
  }
  return from_limbs(r);
}

U256 U256::operator>>(unsigned count) const {
  if (count >= 256) return U256();
  const size_t whole = count / 64;
  const unsigned part = count % 64;
  Limbs r{};
  for (size_t i = 0; i + whole < 4; ++i) {
    r[i] = limbs_[i + whole] >> part;
    if (part != 0 && i + whole + 1 < 4) r[i] |= limbs_[i + whole + 1] << (64 - part);
  }
  return from_limbs(r);
}

U256 U256::operator~() const {
  return from_limbs({~limbs_[0], ~limbs_[1], ~limbs_[2], ~limbs_[3]});
}

U256::DivMod U256::divmod(const U256& divisor) const {
  if (divisor.is_zero()) fatal("U256 division by zero");
  // This return also keeps the unsigned shift below from wrapping, since past it bit_length() is
  // at least the divisor's.
  if (*this < divisor) return {U256(), *this};
  // Binary long division, starting at the highest bit where the divisor can fit.
  const unsigned shift = bit_length() - divisor.bit_length();
  U256 rem = *this;
  U256 quot;
  // Aligning the top bits loses none of the divisor. For 13 / 3 the shift is 2 and d starts at 12:
  // 13 - 12 leaves 1 and sets quotient bit 2, then 6 and 3 do not fit, giving quotient 4 and
  // remainder 1.
  U256 d = divisor << shift;
  for (unsigned s = shift + 1; s-- > 0;) {
    if (rem >= d) {
      rem = rem - d;
      quot.limbs_[s / 64] |= uint64_t{1} << (s % 64);
    }
    d = d >> 1;
  }
  return {quot, rem};
}

U256 U256::operator/(const U256& divisor) const {
  return divmod(divisor).quotient;
}

U256 U256::operator%(const U256& divisor) const {
  return divmod(divisor).remainder;
}

}  // namespace fenk
