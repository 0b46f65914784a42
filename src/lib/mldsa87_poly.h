// Arithmetic of ML-DSA-87 (FIPS 204): the field Z_q, polynomials of Z_q[X]/(X^256 + 1), the
// number-theoretic transform, and the rounding functions of the scheme. Internal to the signer.
//
// Every function here runs in time independent of the coefficient values (no branch or memory
// index depends on them), so it may handle secret polynomials.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace fenk::mldsa87 {

inline constexpr int32_t kQ = 8380417;
inline constexpr int kN = 256;
inline constexpr int kK = 8;  // rows of A
inline constexpr int kL = 7;  // columns of A
inline constexpr int kD = 13;
inline constexpr int kEta = 2;
inline constexpr int kTau = 60;
inline constexpr int32_t kGamma1 = 1 << 19;
inline constexpr int32_t kGamma2 = (kQ - 1) / 32;
inline constexpr int32_t kBeta = kTau * kEta;
inline constexpr int kOmega = 75;
inline constexpr size_t kChallengeBytes = 64;  // length of the commitment hash c~ (lambda / 4)

struct alignas(32) Poly {
  std::array<int32_t, kN> c;
};

// Montgomery form uses R = 2^32, on unsigned values so that products are unsigned 32 x 32 -> 64-bit
// multiplications, which the compiler can vectorise even on the baseline x86-64 instruction set.
// Returns a value congruent to a * 2^-32 mod q, below a / 2^32 + q.
inline uint32_t montgomery_reduce(uint64_t a) {
  constexpr uint32_t kMinusQInv = 4236238847u;  // -q^-1 mod 2^32
  const uint32_t m = static_cast<uint32_t>(a) * kMinusQInv;
  return static_cast<uint32_t>((a + uint64_t{m} * kQ) >> 32);
}

// Maps [0, 2q) onto [0, q).
inline uint32_t subtract_q_if_above(uint32_t a) {
  const uint32_t below = static_cast<uint32_t>(static_cast<int32_t>(a - kQ) >> 31);  // all ones when a < q
  return a - (kQ & ~below);
}

// Returns a value congruent to a mod q in [-6283008, 6283008]. Requires: a <= 2^31 - 2^22 - 1.
inline int32_t reduce32(int32_t a) {
  const int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// Adds q to a negative value: maps (-q, q) onto [0, q).
inline int32_t add_q_if_negative(int32_t a) {
  return a + ((a >> 31) & kQ);
}

// Maps [0, q) onto the centred range [-(q-1)/2, (q-1)/2].
inline int32_t centre(int32_t a) {
  return a - (((kQ - 1) / 2 - a) >> 31 & kQ);
}

// In place: the NTT of p, in FIPS 204's bit-reversed order. Requires coefficients in (-q, q); gives
// coefficients in [0, 17q).
void ntt(Poly& p);
// In place: 2^32 times the inverse NTT of p. Requires coefficients in [0, q); gives [0, q).
void inverse_ntt_to_montgomery(Poly& p);

// out = a * b * 2^-32 coefficient-wise in NTT form. Requires coefficients in [0, 17q); gives [0, q).
void pointwise_montgomery(Poly& out, const Poly& a, const Poly& b);

// A sum of coefficient-wise products kept exact, so a matrix row times a vector needs one
// Montgomery reduction per coefficient instead of one per product.
struct WideSum {
  std::array<uint64_t, kN> c{};
};
// sum += a * b coefficient-wise. Requires coefficients in [0, 17q), and each coefficient of the
// finished sum below 2^32 q (about 512 q^2: a row of A times an NTT output, plus one product of two).
void multiply_accumulate(WideSum& sum, const Poly& a, const Poly& b);
// out = sum * 2^-32 coefficient-wise, in [0, q).
void reduce_montgomery(Poly& out, const WideSum& sum);

void poly_negate(Poly& p);
void poly_add(Poly& out, const Poly& a, const Poly& b);
void poly_sub(Poly& out, const Poly& a, const Poly& b);
// Shifts every coefficient left by d bits (t1 * 2^d).
void poly_shift_left_d(Poly& p);

// Power2Round: splits r in [0, q) into r1 * 2^d + r0 with r0 in (-2^(d-1), 2^(d-1)]. Returns r1.
inline int32_t power2round(int32_t& r0, int32_t r) {
  const int32_t r1 = (r + (1 << (kD - 1)) - 1) >> kD;
  r0 = r - (r1 << kD);
  return r1;
}

// Decompose for gamma2 = (q-1)/32: splits r in [0, q) into r1 * 2 gamma2 + r0, r0 in (-gamma2, gamma2],
// except that r1 = 16 is folded to r1 = 0 with r0 decreased by 1. Returns r1 in [0, 15].
int32_t decompose(int32_t& r0, int32_t r);
// HighBits(r) for r in [0, q).
inline int32_t high_bits(int32_t r) {
  int32_t r0;
  return decompose(r0, r);
}
// UseHint: the high bits of r in [0, q), moved by one (cyclically in [0, 15]) when hint is 1.
int32_t use_hint(int32_t r, int32_t hint);

// Returns 1 when some coefficient of p, read centred, has absolute value >= bound, else 0.
// Requires coefficients in (-q, q) already centred, bound <= (q-1)/8.
int32_t poly_exceeds(const Poly& p, int32_t bound);

}  // namespace fenk::mldsa87
